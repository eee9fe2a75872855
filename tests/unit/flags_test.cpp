/*
 * Checks the client's command-line parser against a table of argument vectors. Each row gives the
 * expected outcome kind, the exact fault message, and the edits that turn default options into the
 * expected record. A parameterized test runs each row through parseArgs on a fresh Options and
 * compares every field with expectSameOptions. Further tests cover the accepted boolean texts, the
 * integer grammar with its range and syntax faults, and port completion. Others cover the
 * process-wide defaults after parseCommandLine, the exact usage listing, and the quoting used
 * inside messages.
 */
#include "client/support/flags.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "build_config.hpp"

namespace {

using rescheck::Options;
using rescheck::ParseOutcome;
using Kind = ParseOutcome::Kind;

// Compares the fields one by one with EXPECT rather than ASSERT, so every differing field is
// reported in one run. A field added to Options that is not listed here goes unchecked by every
// test that uses this helper.
void expectSameOptions(const Options& got, const Options& want) {
  EXPECT_EQ(got.addr, want.addr);
  EXPECT_EQ(got.done, want.done);
  EXPECT_EQ(got.res, want.res);
  EXPECT_EQ(got.checks, want.checks);
  EXPECT_EQ(got.listChecks, want.listChecks);
  EXPECT_EQ(got.listCheckInfos, want.listCheckInfos);
  EXPECT_EQ(got.noSsl, want.noSsl);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.resTimeout, want.resTimeout);
  EXPECT_EQ(got.dumpDns, want.dumpDns);
  EXPECT_EQ(got.listRegions, want.listRegions);
  EXPECT_EQ(got.region, want.region);
  EXPECT_EQ(got.listSuites, want.listSuites);
  EXPECT_EQ(got.suite, want.suite);
  EXPECT_EQ(got.tlsSkipVerify, want.tlsSkipVerify);
}

// One command line: the outcome it must give and, when it parses, how the
// options must differ from their defaults.
struct ParseCase {
  std::string label;
  std::vector<std::string> args;
  // The outcome the case must give. Help and fault cases leave changes null, so their options are
  // never compared.
  Kind kind;
  std::string message;                    // exact fault message
  std::function<void(Options&)> changes;  // applied to the defaults to form the expected record
};

// Builds an ok case. Its message must come back empty, and the expected record is formed from the
// defaults with changes applied.
ParseCase ok(std::string label, std::vector<std::string> args, std::function<void(Options&)> changes) {
  return {std::move(label), std::move(args), Kind::ok, "", std::move(changes)};
}
// Builds a fault case. The message text is compared exactly, and the options are not checked
// because changes is null.
ParseCase fault(std::string label, std::vector<std::string> args, std::string message) {
  return {std::move(label), std::move(args), Kind::fault, std::move(message), nullptr};
}
// Builds a help case. It expects an empty message and does not compare the options.
ParseCase help(std::string label, std::vector<std::string> args) {
  return {std::move(label), std::move(args), Kind::help, "", nullptr};
}
// Used for cases whose expected record is exactly the defaults. Passing it rather than nullptr
// still makes the test compare every field.
const auto unchanged = [](Options&) {};

// The offending argument is appended whole, e.g. kBadSyntax + "---x" for the argument "---x".
const std::string kBadSyntax = "bad flag syntax: ";
// Only the name is appended, after one dash however many were written: "--bogus=1" gives
// kUndefined + "bogus".
const std::string kUndefined = "flag provided but not defined: -";

