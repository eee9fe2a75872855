// Property tests of the envelope's JSON form over seeded random envelopes.

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "client/messages/json_reader.hpp"
#include "client/messages/json_writer.hpp"
#include "client/messages/messages.hpp"
#include "tests/unit/message_printing.hpp"
#include "tests/unit/messages_steering.hpp"

namespace {

using namespace rescheck;

// Builds random envelopes. With `wellFormed` every text is valid UTF-8 and
// every list that the writer leaves out when empty is absent or has elements,
// so that the envelope survives writing and reading unchanged.
class Generator {
 public:
  // Each generator owns its engine, so a seed always rebuilds the same envelope. The well-formed
  // and raw generators draw differently from one seed, because text() skips a draw in well-formed
  // mode.
  Generator(uint64_t seed, bool wellFormed) : rng_(seed), wellFormed_(wellFormed) {}

  // Gives each of the thirteen records a 40% chance of being present and fills the present ones
  // from the engine in the order written here, so reordering these calls changes what every seed
  // produces. Braced lists evaluate their elements left to right, which keeps the draws inside
  // each aggregate in member order as well.
  ClientMsg envelope() {
    ClientMsg m;
    maybe(m.ListRegion, [&](ListRegionMsg& r) {
      r.Regions = omittableTexts();
      r.Online = omittableTexts();
    });
    maybe(m.ListSuite, [&](ListSuiteMsg& r) { r.Suites = omittableList<Suite>([&] { return suite(); }); });
    maybe(m.List, [&](ListMsg& r) {
      r.Checks = omittableTexts();
      r.GetInfos = flag();
      // Four texts, the score and three flags, in the description's member order: name, display,
      // description, category, score, meta, async, default.
      r.CheckInfos = omittableList<CheckInfoMsg>(
          [&] { return CheckInfoMsg{text(), text(), text(), text(), integer(), flag(), flag(), flag()}; });
    });
    maybe(m.Check, [&](CheckMsg& r) { r.All = flag(); });
    maybe(m.Prepare, [&](PrepareMsg& r) {
      // Members in declaration order: Done, Total, Err, Id, Name, Description, Category, Score,
      // Meta, Checks, Region, Suite.
      r = PrepareMsg{flag(), integer(), text(), text(),           text(), text(),
                     text(), integer(), flag(), omittableTexts(), text(), text()};
    });
    maybe(m.Progress, [&](ProgressMsg& r) { r = ProgressMsg{text(), integer(), integer(), integer()}; });
    maybe(m.Complete, [&](CompleteMsg& r) { r = CompleteMsg{text(), flag(), text()}; });
    maybe(m.Rating, [&](RatingMsg& r) { r = RatingMsg{text(), text()}; });
    maybe(m.Network, [&](NetworkMsg& r) { r = NetworkMsg{integer(), integer(), text(), integer()}; });
    maybe(m.Whois, [&](WhoisMsg& r) { r = WhoisMsg{text(), text(), text()}; });
    maybe(m.Lookup, [&](LookupMsg& r) { r = LookupMsg{text(), text(), flag(), text()}; });
    maybe(m.Dns, [&](DnsMsg& r) {
      // Twenty-three values: the header texts and integers, Qr, Opcode, eight header flags, Rcode,
      // then the four record lists.
      r = DnsMsg{text(), integer(), text(), text(), integer(), text(), integer(), integer(),
                 flag(), text(),    flag(), flag(), flag(),    flag(), flag(),    flag(),
                 flag(), flag(),    text(), rrs(),  rrs(),     rrs(),  rrs()};
    });
    maybe(m.UserAgent, [&](UserAgentMsg& r) { r.Text = text(); });
    return m;
  }

 private:
  // A uniform index from 0 to n - 1; every caller passes an n of at least 1.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // chance(25) is true for 25 of the 100 equally likely values 0 to 99.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  bool flag() { return chance(50); }

