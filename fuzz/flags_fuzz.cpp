// The command line on arbitrary bytes: the input, cut at its NUL bytes, is an
// argument vector. Parsing it must end in one of the three outcomes with a
// message of the known forms; the usage listing must carry any program name
// unchanged; and quoting any piece must give a printable, valid UTF-8 text
// from which the piece can be read back exactly.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/support/flags.hpp"

namespace {

// Prints the failed property and the offending text in brackets, then aborts, so that the fuzzer
// records the input as a crash.
[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Encodes one code point as UTF-8 in one to four bytes; for example 0xE9 is below 0x800, so it
// gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9. Callers pass only code points up to 0x10FFFF that
// are not surrogates.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Only lower-case hex digits count, so an escape written in upper case fails the round trip. Eight
// digits still fit in 32 bits.
std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t v = 0;
  for (char d : digits) {
    if (d >= '0' && d <= '9') {
      v = v * 16 + static_cast<uint32_t>(d - '0');
    } else if (d >= 'a' && d <= 'f') {
      v = v * 16 + static_cast<uint32_t>(d - 'a' + 10);
    } else {
      return std::nullopt;  // the quoting writes lower-case digits only
    }
  }
  return v;
}

// Reads a quoted text back; nothing when it is not in the quoting's form.
std::optional<std::string> unquote(std::string_view q) {
  // Both enclosing quotes are required; `"` alone, with size 1, is refused before the substring is
  // taken.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    const char c = q[i];
    // The quoting escapes every inner quote, so a bare one means the text is not in its form.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    // The two strings pair up by position: the index k of the letter in the first picks the byte
    // it stands for in the second, so `\t` gives a tab.
    const std::string_view simple = "\"\\abfnrtv";
    const std::string_view meant = "\"\\\a\b\f\n\r\t\v";
    if (size_t k = simple.find(e); k != std::string_view::npos) {
      out.push_back(meant[k]);
      i += 2;
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + 2 + digits > q.size()) return std::nullopt;
    const auto v = hexValue(q.substr(i + 2, digits));
    if (!v) return std::nullopt;
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      // A value beyond Unicode, or a surrogate, has no UTF-8 form and is refused here.
      if (*v > 0x10ffff || (*v >= 0xd800 && *v < 0xe000)) return std::nullopt;
      appendUtf8(out, *v);
    }
    i += 2 + digits;
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    // The lead byte fixes the sequence length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives
    // 4. A stray continuation byte, or a lead byte from 0xF8 up, gives 0 and is refused.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto t = static_cast<uint8_t>(s[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      c = c << 6 | (t & 0x3f);
    }
    // The smallest value each length may carry, which refuses overlong forms: C0 80 decodes to 0,
    // which is below 0x80.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return false;
    i += n;
  }
  return true;
}

// Checks the three promises of the quoting: no control bytes, valid UTF-8, and an exact read-back.
void checkQuote(std::string_view piece) {
  const std::string q = rescheck::quote(piece);
  for (char c : q) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7f) broken("quoting left a control character", q);
  }
  if (!validUtf8(q)) broken("quoting is not valid UTF-8", q);
  const auto back = unquote(q);
  if (!back) broken("quoting is not in its own form", q);
  if (*back != piece) broken("quoting lost something", q);
}

void checkParse(const std::vector<std::string>& args) {
  rescheck::Options opts;
  const rescheck::ParseOutcome outcome = rescheck::parseArgs(opts, args);
  using Kind = rescheck::ParseOutcome::Kind;
  // Only a fault may carry a message; the other outcomes must leave it empty.
  if (outcome.kind != Kind::fault) {
    if (!outcome.message.empty()) broken("a message without a fault", outcome.message);
    return;
  }
  static constexpr std::string_view kForms[] = {"bad flag syntax: -", "flag provided but not defined: -",
                                                "invalid boolean value \"", "flag needs an argument: -",
                                                "invalid value \""};
  for (std::string_view form : kForms) {
    if (startsWith(outcome.message, form)) return;
  }
  broken("a fault message of no known form", outcome.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  // Splitting always yields at least one piece: an empty input gives one empty piece, and a
  // trailing NUL gives a trailing empty one. That keeps pieces[0] and pieces.begin() + 1 valid
  // below.
  for (size_t start = 0;;) {
    const size_t nul = input.find('\0', start);
    pieces.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  // Every piece is first taken as an argument, the first included.
  checkParse(pieces);
  // The first piece as the program name, the rest as the arguments, as in argv.
  checkParse(std::vector<std::string>(pieces.begin() + 1, pieces.end()));

  const std::string listing = rescheck::usageListing(pieces[0]);
  const std::string head = "Usage of " + pieces[0] + ":\n";
  if (!startsWith(listing, head)) broken("listing does not name the program", listing);
  // Built once, from an empty name: the listing without its header. Every listing must be its own
  // header followed by exactly this.
  static const std::string kRest = rescheck::usageListing("").substr(std::string_view("Usage of :\n").size());
  if (std::string_view(listing).substr(head.size()) != kRest) broken("listing depends on the name", listing);

  for (const std::string& piece : pieces) checkQuote(piece);
  // The whole input, NUL bytes included, must also survive quoting.
  checkQuote(input);
  return 0;
}