// Labels become the suffixes of the generated test names, so each must be unique and made only of
// letters, digits and underscores.
std::vector<ParseCase> parseCases() {
  return {
      ok("NoArguments", {}, unchanged),
      ok("EveryOptionOnce",
         {"-addr=a", "-done", "-res", "1.2.3.4:53", "-checks=x,y", "-list-checks", "-list-check-infos",
          "-no-ssl", "-port=1", "-res-timeout=7", "-dump-dns", "-list-regions", "-region=r", "-list-suites",
          "-suite=s", "-tls-skip-verify"},
         [](Options& o) {
           // The edits mirror the argument list one for one, so any option the parser fails to
           // store shows up as a field mismatch.
           o.addr = "a";
           // Every boolean option appears in its bare form, which sets it to true.
           o.done = o.listChecks = o.listCheckInfos = o.noSsl = o.dumpDns = o.listRegions = o.listSuites =
               o.tlsSkipVerify = true;
           // -res is the one option given its value as the next argument, not after =.
           o.res = "1.2.3.4:53";
           o.checks = "x,y";
           // port is kept as text, so the expected value is the string "1", not a number.
           o.port = "1";
           // resTimeout is the only integer field, read here from the text "7".
           o.resTimeout = 7;
           o.region = "r";
           o.suite = "s";
         }),
      ok("NoSslWithPort", {"-no-ssl", "-port=8080"},
         [](Options& o) {
           o.noSsl = true;
           o.port = "8080";
         }),
      ok("EmptyPortWithEquals", {"-port="}, unchanged),
      ok("TwoDashesWithEquals", {"--addr=x"}, [](Options& o) { o.addr = "x"; }),
      ok("OneDashWithEquals", {"-addr=x"}, [](Options& o) { o.addr = "x"; }),
      ok("ValueAsNextArgument", {"-addr", "x"}, [](Options& o) { o.addr = "x"; }),
      ok("TwoDashesValueAsNextArgument", {"--addr", "x"}, [](Options& o) { o.addr = "x"; }),
      ok("EmptyNextArgumentIsAValue", {"-addr", ""}, [](Options& o) { o.addr = ""; }),
      ok("ValueKeepsFurtherEquals", {"-res=a=b="}, [](Options& o) { o.res = "a=b="; }),
      ok("BooleanNeverTakesNextArgument", {"-done", "false", "-port=1", "-no-ssl"},
         [](Options& o) { o.done = true; }),
      ok("BooleanFalseWithEquals", {"-done=false"}, unchanged),
      ok("NextArgumentTakenEvenWithDash", {"-port", "-done"}, [](Options& o) { o.port = "-done"; }),
      ok("NextArgumentTakenEvenIfHelp", {"-suite", "-h"}, [](Options& o) { o.suite = "-h"; }),
      ok("LastTextWins", {"-suite=a", "-suite=b"}, [](Options& o) { o.suite = "b"; }),
      ok("LastBooleanWins", {"-done", "-done=false"}, unchanged),
      ok("LastIntegerWins", {"-res-timeout=1", "--res-timeout", "2"}, [](Options& o) { o.resTimeout = 2; }),
      ok("ChecksStoredUnchanged", {"-checks=a,,b"}, [](Options& o) { o.checks = "a,,b"; }),
      ok("TextStoredByteForByte", {"-region", " \xff\n"}, [](Options& o) { o.region = " \xff\n"; }),
      ok("LoneDashEndsOptions", {"-", "-done"}, unchanged),
      ok("DoubleDashEndsOptions", {"-done", "--", "-no-ssl", "-bogus"}, [](Options& o) { o.done = true; }),
      ok("EmptyArgumentEndsOptions", {"", "-done"}, unchanged),
      ok("NonOptionBeforeHelpEndsOptions", {"extra", "-h"}, unchanged),
      ok("NothingAfterNonOptionIsRead", {"-no-ssl", "x", "-bogus", "-port"},
         [](Options& o) { o.noSsl = true; }),

      fault("BooleanYes", {"-done=yes"}, "invalid boolean value \"yes\" for -done: parse error"),
      fault("BooleanEmpty", {"-done="}, "invalid boolean value \"\" for -done: parse error"),
      fault("BooleanOn", {"--no-ssl=on"}, "invalid boolean value \"on\" for -no-ssl: parse error"),
      fault("BooleanOff", {"-dump-dns=off"}, "invalid boolean value \"off\" for -dump-dns: parse error"),
      fault("BooleanNo", {"-done=no"}, "invalid boolean value \"no\" for -done: parse error"),
      fault("BooleanMixedCase", {"-done=tRUE"}, "invalid boolean value \"tRUE\" for -done: parse error"),
      fault("BooleanValueQuoted", {"-done=\t\"x"},
            "invalid boolean value \"\\t\\\"x\" for -done: parse error"),
      fault("TextOptionLast", {"-port"}, "flag needs an argument: -port"),
      fault("TextOptionLastTwoDashes", {"-done", "--res"}, "flag needs an argument: -res"),
      fault("IntegerOptionLast", {"-res-timeout"}, "flag needs an argument: -res-timeout"),
      fault("UnknownWithValue", {"--bogus=1"}, kUndefined + "bogus"),
      fault("NamesAreCaseSensitive", {"-Done"}, kUndefined + "Done"),
      fault("NoAbbreviations", {"-list"}, kUndefined + "list"),
      fault("HelpIsCaseSensitive", {"-HELP"}, kUndefined + "HELP"),
      fault("ThreeDashes", {"---x"}, kBadSyntax + "---x"),
      fault("ThreeDashesAlone", {"---"}, kBadSyntax + "---"),
      fault("EqualsAfterOneDash", {"-=x"}, kBadSyntax + "-=x"),
      fault("EqualsAfterTwoDashes", {"--=x"}, kBadSyntax + "--=x"),
      fault("FirstFaultWins", {"-done=maybe", "-bogus"},
            "invalid boolean value \"maybe\" for -done: parse error"),
      fault("FaultBeforeHelpWins", {"-bogus", "-h"}, kUndefined + "bogus"),

      help("H", {"-h"}),
      help("Help", {"-help"}),
      help("HelpTwoDashes", {"--help"}),
      help("HelpWithValue", {"-help=1"}),
      help("HWithEmptyValue", {"--h="}),
      help("HelpBeforeFaultWins", {"-h", "-bogus"}),
      help("HelpAfterOptions", {"-done", "-port", "1", "-help"}),
  };
}

