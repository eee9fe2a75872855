/*
 * Checks the envelope's JSON writer and reader against fixed cases, and the splitting of a message
 * into line pieces. Writing is compared byte for byte, from whole envelopes down to text escapes
 * and 64-bit integers. Each reading case runs at full and at steering depth, with and without
 * trailing white space, and the steering result is checked against steeringPart of the full one.
 * Further tests cover pieces that must fail, a special byte at every position of a text, the error
 * offset, resetting, the nesting limit, lookup replies and framing.
 */
#include "client/messages/messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/messages/json_reader.hpp"
#include "client/messages/json_writer.hpp"
#include "tests/unit/message_printing.hpp"
#include "tests/unit/messages_steering.hpp"

namespace {

using namespace rescheck;
using namespace std::string_literals;

// The int64 extremes, used to show that no digit is lost at either end of the range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Turns a brace list of optional records into a present list. records({}) gives a present empty
// list, which reading keeps apart from an absent one, as "ns":[] against "add":null in the dns
// report case shows.
RrList records(std::initializer_list<std::optional<RrMsg>> elements) {
  return std::vector(elements);
}

// ---------------------------------------------------------------------------
// Writing

struct EncodeCase {
  // Printed with a failing case.
  const char* name;
  ClientMsg msg;
  // The exact bytes that encode must produce, member order included.
  std::string json;
};

const std::vector<EncodeCase>& encodeCases() {
  // Built once and returned by reference. Records come out in the envelope's declaration order.
  // Which members are written even when empty varies by record: prepare always has done and total,
  // lookup always ok, progress all four, while dns drops false flags and empty texts past proto,
  // and a check description drops everything empty. A present empty list is dropped, except a
  // suite's checks, where absent is null and empty is []. Null list elements stay null.
  static const std::vector<EncodeCase> cases = {
      // The envelopes the client builds itself.
      {"checks request", {.List = ListMsg{}}, R"({"list":{}})"},
      {"checks request with descriptions", {.List = ListMsg{.GetInfos = true}}, R"({"list":{"info":true}})"},
      {"regions request", {.ListRegion = ListRegionMsg{}}, R"({"list-region":{}})"},
      {"suites request", {.ListSuite = ListSuiteMsg{}}, R"({"list-suite":{}})"},
      {"prepare, list form",
       {.Prepare = PrepareMsg{.Checks = std::vector<std::string>{"trans_tcp", "feat_qnmini"}}},
       R"({"prepare":{"done":false,"total":0,"checks":["trans_tcp","feat_qnmini"]}})"},
      {"prepare, list form with region",
       {.Prepare =
            PrepareMsg{.Checks = std::vector<std::string>{"trans_tcp", "feat_qnmini"}, .Region = "r1"}},
       R"({"prepare":{"done":false,"total":0,"checks":["trans_tcp","feat_qnmini"],"region":"r1"}})"},
      {"prepare, list form with an empty name",
       {.Prepare = PrepareMsg{.Checks = std::vector<std::string>{"a", "", "b"}}},
       R"({"prepare":{"done":false,"total":0,"checks":["a","","b"]}})"},
      {"prepare, suite form",
       {.Prepare = PrepareMsg{.Region = "r1", .Suite = "s1"}},
       R"({"prepare":{"done":false,"total":0,"region":"r1","suite":"s1"}})"},
      {"prepare, neither given", {.Prepare = PrepareMsg{}}, R"({"prepare":{"done":false,"total":0}})"},
      {"run request", {.Check = CheckMsg{.All = true}}, R"({"check":{"all":true}})"},
      {"lookup reply, success",
       {.Lookup = LookupMsg{.Id = "7", .Dn = "x", .Success = true}},
       R"({"lookup":{"id":"7","dn":"x","ok":true}})"},
      {"lookup reply, failure",
       {.Lookup = LookupMsg{.Id = "7", .Dn = "x", .Error = "no answer records"}},
       R"({"lookup":{"id":"7","dn":"x","ok":false,"err":"no answer records"}})"},

      // Empty and absent members.
      {"no member", {}, "{}"},
      {"present empty list is left out",
       {.List = ListMsg{.Checks = std::vector<std::string>{}}},
       R"({"list":{}})"},
      {"records with every member empty",
       {.Progress = ProgressMsg{},
        .Complete = CompleteMsg{},
        .Rating = RatingMsg{},
        .Network = NetworkMsg{},
        .Whois = WhoisMsg{},
        .UserAgent = UserAgentMsg{}},
       R"({"progress":{"for":"","at":0,"fail":0,"succ":0},"complete":{"id":"","succ":false},)"
       R"("rating":{"text":"","class":""},"network":{"port":0,"ipv":0,"proto":"","id":0},)"
       R"("whois":{"rir":"","nn":"","ip":""},"ua":{"text":""}})"},
      {"empty dns report",
       {.Dns = DnsMsg{}},
       R"({"dns":{"cid":"","unts":0,"src":"","dst":"","port":0,"proto":"","ipv":0,"id":0}})"},
      {"dns report with a null record",
       {.Lookup = LookupMsg{.Id = "7", .Dn = "x", .Success = true},
        .Dns = DnsMsg{.Questions = records({std::nullopt})}},
       R"({"lookup":{"id":"7","dn":"x","ok":true},)"
       R"("dns":{"cid":"","unts":0,"src":"","dst":"","port":0,"proto":"","ipv":0,"id":0,"q":[null]}})"},
      {"suite checks: absent is null, empty is []",
       {.ListSuite =
            ListSuiteMsg{.Suites = std::vector<Suite>{Suite{}, Suite{.Checks = std::vector<std::string>{},
                                                                     .NoRegion = true}}}},
       R"({"list-suite":{"suites":[{"id":"","name":"","description":"","checks":null,"no_region":false},)"
       R"({"id":"","name":"","description":"","checks":[],"no_region":true}]}})"},
      {"empty check description",
       {.List = ListMsg{.CheckInfos = std::vector<CheckInfoMsg>{{}}}},
       R"({"list":{"infos":[{}]}})"},

      // Every member set, in declaration order.
      {"every member of every record",
       {.ListRegion = ListRegionMsg{.Regions = std::vector<std::string>{"eu", "us"},
                                    .Online = std::vector<std::string>{"eu"}},
        .ListSuite = ListSuiteMsg{.Suites = std::vector<Suite>{{.Id = "1",
                                                                .Name = "n",
                                                                .Description = "d",
                                                                .Checks = std::vector<std::string>{"c"},
                                                                .NoRegion = true}}},
        .List = ListMsg{.Checks = std::vector<std::string>{"a"},
                        .GetInfos = true,
                        .CheckInfos = std::vector<CheckInfoMsg>{{.Name = "n",
                                                                 .Display = "D",
                                                                 .Description = "d",
                                                                 .Category = "c",
                                                                 .Score = -3,
                                                                 .Meta = true,
                                                                 .Async = true,
                                                                 .Default = true}}},
        .Check = CheckMsg{.All = true},
        .Prepare = PrepareMsg{.Done = true,
                              .Total = 12,
                              .Err = "e",
                              .Id = "i",
                              .Name = "n",
                              .Description = "d",
                              .Category = "c",
                              .Score = 5,
                              .Meta = true,
                              .Checks = std::vector<std::string>{"x"},
                              .Region = "r",
                              .Suite = "s"},
        .Progress = ProgressMsg{.For = "f", .At = 1, .Failure = 2, .Success = 3},
        .Complete = CompleteMsg{.Id = "i", .Success = true, .Message = "m"},
        .Rating = RatingMsg{.Text = "t", .Class = "A"},
        .Network = NetworkMsg{.Port = 53, .IpVersion = 6, .Protocol = "udp", .DnsId = 4711},
        .Whois = WhoisMsg{.Rir = "RIPE", .Netname = "NET", .Ip = "192.0.2.1"},
        .Lookup = LookupMsg{.Id = "7", .Dn = "x.", .Success = true, .Error = "old"},
        .Dns = DnsMsg{.CheckId = "c",
                      .UnixNano = kMax,
                      .Source = "s",
                      .Destination = "d",
                      .Port = 53,
                      .Protocol = "udp",
                      .IpVersion = 4,
                      .DnsId = kMin,
                      .Qr = true,
                      .Opcode = "QUERY",
                      .Aa = true,
                      .Tc = true,
                      .Rd = true,
                      .Ra = true,
                      .Z = true,
                      .Ad = true,
                      .Cd = true,
                      .Do = true,
                      .Rcode = "NOERROR",
                      .Questions = records({RrMsg{.Name = "q.", .Rrtype = "A", .Class = "IN"}}),
                      .Answers = records(
                          {RrMsg{.Name = "a.", .Rrtype = "A", .Class = "IN", .Ttl = 60, .Rdata = "192.0.2.1"},
                           std::nullopt}),
                      .Authorities = records({RrMsg{}}),
                      .Additionals = records({RrMsg{.Ttl = -1}})},
        .UserAgent = UserAgentMsg{.Text = "ua"}},
       R"({"list-region":{"regions":["eu","us"],"online":["eu"]},)"
       R"("list-suite":{"suites":[{"id":"1","name":"n","description":"d","checks":["c"],"no_region":true}]},)"
       R"("list":{"checks":["a"],"info":true,"infos":[{"name":"n","display":"D","desc":"d","cat":"c",)"
       R"("score":-3,"meta":true,"async":true,"default":true}]},)"
       R"("check":{"all":true},)"
       R"("prepare":{"done":true,"total":12,"err":"e","id":"i","name":"n","desc":"d","cat":"c","score":5,)"
       R"("meta":true,"checks":["x"],"region":"r","suite":"s"},)"
       R"("progress":{"for":"f","at":1,"fail":2,"succ":3},)"
       R"("complete":{"id":"i","succ":true,"msg":"m"},)"
       R"("rating":{"text":"t","class":"A"},)"
       R"("network":{"port":53,"ipv":6,"proto":"udp","id":4711},)"
       R"("whois":{"rir":"RIPE","nn":"NET","ip":"192.0.2.1"},)"
       R"("lookup":{"id":"7","dn":"x.","ok":true,"err":"old"},)"
       R"("dns":{"cid":"c","unts":9223372036854775807,"src":"s","dst":"d","port":53,"proto":"udp","ipv":4,)"
       R"("id":-9223372036854775808,"qr":true,"op":"QUERY","aa":true,"tc":true,"rd":true,"ra":true,"z":true,)"
       R"("ad":true,"cd":true,"do":true,"rc":"NOERROR","q":[{"n":"q.","t":"A","c":"IN"}],)"
       R"("ans":[{"n":"a.","t":"A","c":"IN","l":60,"rdata":"192.0.2.1"},null],)"
       R"("ns":[{"n":"","t":"","c":""}],"add":[{"n":"","t":"","c":"","l":-1}]},)"
       R"("ua":{"text":"ua"}})"},
  };
  return cases;
}

// Each encoding must equal its expected text exactly. EXPECT keeps going, so every mismatching
// case is reported.
TEST(MessagesEncode, EnvelopesComeOutByteForByte) {
  for (const auto& c : encodeCases()) {
    EXPECT_EQ(encode(c.msg), c.json) << c.name;
  }
}

// Texts are carried in the user-agent report: {"ua":{"text":...}}.
TEST(MessagesEncode, TextEscapes) {
  struct Case {
    std::string text;
    std::string written;  // between the quotes
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"<a&b>", R"(\u003ca\u0026b\u003e)"},
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"line\nbreak\ttab\x01", R"(line\nbreak\ttab\u0001)"},
      {"\x00\x1b\x1f\x0b"s, R"(\u0000\u001b\u001f\u000b)"},
      {"/ \x7f", "/ \x7f"},
      {"\u2027\u2028\u2029\u202a", "\u2027\\u2028\\u2029\u202a"},
      {"é€😀\uFFFD", "é€😀\uFFFD"},
      {"\xff", "\uFFFD"},
      {"a\xff\xfe"
       "b",
       "a\uFFFD\uFFFDb"},
      {"\xc3", "\uFFFD"},                                // cut short at the end
      {"\xe2\x82x", "\uFFFD\uFFFDx"},                    // cut short before another byte
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},          // U+10FFFF itself
      {"\x80<", "\uFFFD\\u003c"},
  };
  for (const auto& c : cases) {
    // The text is written inside the user-agent record, the envelope's only member.
    const std::string json = encode({.UserAgent = UserAgentMsg{.Text = c.text}});
    EXPECT_EQ(json, R"({"ua":{"text":")" + c.written + "\"}}") << "text: " << c.text;
    // Control characters never come out raw, so no line feed can split the piece.
    EXPECT_EQ(json.find('\n'), std::string::npos);
  }
}

