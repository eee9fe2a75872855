/*
 * Turns an envelope into compact JSON by walking each record's member table in declaration order,
 * one writeValue overload per member type. Texts go through writeText, which appends runs of plain
 * bytes in one piece and escapes or replaces the rest. Absent records and lists become null,
 * unless the member is marked omit; isEmpty decides which omit-marked members are skipped. All
 * output grows in the single string that encode returns.
 */
#include "client/messages/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/messages/schema.hpp"
#include "client/messages/utf8.hpp"
#include "client/support/ascii.hpp"

namespace rescheck {
namespace {

// Bytes that go out as they are: printable ASCII except the quote, the
// backslash and the three characters that HTML gives a meaning to.
constexpr auto kWritePlain = [] {
  // Zero-initialised, so every byte from 0x80 up and every control below 0x20 takes the slow path.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

void writeText(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  // Appends the pending run of plain bytes; every escape must flush first so the output keeps the
  // input's byte order.
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (kWritePlain[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      // A positive length keeps a well-formed sequence in the run, while a bad byte is replaced
      // alone and scanning resumes at the next byte.
      const int n = utf8SequenceLength(p, end);
      // U+2028 and U+2029 end lines in JavaScript, so they are escaped.
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        flush();
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else if (n > 0) {
        p += n;
        continue;
      } else {
        flush();
        out += kReplacement;
        ++p;
      }
      // The run restarts after the escaped or replaced bytes.
      run = p;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:  // other controls and < > &
        out += "\\u00";
        out += ascii::hexDigit(c >> 4);
        out += ascii::hexDigit(c);
    }
    ++p;
    run = p;
  }
  flush();
  out += '"';
}

bool isEmpty(const std::string& v) {
  return v.empty();
}
bool isEmpty(int64_t v) {
  return v == 0;
}
bool isEmpty(bool v) {
  return !v;
}
template <class T>
bool isEmpty(const std::optional<std::vector<T>>& v) {
  return !v || v->empty();
}
template <Record Rec>
bool isEmpty(const std::optional<Rec>& v) {
  return !v;
}

void writeValue(std::string& out, const std::string& v) {
  writeText(out, v);
}
void writeValue(std::string& out, bool v) {
  out += v ? "true" : "false";
}
void writeValue(std::string& out, int64_t v) {
  // 24 bytes hold any int64 (at most 20 characters with the sign), so to_chars cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Declared ahead so the optional and list overloads can reach nested records.
template <Record Rec>
void writeValue(std::string& out, const Rec& rec);

template <Record Rec>
void writeValue(std::string& out, const std::optional<Rec>& v) {
  if (v) {
    writeValue(out, *v);
  } else {
    out += "null";
  }
}

template <class T>
void writeValue(std::string& out, const std::optional<std::vector<T>>& v) {
  if (!v) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& element : *v) {
    if (!first) out += ',';
    first = false;
    writeValue(out, element);
  }
  out += ']';
}

template <Record Rec>
void writeValue(std::string& out, const Rec& rec) {
  out += '{';
  bool first = true;
  auto member = [&](const auto& field) {
    const auto& value = rec.*field.member;
    // Keys go out unescaped; schema.hpp's static_assert limits them to plain lower-case ASCII.
    if (field.omitEmpty && isEmpty(value)) return;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += field.key;
    out += "\":";
    writeValue(out, value);
  };
  // The fold visits the members in tuple order, which is declaration order.
  std::apply([&](const auto&... fields) { (member(fields), ...); }, Schema<Rec>::fields);
  out += '}';
}

}  // namespace

std::string encode(const ClientMsg& msg) {
  std::string out;
  out.reserve(128);
  writeValue(out, msg);
  return out;
}

}  // namespace rescheck