// Each ParseCase from the table becomes a test of its own.
class ParseArgsTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgsTest, GivesTheExpectedOutcome) {
  const ParseCase& c = GetParam();
  // Parsing starts from a default-constructed record, so fields the arguments do not touch keep
  // their defaults for the comparison.
  Options got;
  ParseOutcome outcome = rescheck::parseArgs(got, c.args);
  // ASSERT stops the case when the kind is wrong, printing the parser's message. The message and
  // option checks would only add noise then.
  ASSERT_EQ(outcome.kind, c.kind) << outcome.message;
  EXPECT_EQ(outcome.message, c.message);
  // Only ok cases carry changes. For help and fault cases, whatever the parser left in got is not
  // inspected.
  if (c.changes) {
    Options want;
    // The expected record is the defaults with this case's edits applied.
    c.changes(want);
    expectSameOptions(got, want);
  }
}

// The name generator returns the label, so a case appears as
// Flags/ParseArgsTest.GivesTheExpectedOutcome/LastTextWins.
INSTANTIATE_TEST_SUITE_P(Flags, ParseArgsTest, testing::ValuesIn(parseCases()),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.label; });

// The twelve accepted yes/no texts, each after the option was set the other way.
TEST(ParseArgs, AcceptsExactlyTheTwelveBooleanTexts) {
  // Each true spelling is given with = to a default record and must set the flag.
  for (std::string on : {"1", "t", "T", "true", "TRUE", "True"}) {
    Options opts;
    // The streamed text names the spelling that failed.
    ASSERT_EQ(rescheck::parseArgs(opts, {"-tls-skip-verify=" + on}).kind, Kind::ok) << on;
    EXPECT_TRUE(opts.tlsSkipVerify) << on;
  }
  // Each false spelling follows a bare -tls-skip-verify, so the flag is true first and the false
  // text must clear it. On a default record a false text would leave nothing to observe.
  for (std::string off : {"0", "f", "F", "false", "FALSE", "False"}) {
    Options opts;
    ASSERT_EQ(rescheck::parseArgs(opts, {"-tls-skip-verify", "-tls-skip-verify=" + off}).kind, Kind::ok)
        << off;
    EXPECT_FALSE(opts.tlsSkipVerify) << off;
  }
}

// One integer text with either the value it must give or the reason that ends the expected fault
// message.
struct IntegerCase {
  std::string text;
  int64_t value;       // when accepted
  std::string reason;  // empty when accepted
};

