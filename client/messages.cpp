#include "client/messages.hpp"

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

// The JSON reader and writer are our own: the envelope needs case-folded keys,
// merging of repeated keys, U+FFFD for bad UTF-8 and lone surrogates, HTML-safe
// escapes and exact int64 rules all at once, and no general library we could
// use does all of that. Each record gets one table of its members; the writer
// walks it in declaration order and the reader looks keys up in it.

namespace rescheck {
namespace {

// ---------------------------------------------------------------------------
// Member tables

template <class Rec, class T>
struct Field {
  std::string_view key;
  T Rec::*member;
  bool omitEmpty;  // left out of the output when false, 0, "", absent or empty
};

template <class Rec, class T>
constexpr Field<Rec, T> keep(std::string_view key, T Rec::*member) {
  return {key, member, false};
}

template <class Rec, class T>
constexpr Field<Rec, T> omit(std::string_view key, T Rec::*member) {
  return {key, member, true};
}

template <class Rec>
struct Schema;

template <class Rec>
concept Record = requires {
  Schema<Rec>::fields;
};

template <>
struct Schema<ListRegionMsg> {
  static constexpr auto fields =
      std::tuple{omit("regions", &ListRegionMsg::Regions), omit("online", &ListRegionMsg::Online)};
};

template <>
struct Schema<Suite> {
  static constexpr auto fields = std::tuple{
      keep("id", &Suite::Id),
      keep("name", &Suite::Name),
      keep("description", &Suite::Description),
      keep("checks", &Suite::Checks),
      keep("no_region", &Suite::NoRegion),
  };
};

template <>
struct Schema<ListSuiteMsg> {
  static constexpr auto fields = std::tuple{omit("suites", &ListSuiteMsg::Suites)};
};

template <>
struct Schema<CheckInfoMsg> {
  static constexpr auto fields = std::tuple{
      omit("name", &CheckInfoMsg::Name),        omit("display", &CheckInfoMsg::Display),
      omit("desc", &CheckInfoMsg::Description), omit("cat", &CheckInfoMsg::Category),
      omit("score", &CheckInfoMsg::Score),      omit("meta", &CheckInfoMsg::Meta),
      omit("async", &CheckInfoMsg::Async),      omit("default", &CheckInfoMsg::Default),
  };
};

template <>
struct Schema<ListMsg> {
  static constexpr auto fields =
      std::tuple{omit("checks", &ListMsg::Checks), omit("info", &ListMsg::GetInfos),
                 omit("infos", &ListMsg::CheckInfos)};
};

template <>
struct Schema<CheckMsg> {
  static constexpr auto fields = std::tuple{keep("all", &CheckMsg::All)};
};

template <>
struct Schema<PrepareMsg> {
  static constexpr auto fields = std::tuple{
      keep("done", &PrepareMsg::Done),     keep("total", &PrepareMsg::Total),
      omit("err", &PrepareMsg::Err),       omit("id", &PrepareMsg::Id),
      omit("name", &PrepareMsg::Name),     omit("desc", &PrepareMsg::Description),
      omit("cat", &PrepareMsg::Category),  omit("score", &PrepareMsg::Score),
      omit("meta", &PrepareMsg::Meta),     omit("checks", &PrepareMsg::Checks),
      omit("region", &PrepareMsg::Region), omit("suite", &PrepareMsg::Suite),
  };
};

template <>
struct Schema<ProgressMsg> {
  static constexpr auto fields =
      std::tuple{keep("for", &ProgressMsg::For), keep("at", &ProgressMsg::At),
                 keep("fail", &ProgressMsg::Failure), keep("succ", &ProgressMsg::Success)};
};

template <>
struct Schema<CompleteMsg> {
  static constexpr auto fields = std::tuple{keep("id", &CompleteMsg::Id), keep("succ", &CompleteMsg::Success),
                                            omit("msg", &CompleteMsg::Message)};
};

template <>
struct Schema<RatingMsg> {
  static constexpr auto fields = std::tuple{keep("text", &RatingMsg::Text), keep("class", &RatingMsg::Class)};
};

template <>
struct Schema<NetworkMsg> {
  static constexpr auto fields =
      std::tuple{keep("port", &NetworkMsg::Port), keep("ipv", &NetworkMsg::IpVersion),
                 keep("proto", &NetworkMsg::Protocol), keep("id", &NetworkMsg::DnsId)};
};

template <>
struct Schema<WhoisMsg> {
  static constexpr auto fields =
      std::tuple{keep("rir", &WhoisMsg::Rir), keep("nn", &WhoisMsg::Netname), keep("ip", &WhoisMsg::Ip)};
};

template <>
struct Schema<LookupMsg> {
  static constexpr auto fields = std::tuple{keep("id", &LookupMsg::Id), keep("dn", &LookupMsg::Dn),
                                            keep("ok", &LookupMsg::Success), omit("err", &LookupMsg::Error)};
};

template <>
struct Schema<RrMsg> {
  static constexpr auto fields =
      std::tuple{keep("n", &RrMsg::Name), keep("t", &RrMsg::Rrtype), keep("c", &RrMsg::Class),
                 omit("l", &RrMsg::Ttl), omit("rdata", &RrMsg::Rdata)};
};

template <>
struct Schema<DnsMsg> {
  static constexpr auto fields = std::tuple{
      keep("cid", &DnsMsg::CheckId),     keep("unts", &DnsMsg::UnixNano),   keep("src", &DnsMsg::Source),
      keep("dst", &DnsMsg::Destination), keep("port", &DnsMsg::Port),       keep("proto", &DnsMsg::Protocol),
      keep("ipv", &DnsMsg::IpVersion),   keep("id", &DnsMsg::DnsId),        omit("qr", &DnsMsg::Qr),
      omit("op", &DnsMsg::Opcode),       omit("aa", &DnsMsg::Aa),           omit("tc", &DnsMsg::Tc),
      omit("rd", &DnsMsg::Rd),           omit("ra", &DnsMsg::Ra),           omit("z", &DnsMsg::Z),
      omit("ad", &DnsMsg::Ad),           omit("cd", &DnsMsg::Cd),           omit("do", &DnsMsg::Do),
      omit("rc", &DnsMsg::Rcode),        omit("q", &DnsMsg::Questions),     omit("ans", &DnsMsg::Answers),
      omit("ns", &DnsMsg::Authorities),  omit("add", &DnsMsg::Additionals),
  };
};

template <>
struct Schema<UserAgentMsg> {
  static constexpr auto fields = std::tuple{keep("text", &UserAgentMsg::Text)};
};

template <>
struct Schema<ClientMsg> {
  static constexpr auto fields = std::tuple{
      omit("list-region", &ClientMsg::ListRegion),
      omit("list-suite", &ClientMsg::ListSuite),
      omit("list", &ClientMsg::List),
      omit("check", &ClientMsg::Check),
      omit("prepare", &ClientMsg::Prepare),
      omit("progress", &ClientMsg::Progress),
      omit("complete", &ClientMsg::Complete),
      omit("rating", &ClientMsg::Rating),
      omit("network", &ClientMsg::Network),
      omit("whois", &ClientMsg::Whois),
      omit("lookup", &ClientMsg::Lookup),
      omit("dns", &ClientMsg::Dns),
      omit("ua", &ClientMsg::UserAgent),
  };
};

template <Record Rec>
constexpr auto keysOf() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Schema<Rec>::fields);
}