TEST(MessagesEncode, IntegersInDecimal) {
  const std::vector<std::pair<int64_t, std::string>> cases = {{0, "0"},
                                                              {7, "7"},
                                                              {-7, "-7"},
                                                              {1000000, "1000000"},
                                                              {kMax, "9223372036854775807"},
                                                              {kMin, "-9223372036854775808"}};
  // Port is written as given at both ends of the int64 range; the network record's other members
  // appear with their zero values.
  for (const auto& [value, written] : cases) {
    EXPECT_EQ(encode({.Network = NetworkMsg{.Port = value}}),
              R"({"network":{"port":)" + written + R"(,"ipv":0,"proto":"","id":0}})");
  }
}

// ---------------------------------------------------------------------------
// Reading

// The reader takes keys and strings sixteen bytes at a time where the piece
// has that many left, and byte by byte near its end. Trailing white space
// changes nothing about a piece, so every case is also read with room after
// it, which sends it down the other path.
const std::string kRoom(40, ' ');

// The reader task decodes at steering depth and decodes in full only what it
// hands on, so every rule below must hold at both depths alike.
constexpr DecodeDepth kDepths[] = {DecodeDepth::full, DecodeDepth::steering};

const char* depthName(DecodeDepth depth) {
  return depth == DecodeDepth::full ? "full" : "steering";
}