TEST(ParseArgs, ReadsIntegersByTheIntegerRule) {
  // The two reasons separate overflow from malformed text. "9223372036854775808", one past
  // INT64_MAX, gives the range reason, while "99999999999999999999x" gives the syntax reason even
  // though its digits overflow too.
  const std::string range = "value out of range";
  const std::string syntax = "parse error";
  // A leading 0 means octal, so "010" is 8 and "09" fails. An underscore may stand only between
  // digits or right after a base prefix, so "0x_ff" is 255 while "_1", "1_" and "1__0" fail. Signs
  // come before any prefix: "-0x10" is -16.
  const std::vector<IntegerCase> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"010", 8, ""},
      {"0x10", 16, ""},
      {"0X1f", 31, ""},
      {"0xFf", 255, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B1", 1, ""},
      {"1_0", 10, ""},
      {"1_000_000", 1000000, ""},
      {"0x_ff", 255, ""},
      {"0b_1_0", 2, ""},
      {"0_10", 8, ""},
      {"-3", -3, ""},
      {"+7", 7, ""},
      {"-0x10", -16, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"0x7fffffffffffffff", INT64_MAX, ""},
      {"-0x8000000000000000", INT64_MIN, ""},
      {"9223372036854775808", 0, range},
      {"-9223372036854775809", 0, range},
      {"0x8000000000000000", 0, range},
      {"18446744073709551616", 0, range},
      {"99999999999999999999999999999", 0, range},
      {"5s", 0, syntax},
      {"", 0, syntax},
      {" 5", 0, syntax},
      {"5 ", 0, syntax},
      {"09", 0, syntax},
      {"08", 0, syntax},
      {"0x", 0, syntax},
      {"0b", 0, syntax},
      {"0o", 0, syntax},
      {"0b2", 0, syntax},
      {"0o8", 0, syntax},
      {"0xg", 0, syntax},
      {"0x_", 0, syntax},
      {"+", 0, syntax},
      {"-", 0, syntax},
      {"+-5", 0, syntax},
      {"--5", 0, syntax},
      {"_1", 0, syntax},
      {"1_", 0, syntax},
      {"1__0", 0, syntax},
      {"-_1", 0, syntax},
      {"0x__f", 0, syntax},
      {"1.5", 0, syntax},
      {"1e3", 0, syntax},
      {"ff", 0, syntax},
      {"99999999999999999999x", 0, syntax},
  };
  for (const IntegerCase& c : cases) {
    // The loop runs inside a single test, so the trace tags each failure with the text that caused
    // it.
    SCOPED_TRACE("value: \"" + c.text + "\"");
    Options opts;
    // The value goes in as a separate argument. Texts such as "-3" or "--5" therefore reach the
    // integer reader instead of being taken as options.
    ParseOutcome outcome = rescheck::parseArgs(opts, {"-res-timeout", c.text});
    if (c.reason.empty()) {
      ASSERT_EQ(outcome.kind, Kind::ok) << outcome.message;
      EXPECT_EQ(opts.resTimeout, c.value);
    } else {
      ASSERT_EQ(outcome.kind, Kind::fault);
      // The expected message quotes the value with the same quote function, so this test checks
      // the integer rule, not the quoting.
      EXPECT_EQ(outcome.message,
                "invalid value " + rescheck::quote(c.text) + " for flag -res-timeout: " + c.reason);
    }
  }
}

// With the = form the value keeps its leading space and its control byte. The message shows them
// inside quotes, with the byte escaped as \x01.
TEST(ParseArgs, IntegerFaultQuotesTheValue) {
  Options opts;
  ParseOutcome outcome = rescheck::parseArgs(opts, {"--res-timeout= 5\x01"});
  EXPECT_EQ(outcome.message, "invalid value \" 5\\x01\" for flag -res-timeout: parse error");
}

// Arguments to parse and the port expected once completePort has run.
struct PortCase {
  std::vector<std::string> args;
  std::string port;
};

// Only an empty port is replaced, with 443 by default or 80 under -no-ssl. Any port given, even "x
// y", is kept as written.
TEST(CompletePort, FillsOnlyAnEmptyPort) {
  const std::vector<PortCase> cases = {
      {{}, "443"},
      {{"-no-ssl"}, "80"},
      {{"-port="}, "443"},
      {{"-no-ssl", "-port="}, "80"},
      {{"-port", ""}, "443"},
      {{"-no-ssl", "-port=8080"}, "8080"},
      {{"-port=80"}, "80"},
      {{"-no-ssl", "-port=443"}, "443"},
      {{"-port=x y"}, "x y"},
  };
  for (const PortCase& c : cases) {
    Options opts;
    ASSERT_EQ(rescheck::parseArgs(opts, c.args).kind, Kind::ok);
    rescheck::completePort(opts);
    // The printed argument vector identifies the failing case.
    EXPECT_EQ(opts.port, c.port) << testing::PrintToString(c.args);
  }
}