  // Each of the three fixed edge values comes up one time in six, and a number from 0 down to -999
  // one time in six. The remaining two in six take a raw 64-bit draw, which the conversion wraps
  // into the negative half about as often as not.
  int64_t integer() {
    switch (below(6)) {
      case 0:
        return 0;
      case 1:
        return std::numeric_limits<int64_t>::max();
      case 2:
        return std::numeric_limits<int64_t>::min();
      case 3:
        return -static_cast<int64_t>(below(1000));
      default:
        return static_cast<int64_t>(rng_());
    }
  }

  // Builds a text from pieces chosen to exercise the writer: characters it escapes, control bytes
  // and NUL, DEL, multi-byte characters, the line and paragraph separators, U+FFFD, and the Kelvin
  // sign and long s that key matching treats as k and s.
  std::string text() {
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    "0",
                                                    " ",
                                                    "check",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    "<",
                                                    ">",
                                                    "&",
                                                    "\n",
                                                    "\t",
                                                    "\r",
                                                    "\b",
                                                    "\f",
                                                    "\x01",
                                                    "\x1f",
                                                    std::string(1, '\0'),
                                                    "\x7f",
                                                    "é",
                                                    "€",
                                                    "😀",
                                                    "\u2028",
                                                    "\u2029",
                                                    "\uFFFD",
                                                    "\u212A",
                                                    "ſ"};
    // Ill-formed sequences, used only when wellFormed_ is false. The writer replaces them, so a
    // text holding them cannot come back unchanged.
    static const std::vector<std::string> broken = {
        "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"};
    std::string t;
    // A quarter of texts are empty outright, and below(12) can also give zero pieces.
    const size_t n = chance(25) ? 0 : below(12);
    for (size_t i = 0; i < n; ++i) {
      // && binds tighter than ?:, and in well-formed mode chance(10) is never drawn, so the two
      // modes consume the engine differently. In raw mode about one piece in ten is a broken
      // sequence.
      t += !wellFormed_ && chance(10) ? broken[below(broken.size())] : pieces[below(pieces.size())];
    }
    return t;
  }

  template <class T, class Make>
  std::optional<std::vector<T>> omittableList(Make make) {
    // An absent list, 30% of the time.
    if (chance(30)) return std::nullopt;
    std::vector<T> list;
    // Well-formed lists get 1 to 3 elements because the writer leaves a present empty list out,
    // which would read back as absent. Raw lists get 0 to 3 elements, so empty ones are exercised
    // too.
    const size_t n = wellFormed_ ? 1 + below(3) : below(4);
    for (size_t i = 0; i < n; ++i) list.push_back(make());
    return list;
  }

  TextList omittableTexts() {
    return omittableList<std::string>([&] { return text(); });
  }

  Suite suite() {
    TextList checks;  // written even when absent or empty
    if (!chance(30)) {
      checks.emplace();
      // Zero to two names, so a present empty list also comes up. The writer keeps null and []
      // apart here, so this survives a round trip even in well-formed mode.
      for (size_t i = below(3); i > 0; --i) checks->push_back(text());
    }
    return Suite{text(), text(), text(), checks, flag()};
  }

  RrList rrs() {
    // An element may itself be null, 20% of the time, since the writer keeps null entries in these
    // lists.
    return omittableList<std::optional<RrMsg>>([&]() -> std::optional<RrMsg> {
      if (chance(20)) return std::nullopt;
      return RrMsg{text(), text(), text(), integer(), text()};
    });
  }

  template <class Rec, class Fill>
  void maybe(std::optional<Rec>& member, Fill fill) {
    // emplace returns the new record, which fill writes into. An absent member is left untouched,
    // and its fill makes no draws.
    if (chance(40)) fill(member.emplace());
  }

  std::mt19937_64 rng_;
  bool wellFormed_;
};

