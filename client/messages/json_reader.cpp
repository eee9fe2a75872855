#include "client/messages/json_reader.hpp"

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/messages/schema.hpp"
#include "client/messages/utf8.hpp"
#include "client/support/ascii.hpp"

namespace rescheck {
namespace {

// A declared key as the reader expects to meet it in a piece: its bytes in
// two words, as a little-endian load of the piece would give them, with the
// masks that keep just those bytes. A key that follows in the piece is then
// recognised by two loads and compares, without scanning it first.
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
using ascii::hexValue;
using ascii::isDigit;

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

std::optional<std::string> decode(std::string_view piece, ClientMsg& out, DecodeDepth depth) {
  std::apply([&](const auto&... fields) { ((out.*fields.member).reset(), ...); }, Schema<ClientMsg>::fields);
  Reader reader(piece, depth);
  if (reader.document(out)) return std::nullopt;
  return reader.error();
}

}  // namespace rescheck