// The process-wide record starts from the option table's defaults, which must
// agree with those of a freshly made record; an empty argument vector leaves
// them untouched (and must not end the process).
TEST(ProcessOptions, HoldTheDefaultsWithoutAnArgumentVector) {
  // argc is zero and the array holds only its terminator, so there is no program name to read.
  char* argv[] = {nullptr};
  rescheck::parseCommandLine(0, argv);
  // The process-wide record is compared with a freshly made one, field by field.
  expectSameOptions(rescheck::options(), Options{});
  // These pin the defaults themselves, so the equality above cannot pass with both records wrong
  // in the same way.
  EXPECT_EQ(Options{}.addr, rescheck::build::defaultAddr);
  EXPECT_EQ(Options{}.resTimeout, 5);
}

// Options are listed in byte order of their names, so -list-check-infos comes before -list-checks
// and -res before -res-timeout. Only options that take a value show a type word, and defaults
// appear only for -addr, -res and -res-timeout. The -addr default is rendered through quote.
TEST(UsageListing, IsExactlyTheExpectedText) {
  const std::string expected =
      "Usage of ./bin/rescheck client:\n"
      "  -addr string\n"
      "    \twebsocket address (default " +
      rescheck::quote(rescheck::build::defaultAddr) +
      ")\n"
      "  -checks string\n"
      "    \tcomma separated list of checks to run, ex trans_tcp,feat_qnmini\n"
      "  -done\n"
      "    \tExit when done\n"
      "  -dump-dns\n"
      "    \tDump DNS to/from resolver when using -res (stderr)\n"
      "  -list-check-infos\n"
      "    \tGet a detailed list of checks from the server and exit\n"
      "  -list-checks\n"
      "    \tGet a list of checks from the server and exit\n"
      "  -list-regions\n"
      "    \tGet a list of available regions and exit\n"
      "  -list-suites\n"
      "    \tGet a list of available check suites and exit\n"
      "  -no-ssl\n"
      "    \tUse plain ws://\n"
      "  -port string\n"
      "    \tCustom port for websocket\n"
      "  -region string\n"
      "    \tthe region to test in\n"
      "  -res string\n"
      "    \tresolver IP:port to use (default system)\n"
      "  -res-timeout int\n"
      "    \tresolver lookup timeout in seconds (default 5)\n"
      "  -suite string\n"
      "    \tthe check suite to use\n"
      "  -tls-skip-verify\n"
      "    \tSkip verifying TLS certificates\n";
  // The program name appears in the first line exactly as passed.
  EXPECT_EQ(rescheck::usageListing("./bin/rescheck client"), expected);
}

TEST(UsageListing, ShowsTheProgramNameUnchanged) {
  // An empty name still yields a first line, with nothing put in its place.
  std::string listing = rescheck::usageListing("");
  // This takes the first line with its newline. If there were no newline, npos + 1 wraps to 0 and
  // the empty substring fails the comparison.
  EXPECT_EQ(listing.substr(0, listing.find('\n') + 1), "Usage of :\n");
}

struct QuoteCase {
  std::string input;
  std::string quoted;
};

TEST(Quote, EscapesWhatDoesNotShowPlainly) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain text ~`^$|", R"("plain text ~`^$|")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Bytes that are not part of valid UTF-8, each on its own.
      {"\x80", R"("\x80")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82"
       "A",
       R"("\xe2\x82A")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // beyond U+10FFFF
      {"\xc3\xa9\xe3\x81", "\"\xc3\xa9\\xe3\\x81\""},  // valid é kept, truncated rest escaped
      // Characters that show: letters, marks, numbers, punctuation, symbols.
      {"\xc3\xa9\xe6\x97\xa5\xd9\xa3", "\"\xc3\xa9\xe6\x97\xa5\xd9\xa3\""},  // é, 日, Arabic-Indic 3
      {"e\xcc\x81", "\"e\xcc\x81\""},                                        // U+0301 combining acute
      {"\xc2\xab\xe2\x82\xac", "\"\xc2\xab\xe2\x82\xac\""},                  // « €
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                          // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                  // U+FFFD itself
      // Characters that do not: separators, C1 controls, format, private use, unassigned.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x82\x80", R"("\U000e0080")"},
  };
  // PrintToString prints the input with its unprintable bytes visible, naming the failing case.
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(rescheck::quote(c.input), c.quoted) << testing::PrintToString(c.input);
  }
}

}  // namespace