// A declared key as the reader expects to meet it in a piece: its bytes in
// two words, as a little-endian load of the piece would give them, with the
// masks that keep just those bytes. A key that follows in the piece is then
// recognised by two loads and compares, without scanning it first.
constexpr size_t kMaxPatternKey = 15;

struct KeyPattern {
  std::string_view text;
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint64_t loMask = 0;
  uint64_t hiMask = 0;
};

constexpr KeyPattern patternOf(std::string_view key) {
  KeyPattern k{.text = key};
  for (size_t i = 0; i < key.size(); ++i) {
    const uint64_t byte = static_cast<unsigned char>(key[i]);
    const unsigned shift = 8 * (i % 8);
    if (i < 8) {
      k.lo |= byte << shift;
      k.loMask |= uint64_t{0xFF} << shift;
    } else {
      k.hi |= byte << shift;
      k.hiMask |= uint64_t{0xFF} << shift;
    }
  }
  return k;
}

template <Record Rec>
constexpr auto keyPatternsOf() {
  constexpr auto keys = keysOf<Rec>();
  std::array<KeyPattern, keys.size()> patterns{};
  for (size_t i = 0; i < keys.size(); ++i) patterns[i] = patternOf(keys[i]);
  return patterns;
}

// Keys are written without escapes, and a case-folded key is compared with the
// declared key as it stands; both need keys of lower-case ASCII letters, "-"
// and "_" only, since those are their own simple case folding. The reader
// also looks for them in the piece as they stand (see KeyPattern), which
// needs them short.
constexpr bool isPlainLowerKey(std::string_view key) {
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
  }
  return !key.empty() && key.size() <= kMaxPatternKey;
}