// Asks ICU only for the UTF-16 length, with no buffer. A valid non-empty text reports
// U_BUFFER_OVERFLOW_ERROR because it needs room, and an empty one reports success. Ill-formed
// input reports a code that is neither of these.
bool isWellFormedUtf8(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// Rewrites a compact encoding the way another writer might: white space
// between tokens, keys in other cases or with characters that fold to theirs,
// escapes where none are needed, "-0" for 0, unknown members and earlier
// null occurrences of the same key. None of that may change what is decoded.
class Noise {
 public:
  // The rewrite depends only on the seed and the input text.
  explicit Noise(uint64_t seed) : rng_(seed) {}

  // Walks the compact encoding once, copying it into out_ token by token. It relies on the input
  // being the writer's own output: no white space between tokens, every string closed, and the
  // whole piece an object.
  std::string rewrite(const std::string& json) {
    out_.clear();
    space();
    size_t i = 0;
    while (i < json.size()) {
      const char c = json[i];
      if (c == '"') {
        const size_t end = stringEnd(json, i);
        const std::string_view body(json.data() + i + 1, end - i - 1);
        // A string followed at once by a colon is a key; this test works only because no white
        // space has been added to the input yet.
        const bool key = end + 1 < json.size() && json[end + 1] == ':';
        // Extra members go before the key, so a duplicated key comes earlier and the writer's real
        // value, coming later, must win.
        if (key) extraMembers(body);
        out_ += '"';
        if (key) {
          keyBody(body);
        } else {
          textBody(body);
        }
        out_ += '"';
        i = end + 1;
      } else if (std::string_view("{}[]:,").find(c) != std::string_view::npos) {
        space();
        out_ += c;
        space();
        ++i;
      } else if (c == '0' && std::string_view(":[,").find(json[i - 1]) != std::string_view::npos &&
                 !isdigit(static_cast<unsigned char>(json[i + 1])) && chance(50)) {
        out_ += "-0";  // a lone 0, never part of a longer number
        ++i;
      } else {
        out_ += c;
        ++i;
      }
    }
    space();
    return out_;
  }

 private:
  // True for `percent` of the 100 values 0 to 99.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

  void space() {
    static const char kSpace[] = {' ', '\t', '\r', '\n'};
    while (chance(15)) out_ += kSpace[rng_() % 4];
  }

  // Skips two bytes at each backslash, so an escaped quote does not end the string. A closing
  // quote must exist; its index is returned.
  static size_t stringEnd(const std::string& json, size_t open) {
    size_t i = open + 1;
    while (json[i] != '"') i += json[i] == '\\' ? 2 : 1;
    return i;
  }

  void hexEscape(uint32_t unit) {
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    const char* digits = chance(50) ? kLower : kUpper;
    out_ += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out_ += digits[(unit >> shift) & 0xF];
  }

  void extraMembers(std::string_view key) {
    if (chance(10)) {
      // An unknown member whose value nests arrays, an object, literals, an escape and a number
      // with fraction and exponent, all of which the reader must skip.
      out_ += R"("x-unknown":[1,{"a":[null,true,"\u00e9"]},-2.5e3],)";
      space();
    }
    if (chance(10)) {
      // The same key with null, placed before the real member; the later value must replace it.
      out_ += '"';
      out_ += key;
      out_ += "\":null,";
      space();
    }
  }

  void keyBody(std::string_view key) {
    for (const char c : key) {
      if (c == 'k' && chance(20)) {
        if (chance(50)) {
          hexEscape(0x212A);
        } else {
          out_ += "\xE2\x84\xAA";
        }
      } else if (c == 's' && chance(20)) {
        hexEscape(0x017F);
      } else if (chance(10)) {
        hexEscape(static_cast<unsigned char>(c));
      } else if (c >= 'a' && c <= 'z' && chance(30)) {
        out_ += static_cast<char>(c - 'a' + 'A');
      } else {
        out_ += c;
      }
    }
  }

  // The body is well-formed UTF-8 with the writer's escapes.
  void textBody(std::string_view body) {
    size_t i = 0;
    while (i < body.size()) {
      const auto c = static_cast<unsigned char>(body[i]);
      if (c == '\\') {
        const size_t n = body[i + 1] == 'u' ? 6 : 2;
        out_.append(body.substr(i, n));
        i += n;
      } else if (c < 0x80) {
        if (c == '/' && chance(20)) {
          out_ += "\\/";
        } else if (chance(10)) {
          hexEscape(c);
        } else {
          out_ += static_cast<char>(c);
        }
        ++i;
      } else {
        // The lead byte gives the sequence length, which relies on well-formed input: F0 and above
        // starts four bytes, E0 to EF three, other non-ASCII leads two.
        const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (chance(30)) {
          // The mask keeps the lead byte's payload bits (0x1F, 0x0F or 0x07 for two, three or four
          // bytes), and each continuation adds six more. For € (E2 82 AC) this gives 0x02, then
          // 0x82, then 0x20AC.
          uint32_t cp = c & (0xFF >> (n + 1));
          for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(body[i + k]) & 0x3F);
          // Code points above U+FFFF become a surrogate pair: for U+1F600, 0xF600 gives D83D and
          // DE00.
          if (cp >= 0x10000) {
            hexEscape(0xD800 + ((cp - 0x10000) >> 10));
            hexEscape(0xDC00 + ((cp - 0x10000) & 0x3FF));
          } else {
            hexEscape(cp);
          }
        } else {
          // Otherwise the raw bytes are kept as they stand.
          out_.append(body.substr(i, n));
        }
        i += n;
      }
    }
  }

  std::mt19937_64 rng_;
  std::string out_;
};