// Decodes in full and records a non-fatal failure on error, returning whatever msg then holds so
// that the caller's checks still run.
ClientMsg decodeOk(std::string_view piece) {
  ClientMsg msg;
  const auto error = decode(piece, msg);
  EXPECT_FALSE(error) << "piece: " << piece << "\nerror: " << error.value_or("");
  return msg;
}

struct DecodeCase {
  const char* name;
  std::string piece;
  // The full-depth result; the steering expectation is derived from it with steeringPart.
  ClientMsg expected;
};

const std::vector<DecodeCase>& decodeCases() {
  // Repeated keys: a record merges into the earlier one, a later null removes it, and an object
  // after that starts afresh. A scalar takes the later value, but a null leaves it. A later list
  // sets the length: each null keeps the element at that position, and positions beyond the
  // earlier list start empty. In a list of optional records, null removes that element. null as
  // the whole piece, a record or a scalar counts as absent, and -0 reads as 0.
  static const std::vector<DecodeCase> cases = {
      // Top level.
      {"empty list record", R"({"list":{}})", {.List = ListMsg{}}},
      {"null record", R"({"list":null})", {}},
      {"empty object", "{}", {}},
      {"null piece", "null", {}},
      {"white space around", " \t\r\n{\"check\":{}} \r\n\t", {.Check = CheckMsg{}}},
      {"trailing carriage return", "{}\r", {}},
      {"white space inside", "{ \"check\" :\t{ \"all\"\n:\rtrue } }", {.Check = CheckMsg{.All = true}}},

      // Key matching.
      {"upper-case keys", R"({"LOOKUP":{"ID":"7","DN":"x"}})", {.Lookup = LookupMsg{.Id = "7", .Dn = "x"}}},
      {"upper-case hyphenated key", R"({"LIST-REGION":{}})", {.ListRegion = ListRegionMsg{}}},
      {"mixed-case hyphenated key", R"({"List-Region":{}})", {.ListRegion = ListRegionMsg{}}},
      {"underscore where a hyphen belongs", R"({"list_region":{}})", {}},
      {"hyphen where an underscore belongs",
       R"({"list-suite":{"suites":[{"no-region":true}]}})",
       {.ListSuite = ListSuiteMsg{.Suites = std::vector<Suite>{Suite{}}}}},
      {"upper-case underscored key",
       R"({"list-suite":{"suites":[{"NO_REGION":true}]}})",
       {.ListSuite = ListSuiteMsg{.Suites = std::vector<Suite>{Suite{.NoRegion = true}}}}},
      {"escaped key matched exactly",
       R"({"l\u0069st":{"\u0063hecks":["a"]}})",
       {.List = ListMsg{.Checks = std::vector<std::string>{"a"}}}},
      {"escaped upper-case key", R"({"\u004cIST":{}})", {.List = ListMsg{}}},
      {"Kelvin sign, escaped",
       R"({"list":{"chec\u212As":["a"]}})",
       {.List = ListMsg{.Checks = std::vector<std::string>{"a"}}}},
      {"Kelvin sign, raw",
       "{\"list\":{\"CHEC\xE2\x84\xAAS\":[\"a\"]}}",
       {.List = ListMsg{.Checks = std::vector<std::string>{"a"}}}},
      {"long s",
       R"({"li\u017Ft":{},"prepare":{"\u017Fuite":"s1"}})",
       {.List = ListMsg{}, .Prepare = PrepareMsg{.Suite = "s1"}}},
      {"dotted capital I matches nothing", R"({"l\u0130st":{}})", {}},
      {"dotless i matches nothing", R"({"l\u0131st":{}})", {}},
      {"key with a bad byte matches nothing", "{\"list\xff\":{}}", {}},
      {"a key with trailing space matches nothing", R"({"list ":{}})", {}},
      {"keys that shorten or extend declared ones match nothing",
       R"({"lookup":{"i":"1","idd":"2","id":"3","d":"4","dnx":"5","dn":"6","lookupx":{}}})",
       {.Lookup = LookupMsg{.Id = "3", .Dn = "6"}}},
      {"a declared key followed by an escape matches nothing",
       R"({"lookup":{"id\u0000":"1","id\"":"2","id\\":"3","dn\u0041":"4"}})",
       {.Lookup = LookupMsg{}}},
      {"keys out of declaration order",
       R"({"dns":{"ans":[{"rdata":"r","l":1,"n":"a"}],"z":true,"cid":"c","qr":true,"unts":5}})",
       {.Dns = DnsMsg{.CheckId = "c",
                      .UnixNano = 5,
                      .Qr = true,
                      .Z = true,
                      .Answers = records({RrMsg{.Name = "a", .Ttl = 1, .Rdata = "r"}})}}},
      {"long keys that differ from declared ones past their eighth byte match nothing",
       R"({"list-regi_n":{},"list-suite":{"suites":[{"descriptiom":"d","no_regiom":true}]}})",
       {.ListSuite = ListSuiteMsg{.Suites = std::vector<Suite>{Suite{}}}}},
      {"the longest declared keys",
       R"({"list-region":{"regions":["r"]},"list-suite":{"suites":[{"description":"d","no_region":true}]}})",
       {.ListRegion = ListRegionMsg{.Regions = std::vector<std::string>{"r"}},
        .ListSuite =
            ListSuiteMsg{.Suites = std::vector<Suite>{Suite{.Description = "d", .NoRegion = true}}}}},

      // Unknown keys.
      {"unknown keys of every kind",
       R"({"x":1,"y":[1,-2.5e+3,{"a":[true,false,null,"s\n\u00e9"]},[]],"z":{},"list":{"zz":{"q":[[]]},"info":true}})",
       {.List = ListMsg{.GetInfos = true}}},
      {"unknown value with a bad byte", "{\"x\":\"\xff\",\"check\":{}}", {.Check = CheckMsg{}}},
      {"unknown key inside a list element",
       R"({"dns":{"q":[{"n":"a","zz":[{}],"t":"A"}]}})",
       {.Dns = DnsMsg{.Questions = records({RrMsg{.Name = "a", .Rrtype = "A"}})}}},
      {"lookup with an unknown member",
       R"({"lookup":{"dn":"x","ID":"7","ttl":5},"progress":{"for":"y","at":1}})",
       {.Progress = ProgressMsg{.For = "y", .At = 1}, .Lookup = LookupMsg{.Id = "7", .Dn = "x"}}},

      // Integers.
      {"minus zero", R"({"prepare":{"total":-0}})", {.Prepare = PrepareMsg{}}},
      {"largest integer",
       R"({"prepare":{"total":9223372036854775807}})",
       {.Prepare = PrepareMsg{.Total = kMax}}},
      {"smallest integer",
       R"({"prepare":{"total":-9223372036854775808}})",
       {.Prepare = PrepareMsg{.Total = kMin}}},
      {"ordinary integers",
       R"({"network":{"port":53,"ipv":-6,"id":0}})",
       {.Network = NetworkMsg{.Port = 53, .IpVersion = -6}}},
      {"null scalars", R"({"prepare":{"done":null,"total":null,"err":null}})", {.Prepare = PrepareMsg{}}},

      // Repeated keys.
      {"repeated record merges",
       R"({"prepare":{"total":2},"prepare":{"done":true}})",
       {.Prepare = PrepareMsg{.Done = true, .Total = 2}}},
      {"later null removes a record", R"({"lookup":{"id":"7","dn":"x"},"lookup":null})", {}},
      {"later object after null starts afresh",
       R"({"lookup":{"id":"7"},"lookup":null,"lookup":{"dn":"x"}})",
       {.Lookup = LookupMsg{.Dn = "x"}}},
      {"repeated scalar takes the later value",
       R"({"lookup":{"id":"1","ok":true,"id":"2","ok":false}})",
       {.Lookup = LookupMsg{.Id = "2"}}},
      {"later null leaves scalars",
       R"({"lookup":{"id":"1","ok":true,"id":null,"ok":null}})",
       {.Lookup = LookupMsg{.Id = "1", .Success = true}}},
      {"repeated key in another case", R"({"lookup":{"id":"1","ID":"2"}})", {.Lookup = LookupMsg{.Id = "2"}}},
      {"later shorter list",
       R"({"list-region":{"regions":["a","b","c"],"regions":["x",null]}})",
       {.ListRegion = ListRegionMsg{.Regions = std::vector<std::string>{"x", "b"}}}},
      {"later longer list",
       R"({"list-region":{"online":["a"],"online":[null,"y"]}})",
       {.ListRegion = ListRegionMsg{.Online = std::vector<std::string>{"a", "y"}}}},
      {"positions beyond the earlier list start empty",
       R"({"list-region":{"regions":["a","b","c"],"regions":["x"],"regions":[null,null,null]}})",
       {.ListRegion = ListRegionMsg{.Regions = std::vector<std::string>{"x", "", ""}}}},
      {"later empty list",
       R"({"list":{"checks":["a"],"checks":[]}})",
       {.List = ListMsg{.Checks = std::vector<std::string>{}}}},
      {"later null removes a list", R"({"list":{"checks":["a"],"checks":null}})", {.List = ListMsg{}}},
      {"records in a list merge by position",
       R"({"list-suite":{"suites":[{"id":"1","name":"n"}],"suites":[{"id":"2"},{"name":"m"}]}})",
       {.ListSuite = ListSuiteMsg{.Suites = std::vector<Suite>{{.Id = "2", .Name = "n"}, {.Name = "m"}}}}},
      {"null in a list of records leaves the element",
       R"({"list":{"infos":[null,{"name":"a"}],"infos":[{"cat":"c"},null]}})",
       {.List = ListMsg{.CheckInfos = std::vector<CheckInfoMsg>{{.Category = "c"}, {.Name = "a"}}}}},
      {"null in a list of optional records removes the element",
       R"({"dns":{"q":[{"n":"a"},{"n":"b"}],"q":[null,{"t":"A"}]}})",
       {.Dns = DnsMsg{.Questions = records({std::nullopt, RrMsg{.Name = "b", .Rrtype = "A"}})}}},
      {"null as the only record",
       R"({"dns":{"q":[null]}})",
       {.Dns = DnsMsg{.Questions = records({std::nullopt})}}},
      {"suite checks null, empty and set",
       R"({"list-suite":{"suites":[{"checks":null},{"checks":[]},{"checks":["a",null]}]}})",
       {.ListSuite =
            ListSuiteMsg{.Suites = std::vector<Suite>{{},
                                                      {.Checks = std::vector<std::string>{}},
                                                      {.Checks = std::vector<std::string>{"a", ""}}}}}},

      // Strings.
      {"short escapes",
       R"({"ua":{"text":"\"\\\/\b\f\n\r\t"}})",
       {.UserAgent = UserAgentMsg{.Text = "\"\\/\b\f\n\r\t"}}},
      {"unicode escapes, either case",
       R"({"ua":{"text":"\u0041\u00e9\u00E9\u20AC\u0000"}})",
       {.UserAgent = UserAgentMsg{.Text = "Aéé€\0"s}}},
      {"surrogate pair", R"({"ua":{"text":"\ud83d\ude00"}})", {.UserAgent = UserAgentMsg{.Text = "😀"}}},
      {"lone high surrogate", R"({"ua":{"text":"\ud800"}})", {.UserAgent = UserAgentMsg{.Text = "\uFFFD"}}},
      {"lone low surrogate",
       R"({"ua":{"text":"a\udc00b"}})",
       {.UserAgent = UserAgentMsg{.Text = "a\uFFFDb"}}},
      {"high surrogate before a letter",
       R"({"ua":{"text":"\ud800\u0041"}})",
       {.UserAgent = UserAgentMsg{.Text = "\uFFFDA"}}},
      {"two high surrogates, then a low one",
       R"({"ua":{"text":"\ud800\ud83d\ude00"}})",
       {.UserAgent = UserAgentMsg{.Text = "\uFFFD😀"}}},
      {"reversed pair",
       R"({"ua":{"text":"\ude00\ud83d"}})",
       {.UserAgent = UserAgentMsg{.Text = "\uFFFD\uFFFD"}}},
      {"raw bad byte",
       "{\"ua\":{\"text\":\"a\xff"
       "b\"}}",
       {.UserAgent = UserAgentMsg{.Text = "a\uFFFDb"}}},
      {"raw sequence cut short",
       "{\"ua\":{\"text\":\"\xe2\x82\"}}",
       {.UserAgent = UserAgentMsg{.Text = "\uFFFD\uFFFD"}}},
      {"raw overlong form",
       "{\"ua\":{\"text\":\"\xc0\xaf\"}}",
       {.UserAgent = UserAgentMsg{.Text = "\uFFFD\uFFFD"}}},
      {"raw encoded surrogate",
       "{\"ua\":{\"text\":\"\xed\xa0\x80\"}}",
       {.UserAgent = UserAgentMsg{.Text = "\uFFFD\uFFFD\uFFFD"}}},
      {"raw well-formed text and delete",
       "{\"ua\":{\"text\":\"é€😀\x7f\"}}",
       {.UserAgent = UserAgentMsg{.Text = "é€😀\x7f"}}},
      {"HTML escapes",
       R"({"ua":{"text":"\u003ca\u0026b\u003e"}})",
       {.UserAgent = UserAgentMsg{.Text = "<a&b>"}}},

      // A whole server report.
      {"dns report",
       R"({"dns":{"cid":"c1","unts":1700000000123456789,"src":"192.0.2.1","dst":"192.0.2.53","port":53,)"
       R"("proto":"udp","ipv":4,"id":4711,"qr":true,"op":"QUERY","rd":true,"ra":true,"rc":"NOERROR",)"
       R"("q":[{"n":"x.example.","t":"A","c":"IN"}],"ans":[{"n":"x.example.","t":"A","c":"IN","l":300,)"
       R"("rdata":"192.0.2.7"}],"ns":[],"add":null}})",
       {.Dns = DnsMsg{.CheckId = "c1",
                      .UnixNano = 1700000000123456789,
                      .Source = "192.0.2.1",
                      .Destination = "192.0.2.53",
                      .Port = 53,
                      .Protocol = "udp",
                      .IpVersion = 4,
                      .DnsId = 4711,
                      .Qr = true,
                      .Opcode = "QUERY",
                      .Rd = true,
                      .Ra = true,
                      .Rcode = "NOERROR",
                      .Questions = records({RrMsg{.Name = "x.example.", .Rrtype = "A", .Class = "IN"}}),
                      .Answers = records({RrMsg{.Name = "x.example.",
                                                .Rrtype = "A",
                                                .Class = "IN",
                                                .Ttl = 300,
                                                .Rdata = "192.0.2.7"}}),
                      .Authorities = records({})}}},
      {"several reports in one envelope",
       R"({"rating":{"text":"good","class":"A"},"whois":{"rir":"R","nn":"N","ip":"I"},"ua":{"text":"u"},)"
       R"("complete":{"id":"c","succ":true,"msg":"m"},"check":{"all":false}})",
       {.Check = CheckMsg{},
        .Complete = CompleteMsg{.Id = "c", .Success = true, .Message = "m"},
        .Rating = RatingMsg{.Text = "good", .Class = "A"},
        .Whois = WhoisMsg{.Rir = "R", .Netname = "N", .Ip = "I"},
        .UserAgent = UserAgentMsg{.Text = "u"}}},
  };
  return cases;
}