template <Record... Recs>
constexpr bool allKeysPlain() {
  return ([] {
    for (auto key : keysOf<Recs>()) {
      if (!isPlainLowerKey(key)) return false;
    }
    return true;
  }() && ...);
}

static_assert(allKeysPlain<ClientMsg, ListRegionMsg, Suite, ListSuiteMsg, CheckInfoMsg, ListMsg, CheckMsg,
                           PrepareMsg, ProgressMsg, CompleteMsg, RatingMsg, NetworkMsg, WhoisMsg, LookupMsg,
                           RrMsg, DnsMsg, UserAgentMsg>());

// ---------------------------------------------------------------------------
// UTF-8

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence that starts at p (a byte >= 0x80),
// or 0 when that byte starts none; such a byte stands alone for one U+FFFD.
inline int utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  auto cont = [](unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return b >= lo && b <= hi;
  };
  const unsigned char b0 = p[0];
  const auto avail = end - p;
  if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return avail >= 3 && cont(p[1], lo, hi) && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return avail >= 4 && cont(p[1], lo, hi) && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Decodes the well-formed sequence of length n at p.
inline char32_t decodeUtf8(const unsigned char* p, int n) {
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

// ---------------------------------------------------------------------------
// Writer

// Bytes that go out as they are: printable ASCII except the quote, the
// backslash and the three characters that HTML gives a meaning to.
constexpr auto kWritePlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

void writeText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (kWritePlain[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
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
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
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
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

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
    if (field.omitEmpty && isEmpty(value)) return;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += field.key;
    out += "\":";
    writeValue(out, value);
  };
  std::apply([&](const auto&... fields) { (member(fields), ...); }, Schema<Rec>::fields);
  out += '}';
}

// ---------------------------------------------------------------------------
// Reader

// At most this many arrays and objects may be open at once, the envelope's own
// object counted.
constexpr int kMaxDepth = 10000;

// String bytes that need no attention: printable ASCII but the quote and the
// backslash.
constexpr auto kReadPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Steps over the bytes from p on that a string takes as they stand, and
// stops at the first that needs a look: the quote, the backslash, a control
// character or a byte of a non-ASCII character. Strings are most of what the
// server sends, so this runs sixteen bytes at a time where it can.
inline const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Taken as signed, control characters and non-ASCII bytes alike are below 0x20.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop))) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && kReadPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