// Seeds 1 to 3000 in each test. A failure names its seed, which rebuilds the same envelope.
constexpr int kRounds = 3000;

// Well-formed envelopes must decode to an equal envelope.
TEST(MessagesRoundTrip, DecodeOfEncodeGivesTheEnvelopeBack) {
  for (uint64_t seed = 1; seed <= kRounds; ++seed) {
    const ClientMsg original = Generator(seed, true).envelope();
    const std::string json = encode(original);
    ClientMsg decoded;
    const auto error = decode(json, decoded);
    // gtest evaluates the streamed message only when the assertion fails, so *error is read only
    // when an error is present.
    ASSERT_FALSE(error) << "seed " << seed << ": " << *error << "\n" << json;
    ASSERT_EQ(decoded, original) << "seed " << seed;
  }
}

// Generator and Noise take the same seed but use separate engines. The noisy text must decode to
// the original at full depth, and to steeringPart of it at steering depth.
TEST(MessagesRoundTrip, OtherSpellingsOfTheSameEnvelopeDecodeAlike) {
  for (uint64_t seed = 1; seed <= kRounds; ++seed) {
    const ClientMsg original = Generator(seed, true).envelope();
    const std::string noisy = Noise(seed).rewrite(encode(original));
    ClientMsg decoded;
    const auto error = decode(noisy, decoded);
    ASSERT_FALSE(error) << "seed " << seed << ": " << *error << "\n" << noisy;
    ASSERT_EQ(decoded, original) << "seed " << seed << "\n" << noisy;
    ClientMsg steered;
    const auto steeringError = decode(noisy, steered, DecodeDepth::steering);
    ASSERT_FALSE(steeringError) << "seed " << seed << ": " << *steeringError << "\n" << noisy;
    ASSERT_EQ(steered, steeringPart(original)) << "seed " << seed << "\n" << noisy;
  }
}

// Any envelope, bad bytes and empty lists included, is written as one line of
// well-formed UTF-8, and what it decodes to is written the same way again.
TEST(MessagesRoundTrip, EncodingIsStableAndAlwaysOneLine) {
  for (uint64_t seed = 1; seed <= kRounds; ++seed) {
    // Raw mode brings ill-formed bytes and empty lists, so the original is not compared; only the
    // re-encoding of what was decoded is.
    const std::string json = encode(Generator(seed, false).envelope());
    ASSERT_EQ(json.find('\n'), std::string::npos) << "seed " << seed;
    ASSERT_TRUE(isWellFormedUtf8(json)) << "seed " << seed;
    ClientMsg decoded;
    const auto error = decode(json, decoded);
    ASSERT_FALSE(error) << "seed " << seed << ": " << *error << "\n" << json;
    // Bad bytes are already U+FFFD and empty lists already dropped in json, so a second encoding
    // must repeat it byte for byte.
    ASSERT_EQ(encode(decoded), json) << "seed " << seed;
  }
}

}  // namespace