TEST(MessagesDecode, PiecesGiveTheirEnvelopes) {
  // Each case is decoded four ways: as given and with kRoom after it, each at full and at steering
  // depth.
  for (const auto& c : decodeCases()) {
    for (const std::string& piece : {c.piece, c.piece + kRoom}) {
      for (const DecodeDepth depth : kDepths) {
        ClientMsg got;
        const auto error = decode(piece, got, depth);
        if (error) {
          // got holds nothing worth comparing after an error, so the comparison is skipped.
          ADD_FAILURE() << c.name << " at " << depthName(depth) << " depth: " << *error;
          continue;
        }
        // Steering must give the preparation report whole and every other record only as an empty
        // placeholder.
        const ClientMsg& expected = depth == DecodeDepth::full ? c.expected : steeringPart(c.expected);
        EXPECT_EQ(got, expected) << c.name << " at " << depthName(depth) << " depth"
                                 << (piece.size() > c.piece.size() ? ", with room after it" : "");
      }
    }
  }
}

// What the reader task gets at steering depth, spelled out: the preparation
// report whole, the other records present or absent as the piece has them,
// repeated keys and null included, and nothing built inside them.
TEST(MessagesDecode, SteeringBuildsOnlyThePreparationReport) {
  struct Case {
    const char* name;
    std::string piece;
    ClientMsg expected;
  };
  // At steering depth, a record other than prepare is present or absent exactly as in the piece
  // but stays empty, so check's all:true and the catalogue lists are not built. In the merged
  // preparation report, the later empty err replaces the earlier "x".
  const std::vector<Case> cases = {
      {"every report at once",
       R"({"prepare":{"done":true,"total":3,"err":"e","id":"i","checks":["a"]},"progress":{"for":"f","at":1},)"
       R"("complete":{"id":"c","succ":true},"rating":{"text":"t","class":"A"},"network":{"port":53},)"
       R"("whois":{"rir":"r"},"lookup":{"id":"7","dn":"x"},"ua":{"text":"u"},"check":{"all":true},)"
       R"("dns":{"cid":"c","q":[{"n":"a"},null],"ans":[]}})",
       {.Check = CheckMsg{},
        .Prepare =
            PrepareMsg{
                .Done = true, .Total = 3, .Err = "e", .Id = "i", .Checks = std::vector<std::string>{"a"}},
        .Progress = ProgressMsg{},
        .Complete = CompleteMsg{},
        .Rating = RatingMsg{},
        .Network = NetworkMsg{},
        .Whois = WhoisMsg{},
        .Lookup = LookupMsg{},
        .Dns = DnsMsg{},
        .UserAgent = UserAgentMsg{}}},
      {"catalogue answers",
       R"({"list-region":{"regions":["r"]},"list-suite":{"suites":[{"id":"s"}]},"list":{"checks":["c"]}})",
       {.ListRegion = ListRegionMsg{}, .ListSuite = ListSuiteMsg{}, .List = ListMsg{}}},
      {"a later null removes a report",
       R"({"dns":{"cid":"c"},"rating":{},"dns":null})",
       {.Rating = RatingMsg{}}},
      {"a later object brings it back", R"({"list":null,"list":{"checks":["a"]}})", {.List = ListMsg{}}},
      {"repeated preparation reports merge",
       R"({"prepare":{"total":2,"err":"x"},"prepare":{"done":true,"err":""}})",
       {.Prepare = PrepareMsg{.Done = true, .Total = 2}}},
      {"case-folded keys",
       R"({"LOOKUP":{"ID":"7"},"Prepare":{"TOTAL":4}})",
       {.Prepare = PrepareMsg{.Total = 4}, .Lookup = LookupMsg{}}},
  };
  // Steering depth only; the expectations are written out here rather than derived from
  // steeringPart.
  for (const auto& c : cases) {
    ClientMsg got;
    const auto error = decode(c.piece, got, DecodeDepth::steering);
    ASSERT_FALSE(error) << c.name << ": " << *error;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(MessagesDecode, BadPiecesFail) {
  struct Case {
    const char* name;
    std::string piece;
  };
  // A piece must be exactly one object or null, with only space, tab, carriage return or line feed
  // around it. Numbers are checked even under unknown keys, skipped values must still be valid
  // JSON, and a wrong kind deep inside a report fails even at steering depth, which builds none of
  // that report. Integers must be plain decimals within int64; the 2^64 cases must fail even
  // though 64-bit wrap-around would turn them into 0 and 1.
  const std::vector<Case> cases = {
      // Not one value.
      {"empty piece", ""},
      {"spaces only", "   "},
      {"line feed only", "\n"},
      {"text after the value", "{} x"},
      {"second value", "{}{}"},
      {"stray closer", "{}}"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"form feed is not white space", "\f{}"},
      {"NUL after the value", "{}\0"s},
      {"unterminated object", R"({"list":{})"},
      {"unterminated string", R"({"list)"},

      // Not an object.
      {"array", "[]"},
      {"text", R"("x")"},
      {"number", "5"},
      {"flag", "true"},
      {"bare word", "nul"},
      {"null with a tail", "nullx"},

      // Object syntax.
      {"trailing comma", R"({"list":{},})"},
      {"leading comma", R"({,"list":{}})"},
      {"missing colon", R"({"list" {}})"},
      {"missing value", R"({"list":})"},
      {"unquoted key", R"({list:{}})"},
      {"single quotes", R"({'list':{}})"},
      {"number as key", R"({1:{}})"},
      {"missing comma", R"({"list":{} "check":{}})"},

      // Wrong kinds for members.
      {"integer in quotes", R"({"prepare":{"total":"3"}})"},
      {"integer with fraction", R"({"prepare":{"total":3.0}})"},
      {"integer with exponent", R"({"prepare":{"total":1e1}})"},
      {"integer with negative exponent", R"({"prepare":{"total":1E-0}})"},
      {"integer above the range", R"({"prepare":{"total":9223372036854775808}})"},
      {"integer below the range", R"({"prepare":{"total":-9223372036854775809}})"},
      {"integer far above the range", R"({"prepare":{"total":100000000000000000000}})"},
      {"nineteen nines", R"({"prepare":{"total":9999999999999999999}})"},
      {"2^64, which wraps to 0 in 64 bits", R"({"prepare":{"total":18446744073709551616}})"},
      {"2^64+1, which wraps to 1 in 64 bits", R"({"prepare":{"total":-18446744073709551617}})"},
      {"flag as number", R"({"prepare":{"done":1}})"},
      {"flag in quotes", R"({"prepare":{"done":"true"}})"},
      {"number for a text", R"({"lookup":{"id":7}})"},
      {"flag for a text", R"({"lookup":{"id":true}})"},
      {"text for a list", R"({"list":{"checks":"a"}})"},
      {"object for a list", R"({"list":{"checks":{}}})"},
      {"number in a list of texts", R"({"list":{"checks":["a",1]}})"},
      {"array for a record", R"({"list":[]})"},
      {"text for a record", R"({"list":"x"})"},
      {"text in a list of records", R"({"list-suite":{"suites":["x"]}})"},
      {"array in a list of optional records", R"({"dns":{"q":[[]]}})"},
      {"wrong kind after a good member", R"({"check":{"all":true},"lookup":{"ok":"yes"}})"},
      {"wrong kind in a repeated key", R"({"lookup":{"id":"1"},"lookup":{"id":2}})"},

      // Wrong kinds deep inside reports that the reader task never looks into.
      {"integer in quotes in a record of a list", R"({"dns":{"ans":[{"n":"a","l":"5"}]}})"},
      {"number for a text in a record of a list", R"({"dns":{"q":[null,{"t":1}]}})"},
      {"object for a list of records", R"({"dns":{"q":{}}})"},
      {"integer with fraction in a report", R"({"dns":{"unts":1.5}})"},
      {"integer with exponent in a report", R"({"progress":{"for":"f","at":1e3}})"},
      {"integer above the range in a report", R"({"network":{"port":9223372036854775808}})"},
      {"flag in quotes in a report", R"({"complete":{"id":"c","succ":"true"}})"},
      {"number for the rating's text", R"({"rating":{"text":5}})"},
      {"array for a text", R"({"whois":{"ip":["1"]}})"},
      {"object for a text", R"({"ua":{"text":{}}})"},
      {"number for the run request's flag", R"({"check":{"all":0}})"},
      {"flag in a list of regions", R"({"list-region":{"regions":["a",true]}})"},
      {"number in a suite's checks", R"({"list-suite":{"suites":[{"checks":[1]}]}})"},
      {"text for a suite's flag", R"({"list-suite":{"suites":[{"no_region":"yes"}]}})"},
      {"fraction in a check description", R"({"list":{"infos":[{"score":2.5}]}})"},
      {"bad escape in a record of a list", R"({"dns":{"ans":[{"rdata":"\x"}]}})"},
      {"raw control character in a record of a list", "{\"dns\":{\"q\":[{\"n\":\"a\x02\"}]}}"},
      {"short escape in a lookup", R"({"lookup":{"dn":"a\u12"}})"},
      {"report cut short", R"({"dns":{"q":[{"n":"a"}]})"},
      {"text after a report", R"({"progress":{"at":1}} x)"},

      // Numbers, also where no member takes them.
      {"leading zero", R"({"x":01})"},
      {"leading zero in a member", R"({"prepare":{"total":01}})"},
      {"plus sign", R"({"x":+1})"},
      {"lone minus", R"({"x":-})"},
      {"lone minus in a member", R"({"prepare":{"total":-}})"},
      {"bare fraction", R"({"x":.5})"},
      {"empty fraction", R"({"x":1.})"},
      {"empty exponent", R"({"x":1e})"},
      {"hex", R"({"x":0x10})"},
      {"NaN", R"({"x":NaN})"},
      {"Infinity", R"({"x":-Infinity})"},

      // Skipped values are still checked.
      {"trailing comma in skipped array", R"({"x":[1,]})"},
      {"trailing comma in skipped object", R"({"x":{"a":1,}})"},
      {"key without value in skipped object", R"({"x":{"a"}})"},
      {"mismatched closers", R"({"x":[1}})"},
      {"unterminated skipped array", R"({"x":[[1]})"},
      {"bad literal", R"({"x":tru})"},
      {"capitalised literal", R"({"x":True})"},
      {"bad escape in skipped text", R"({"x":"\q"})"},
      {"short unicode escape in skipped text", R"({"x":"\u00"})"},
      {"control character in skipped text", "{\"x\":\"a\x01\"}"},
      {"control character in skipped key", "{\"x\x01\":1}"},

      // Strings.
      {"raw control character", "{\"ua\":{\"text\":\"a\x01\"}}"},
      {"raw line feed", "{\"ua\":{\"text\":\"a\nb\"}}"},
      {"raw tab", "{\"ua\":{\"text\":\"a\tb\"}}"},
      {"raw NUL", "{\"ua\":{\"text\":\"a\0b\"}}"s},
      {"bad escape", R"({"ua":{"text":"\x41"}})"},
      {"escaped apostrophe", R"({"ua":{"text":"\'"}})"},
      {"bad hex in unicode escape", R"({"ua":{"text":"\u12g4"}})"},
      {"short unicode escape", R"({"ua":{"text":"\u12"}})"},
      {"bad escape after a high surrogate", R"({"ua":{"text":"\ud800\u12"}})"},
      {"backslash at the end", "{\"ua\":{\"text\":\"\\"},
      {"control character in a key", "{\"li\x1fst\":{}}"},
  };
  for (const auto& c : cases) {
    // Bad pieces are tried the same four ways as good ones, so trailing white space can neither
    // rescue a piece nor hide a fault near its end.
    for (const std::string& piece : {c.piece, c.piece + kRoom}) {
      for (const DecodeDepth depth : kDepths) {
        ClientMsg msg;
        const auto error = decode(piece, msg, depth);
        EXPECT_TRUE(error) << c.name << " decoded at " << depthName(depth) << " depth: " << piece;
        // An error must be present and carry some text; value_or keeps this second check from
        // reading an empty optional.
        EXPECT_FALSE(error.value_or("").empty()) << c.name;
      }
    }
  }
}

// A byte that needs a look, at every position of texts a little shorter and
// longer than the sixteen bytes the reader scans at once, and with the piece
// ending right after the text or well after it.
TEST(MessagesDecode, SpecialBytesAnywhereInAText) {
  struct Special {
    const char* name;
    std::string raw;      // as it stands in the piece
    std::string decoded;  // empty when the piece must fail
  };
  // A bad byte reads as U+FFFD and DEL passes raw, while a raw 0x1f must fail.
  const std::vector<Special> specials = {
      {"escape", R"(\n)", "\n"},
      {"escaped quote", R"(\")", "\""},
      {"unicode escape", R"(\u00e9)", "\u00e9"},
      {"two-byte character", "\u00e9", "\u00e9"},
      {"four-byte character", "\U0001F600", "\U0001F600"},
      {"bad byte", "\xff", "\uFFFD"},
      {"delete", "\x7f", "\x7f"},
      {"control character", "\x1f", ""},
  };
  for (const auto& special : specials) {
    // Filler of 0 to 40 bytes with the special at each of the length + 1 positions gives 861 texts
    // per special. Each is decoded with and without kRoom at both depths, so 3444 decodes per
    // special.
    for (size_t length = 0; length <= 40; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        const std::string json = R"({"ua":{"text":")" + before + special.raw + after + R"("}})";
        for (const std::string& piece : {json, json + kRoom}) {
          for (const DecodeDepth depth : kDepths) {
            ClientMsg got;
            const auto error = decode(piece, got, depth);
            // An empty expectation means the piece must fail at both depths.
            if (special.decoded.empty()) {
              EXPECT_TRUE(error) << special.name << " decoded at " << depthName(depth) << " depth: " << piece;
              continue;
            }
            // A piece that should decode but failed is reported with its full text.
            if (error) {
              ADD_FAILURE() << special.name << " at " << depthName(depth) << " depth: " << *error << " in "
                            << piece;
              continue;
            }
            // The text expected at full depth; steering keeps only an empty user-agent record.
            const ClientMsg full{.UserAgent = UserAgentMsg{.Text = before + special.decoded + after}};
            EXPECT_EQ(got, depth == DecodeDepth::full ? full : steeringPart(full))
                << special.name << " at " << depthName(depth) << " depth in " << piece;
          }
        }
      }
    }
  }
}

// The error text is logged, so it should say something and where.
TEST(MessagesDecode, ErrorTextNamesTheOffset) {
  ClientMsg msg;
  const auto error = decode(R"({"prepare":{"total":"3"}})", msg);
  ASSERT_TRUE(error);
  // Offset 20 is the zero-based index of the opening quote of "3", the first byte of the value
  // whose kind is wrong.
  EXPECT_NE(error->find("offset 20"), std::string::npos) << *error;
}

TEST(MessagesDecode, DecodingResetsTheEnvelope) {
  // Members set beforehand must not survive: decode starts from an empty envelope.
  ClientMsg msg{.List = ListMsg{}, .Lookup = LookupMsg{.Id = "old"}};
  ASSERT_FALSE(decode(R"({"check":{}})", msg));
  EXPECT_EQ(msg, ClientMsg{.Check = CheckMsg{}});
}

// Arrays and objects nested `open` deep at their deepest, the envelope's own
// object counted, built around a prefix that opens `outer` levels itself.
std::string nested(std::string_view prefix, int outer, std::string_view suffix, int open, bool objects) {
  std::string piece(prefix);
  // The levels still to open inside the prefix; open must be at least outer. For prefix {"x": with
  // outer 1, open 3 and suffix }, arrays give {"x":[[1]]} and objects give {"x":{"a":{"a":1}}}.
  const int inner = open - outer;
  for (int i = 0; i < inner; ++i) piece += objects ? R"({"a":)" : "[";
  piece += "1";
  for (int i = 0; i < inner; ++i) piece += objects ? "}" : "]";
  piece += suffix;
  return piece;
}

TEST(MessagesDecode, NestingLimit) {
  struct Case {
    const char* name;
    std::string_view prefix;
    int outer;  // levels the prefix opens, the envelope's object included
    std::string_view suffix;
  };
  // outer counts what the prefix leaves open: 4 for the dns case (envelope, dns record, q array
  // and its element).
  const std::vector<Case> cases = {
      {"unknown key of the envelope", R"({"x":)", 1, "}"},
      {"after a known member", R"({"check":{},"x":)", 1, "}"},
      {"unknown key inside a record in a list", R"({"dns":{"q":[{"zz":)", 4, "}]}}"},
      {"unknown key of a suite", R"({"list-suite":{"suites":[{"zz":)", 4, "}]}}"},
  };
  for (const auto& c : cases) {
    for (const bool objects : {false, true}) {
      for (const DecodeDepth depth : kDepths) {
        const auto where = std::string(c.name) + (objects ? ", objects, " : ", arrays, ") + depthName(depth);
        ClientMsg msg;
        // 10000 levels open at once must decode and one more must fail, for arrays and objects, at
        // both depths and wherever the deep value sits.
        const auto atLimit = nested(c.prefix, c.outer, c.suffix, 10000, objects);
        EXPECT_FALSE(decode(atLimit, msg, depth)) << where;
        const auto beyond = nested(c.prefix, c.outer, c.suffix, 10001, objects);
        EXPECT_TRUE(decode(beyond, msg, depth)) << where;
      }
    }
  }
}

// The limit counts what is open at once, not how many containers there are.
TEST(MessagesDecode, ManyShallowContainersPass) {
  // Twenty thousand [{}] siblings in one array make more than 40,000 containers, yet never more
  // than four are open at once: the envelope, x, an inner array and its object.
  std::string piece = R"({"x":[)";
  for (int i = 0; i < 20000; ++i) piece += i ? ",[{}]" : "[{}]";
  piece += "]}";
  ClientMsg msg;
  EXPECT_FALSE(decode(piece, msg));
}

// ---------------------------------------------------------------------------
// A received envelope answered as a lookup reply: a fresh encoding of what was
// decoded.

TEST(MessagesLookupReply, ReencodesWhatWasDecoded) {
  struct Case {
    std::string received;
    bool success;
    std::string error;
    std::string reply;
  };
  // Re-encoding writes what was decoded in the writer's own spelling. The upper-case ID is read
  // and the unknown ttl is lost. progress gains its always-written zero members and comes before
  // lookup. The null question stays null. \/ becomes a plain slash, while < and U+2028 go back to
  // escapes.
  const std::vector<Case> cases = {
      {R"({"lookup":{"id":"7","dn":"x"}})", true, "", R"({"lookup":{"id":"7","dn":"x","ok":true}})"},
      {R"({"lookup":{"id":"7","dn":"x"}})", false, "no answer records",
       R"({"lookup":{"id":"7","dn":"x","ok":false,"err":"no answer records"}})"},
      {R"({"lookup":{"dn":"x","ID":"7","ttl":5},"progress":{"for":"y","at":1}})", true, "",
       R"({"progress":{"for":"y","at":1,"fail":0,"succ":0},"lookup":{"id":"7","dn":"x","ok":true}})"},
      {R"({"lookup":{"id":"7","dn":"x"},"dns":{"q":[null]}})", true, "",
       R"({"lookup":{"id":"7","dn":"x","ok":true},)"
       R"("dns":{"cid":"","unts":0,"src":"","dst":"","port":0,"proto":"","ipv":0,"id":0,"q":[null]}})"},
      // A success leaves the error text as it came.
      {R"({"lookup":{"id":"7","dn":"x","err":"from server"}})", true, "from server",
       R"({"lookup":{"id":"7","dn":"x","ok":true,"err":"from server"}})"},
      {R"({"lookup":{"id":"\u003c\/\u2028","dn":"x"}})", true, "",
       R"({"lookup":{"id":"\u003c/\u2028","dn":"x","ok":true}})"},
  };
  for (const auto& c : cases) {
    ClientMsg msg = decodeOk(c.received);
    ASSERT_TRUE(msg.Lookup) << c.received;
    msg.Lookup->Success = c.success;
    // The error text is set only on failure; on success the received text stays.
    if (!c.success) msg.Lookup->Error = c.error;
    EXPECT_EQ(encode(msg), c.reply) << c.received;
  }
}

// ---------------------------------------------------------------------------
// Framing

TEST(MessagesFraming, SplitPieces) {
  struct Case {
    std::string message;
    std::vector<std::string> pieces;
  };
  // Pieces are split at each line feed only, so n line feeds give n + 1 pieces, empty ones
  // included, and an empty message gives one empty piece. A carriage return stays with its piece,
  // and NUL does not split.
  const std::vector<Case> cases = {
      {"", {""}},
      {"{}", {"{}"}},
      {"{}\n{}", {"{}", "{}"}},
      {"{}\n", {"{}", ""}},
      {"\n", {"", ""}},
      {"\n\n", {"", "", ""}},
      {"\na\n\nb", {"", "a", "", "b"}},
      {"{}\r\n{}", {"{}\r", "{}"}},
      {"a\0b\nc"s, {"a\0b"s, "c"}},
  };
  for (const auto& c : cases) {
    const auto pieces = splitPieces(c.message);
    // The pieces are copied into strings so they compare with the expected vector.
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces) << c.message;
  }
}

TEST(MessagesFraming, TwoEnvelopesInOneMessage) {
  // The trailing line feed leaves an empty third piece.
  const auto pieces = splitPieces("{\"check\":{}}\n{\"list\":{}}\n");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(decodeOk(pieces[0]), ClientMsg{.Check = CheckMsg{}});
  EXPECT_EQ(decodeOk(pieces[1]), ClientMsg{.List = ListMsg{}});
  ClientMsg last;
  EXPECT_TRUE(decode(pieces[2], last));  // the empty last piece never decodes
}

}  // namespace