inline bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view in, DecodeDepth depth)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), decodeDepth_(depth) {}

  bool document(ClientMsg& out) {
    skipSpace();
    if (p_ == end_) return fail("unexpected end of input");
    if (*p_ == 'n') {
      if (!literal("null")) return false;
    } else if (*p_ == '{') {
      if (!readObject(&out)) return false;
    } else if (!startsValue(*p_)) {
      return fail("invalid character");
    } else {
      return fail("the envelope must be an object or null");
    }
    skipSpace();
    if (p_ != end_) return fail("invalid character after the top-level value");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string_view what) {
    error_.assign(what);
    error_ += " at offset ";
    error_ += std::to_string(p_ - begin_);
    return false;
  }

  static bool startsValue(char c) {
    return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' || isDigit(c);
  }

  // A wrong kind of value for a member, told apart from plain bad syntax so
  // that the log says which it was.
  bool wrongKind(const char* expected) {
    if (p_ == end_) return fail("unexpected end of input");
    if (!startsValue(*p_)) return fail("invalid character");
    return fail(std::string("expected ") + expected);
  }

  // Pieces from the server are compact, so the next byte is rarely space;
  // every space character is at most ' ', which rules most bytes out at once.
  // The fast paths here are small, and inlined everywhere (GCC would not by
  // itself, for the many records that call them).
  [[gnu::always_inline]] void skipSpace() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ') skipSpaceSlowly();
  }

  void skipSpaceSlowly() {
    while (p_ != end_ && isJsonSpace(*p_)) ++p_;
  }

  // Skips white space and takes `c` if it comes next.
  [[gnu::always_inline]] bool take(char c) {
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return false;
    return takeAfterSpace(c);
  }

  bool takeAfterSpace(char c) {
    skipSpaceSlowly();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  template <size_t N>
  bool literal(const char (&word)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return fail("invalid literal");
    p_ += n;
    return true;
  }

  bool open() {
    if (++depth_ > kMaxDepth) return fail("arrays and objects nested too deeply");
    ++p_;
    return true;
  }

  // --- strings

  // Reads the string at p_ (its opening quote), appending the decoded text to
  // *dst, or only checking it when dst is null.
  bool readString(std::string* dst) {
    ++p_;
    const char* run = p_;
    auto flush = [&] {
      if (dst) dst->append(run, p_);
    };
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ == end_) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        if (const int n = utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end_))) {
          p_ += n;
          continue;
        }
        flush();
        if (dst) dst->append(kReplacement);
        run = ++p_;
        continue;
      }
      if (c == '\\') {
        flush();
        if (!readEscape(dst)) return false;
        run = p_;
        continue;
      }
      return fail("control character in string");
    }
  }

  bool readHex4(const char* at, char32_t& value) const {
    if (end_ - at < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(at[i]);
      if (h < 0) return false;
      value = (value << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  bool readEscape(std::string* dst) {
    ++p_;  // the backslash
    if (p_ == end_) return fail("unterminated string");
    char plain = 0;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
        plain = *p_;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return readUnicodeEscape(dst);
      default:
        return fail("invalid escape in string");
    }
    if (dst) *dst += plain;
    ++p_;
    return true;
  }

  // p_ is at the 'u' of \uXXXX. A surrogate pair written as two escapes gives
  // one character; a surrogate without its partner gives U+FFFD.
  bool readUnicodeEscape(std::string* dst) {
    char32_t cp = 0;
    if (!readHex4(p_ + 1, cp)) return fail("invalid \\u escape in string");
    p_ += 5;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      char32_t low = 0;
      if (cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && readHex4(p_ + 2, low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    if (dst) appendUtf8(*dst, cp);
    return true;
  }

  // A key, as a view of the input when it holds nothing to decode, else
  // decoded into a scratch buffer.
  bool readKey(std::string_view& key) {
    const char* start = p_ + 1;
    const char* q = skipPlain(start, end_);
    if (q != end_ && *q == '"') {
      key = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    keyScratch_.clear();
    if (!readString(&keyScratch_)) return false;
    key = keyScratch_;
    return true;
  }

  // --- numbers

  // Checks the number at p_ by the JSON grammar and steps over it. Tells
  // whether it had a fraction or an exponent.
  bool scanNumber(bool& integral) {
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    return true;
  }

  // Reads the digits while it checks them. Nineteen digits always fit in 64
  // unsigned bits, and JSON allows no leading zeros, so a longer number is out
  // of range and a shorter one is checked against the limit once at the end.
  bool readInteger(int64_t& value) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
    const char* digits = p_;
    const char* q = p_;
    uint64_t magnitude = 0;
    if (*q == '0') {
      ++q;
    } else {
      for (; q != end_ && isDigit(*q); ++q) magnitude = magnitude * 10 + static_cast<uint64_t>(*q - '0');
    }
    p_ = q;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
      // Checked by the grammar first, so that a malformed fraction is told as such.
      p_ = start;
      bool integral = false;
      if (!scanNumber(integral)) return false;
      p_ = start;
      return fail("expected an integer without fraction or exponent");
    }
    // The magnitude may reach 2^63 only for a negative number.
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (p_ - digits > 19 || magnitude > limit) {
      p_ = start;
      return fail("integer out of the 64-bit signed range");
    }
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
  }

  // --- typed values. `null` leaves texts, integers, flags and list elements
  // that are not optional as they were, and makes optional records and lists
  // absent.
  //
  // Each reader takes the place to decode into, or null to check the value
  // against the member's kind without building anything: the checks are the
  // same either way, so a piece fails or succeeds whatever is built of it.

  bool readValue(std::string* v) {
    skipSpace();
    if (p_ != end_ && *p_ == '"') {
      // Most strings hold nothing to decode and are copied straight from the piece.
      const char* start = p_ + 1;
      const char* q = skipPlain(start, end_);
      if (q != end_ && *q == '"') {
        // Appending to the emptied string is cheaper than assign, which has
        // to allow for overlap.
        if (v) {
          v->clear();
          v->append(start, static_cast<size_t>(q - start));
        }
        p_ = q + 1;
        return true;
      }
      if (v) v->clear();
      return readString(v);
    }
    if (p_ != end_ && *p_ == 'n') return literal("null");
    return wrongKind("a string");
  }

  bool readValue(int64_t* v) {
    skipSpace();
    if (p_ != end_ && (*p_ == '-' || isDigit(*p_))) {
      int64_t value = 0;
      if (!readInteger(value)) return false;
      if (v) *v = value;
      return true;
    }
    if (p_ != end_ && *p_ == 'n') return literal("null");
    return wrongKind("an integer");
  }

  bool readValue(bool* v) {
    skipSpace();
    if (p_ != end_ && *p_ == 't') {
      if (!literal("true")) return false;
      if (v) *v = true;
      return true;
    }
    if (p_ != end_ && *p_ == 'f') {
      if (!literal("false")) return false;
      if (v) *v = false;
      return true;
    }
    if (p_ != end_ && *p_ == 'n') return literal("null");
    return wrongKind("true or false");
  }

  // A record that is always there (an element of a list of records).
  template <Record Rec>
  bool readValue(Rec* v) {
    skipSpace();
    if (p_ != end_ && *p_ == '{') return readObject(v);
    if (p_ != end_ && *p_ == 'n') return literal("null");
    return wrongKind("an object");
  }

  // A record member of the envelope, or an element of a list of optional
  // records. A steering decode marks the record present, as a full one does,
  // but builds its members only where the reader task looks at them.
  template <Record Rec>
  bool readValue(std::optional<Rec>* v) {
    skipSpace();
    if (p_ != end_ && *p_ == '{') {
      Rec* into = nullptr;
      if (v) {
        if (!*v) v->emplace();
        if (buildsMembersOf<Rec>()) into = &**v;
      }
      return readObject(into);
    }
    if (p_ != end_ && *p_ == 'n') {
      if (v) v->reset();
      return literal("null");
    }
    return wrongKind("an object");
  }

  // A later array over an earlier one keeps its elements where the two
  // overlap (each decoded over its predecessor) and takes the later length.
  template <class T>
  bool readValue(std::optional<std::vector<T>>* v) {
    skipSpace();
    if (p_ != end_ && *p_ == 'n') {
      if (v) v->reset();
      return literal("null");
    }
    if (p_ == end_ || *p_ != '[') return wrongKind("an array");
    if (!open()) return false;
    std::vector<T>* elements = nullptr;
    if (v) {
      if (!*v) v->emplace();
      elements = &**v;
      // Lists from the server are short; one allocation serves most of them.
      if (elements->capacity() == 0) elements->reserve(4);
    }
    size_t count = 0;
    if (!take(']')) {
      for (;;) {
        T* element = nullptr;
        if (elements) {
          if (count == elements->size()) elements->emplace_back();
          element = &(*elements)[count];
        }
        if (!readValue(element)) return false;
        ++count;
        if (take(',')) continue;
        if (take(']')) break;
        return fail("expected ',' or ']' in array");
      }
    }
    if (elements) elements->resize(count);
    --depth_;
    return true;
  }

  template <Record Rec>
  bool readObject(Rec* rec) {
    if (!open()) return false;
    if (take('}')) {
      --depth_;
      return true;
    }
    size_t next = 0;  // the member after the previous one
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return fail("expected a string key in object");
      int index = findMemberAhead<Rec>(next);
      if (index < 0) {
        std::string_view key;
        if (!readKey(key)) return false;
        index = findMember<Rec>(key);
      }
      if (!take(':')) return fail("expected ':' after object key");
      if (index >= 0) next = static_cast<size_t>(index) + 1;
      if (!(index < 0 ? skipValue() : readMember(rec, index))) return false;
      if (take(',')) continue;
      if (take('}')) break;
      return fail("expected ',' or '}' in object");
    }
    --depth_;
    return true;
  }

  template <Record Rec, size_t I>
  bool readField(Rec* rec) {
    auto member = std::get<I>(Schema<Rec>::fields).member;
    using T = std::remove_reference_t<decltype(rec->*member)>;
    return readValue(rec ? &(rec->*member) : static_cast<T*>(nullptr));
  }

  // One reader per member, indexed like the record's keys.
  template <Record Rec>
  bool readMember(Rec* rec, int index) {
    static constexpr auto readers = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<bool (Reader::*)(Rec*), sizeof...(I)>{&Reader::readField<Rec, I>...};
    }
    (std::make_index_sequence<std::tuple_size_v<decltype(Schema<Rec>::fields)>>{});
    return (this->*readers[static_cast<size_t>(index)])(rec);
  }

  // Whether the members of a present record are built. The reader task acts
  // on the members of a preparation report; of every other record it needs
  // only the presence, and an envelope that holds a lookup goes back to the
  // server whole, so its caller decodes it again in full.
  template <Record Rec>
  bool buildsMembersOf() const {
    return decodeDepth_ == DecodeDepth::full || std::is_same_v<Rec, PrepareMsg>;
  }

  // The member whose key stands at p_ exactly as declared, with no escape;
  // steps over the key when there is one. Writers tend to follow declaration
  // order, so the search starts at `next`, the member after the previous one.
  template <Record Rec>
  int findMemberAhead(size_t next) {
    static constexpr auto patterns = keyPatternsOf<Rec>();
    if (end_ - p_ < 2) return -1;
    // The first byte rules out most members at the cost of one compare.
    const char first = p_[1];
    for (size_t i = next; i < patterns.size(); ++i) {
      if (patterns[i].text[0] == first && keyFollows(patterns[i])) return static_cast<int>(i);
    }
    for (size_t i = 0; i < next && i < patterns.size(); ++i) {
      if (patterns[i].text[0] == first && keyFollows(patterns[i])) return static_cast<int>(i);
    }
    return -1;
  }

  // Whether p_, at the opening quote of a key, is followed by the declared
  // key and its closing quote; if so, p_ moves past them.
  [[gnu::always_inline]] bool keyFollows(const KeyPattern& k) {
    const char* at = p_ + 1;
    const size_t n = k.text.size();
    bool same = false;
    if (std::endian::native == std::endian::little && end_ - at >= 16) {
      uint64_t lo = 0;
      uint64_t hi = 0;
      std::memcpy(&lo, at, 8);
      std::memcpy(&hi, at + 8, 8);
      same = (((lo & k.loMask) ^ k.lo) | ((hi & k.hiMask) ^ k.hi)) == 0 && at[n] == '"';
    } else {
      same = static_cast<size_t>(end_ - at) > n && std::memcmp(at, k.text.data(), n) == 0 && at[n] == '"';
    }
    if (same) p_ = at + n + 1;
    return same;
  }

  // The member a key that holds escapes or differs from every declared key
  // names: the exact key first, else the one equal to its simple case folding.
  template <Record Rec>
  int findMember(std::string_view key) {
    static constexpr auto keys = keysOf<Rec>();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    if (!foldKey(key)) return -1;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == foldScratch_) return static_cast<int>(i);
    }
    return -1;
  }

  // Folds `key` (well-formed UTF-8, as every decoded key is) into
  // foldScratch_, code point by code point. Declared keys are plain ASCII, so
  // a key whose folding leaves ASCII cannot match and is given up early.
  bool foldKey(std::string_view key) {
    foldScratch_.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    const auto* end = p + key.size();
    while (p < end) {
      const int n = *p < 0x80 ? 1 : utf8SequenceLength(p, end);
      if (n == 0) return false;
      const UChar32 folded = u_foldCase(static_cast<UChar32>(decodeUtf8(p, n)), U_FOLD_CASE_DEFAULT);
      if (folded >= 0x80) return false;
      foldScratch_ += static_cast<char>(folded);
      p += n;
    }
    return true;
  }

  // --- unknown values

  // Steps over one value that no member takes, checking its syntax at every
  // depth. It loops over an explicit stack instead of recursing, since
  // thousands of levels may be open.
  bool skipValue() {
    std::bitset<kMaxDepth + 1> inObject;  // per open level: object (1) or array (0)
    int level = 0;
    for (;;) {
      // A value starts here.
      skipSpace();
      if (p_ == end_) return fail("unexpected end of input");
      bool closed = false;  // a complete value has been read
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          if (!open()) return false;
          inObject[static_cast<size_t>(++level)] = object;
          if (take(object ? '}' : ']')) {
            --level;
            --depth_;
            closed = true;
          } else if (object && !skipKey()) {
            return false;
          }
          break;
        }
        case '"':
          if (!readString(nullptr)) return false;
          closed = true;
          break;
        case 't':
          if (!literal("true")) return false;
          closed = true;
          break;
        case 'f':
          if (!literal("false")) return false;
          closed = true;
          break;
        case 'n':
          if (!literal("null")) return false;
          closed = true;
          break;
        default: {
          bool integral = false;
          if (*p_ != '-' && !isDigit(*p_)) return fail("invalid character");
          if (!scanNumber(integral)) return false;
          closed = true;
        }
      }
      // After a complete value: a separator before the next one, or the ends
      // of the containers it completes.
      while (closed) {
        if (level == 0) return true;
        const bool object = inObject[static_cast<size_t>(level)];
        if (take(',')) {
          if (object && !skipKey()) return false;
          closed = false;
        } else if (take(object ? '}' : ']')) {
          --level;
          --depth_;
        } else {
          return fail(object ? "expected ',' or '}' in object" : "expected ',' or ']' in array");
        }
      }
    }
  }

  // A key and its colon inside a skipped object.
  bool skipKey() {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return fail("expected a string key in object");
    if (!readString(nullptr)) return false;
    if (!take(':')) return fail("expected ':' after object key");
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  DecodeDepth decodeDepth_;
  int depth_ = 0;  // arrays and objects open
  std::string error_;
  std::string keyScratch_;
  std::string foldScratch_;
};

}  // namespace

std::string encode(const ClientMsg& msg) {
  std::string out;
  out.reserve(128);
  writeValue(out, msg);
  return out;
}

std::optional<std::string> decode(std::string_view piece, ClientMsg& out, DecodeDepth depth) {
  std::apply([&](const auto&... fields) { ((out.*fields.member).reset(), ...); }, Schema<ClientMsg>::fields);
  Reader reader(piece, depth);
  if (reader.document(out)) return std::nullopt;
  return reader.error();
}

std::vector<std::string_view> splitPieces(std::string_view message) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t cut = message.find('\n');
    pieces.push_back(message.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    message.remove_prefix(cut + 1);
  }
}

}  // namespace rescheck
