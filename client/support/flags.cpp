/*
 * Turns the command line into the process-wide Options record. One constexpr table ties each
 * option name to a pointer to its Options field, its default and its usage text. options() fills
 * the record from that table, parseArgs applies options in argument order through the same field
 * pointers, and usageListing prints the table sorted by name. quote escapes the values shown in
 * fault messages. parseCommandLine runs the parse and exits on help or on a fault; completePort is
 * meant for after parsing, once noSsl is known.
 */
#include "client/support/flags.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <variant>

#include "client/support/ascii.hpp"
#include "client/support/output.hpp"

namespace rescheck {
namespace {

using TextField = std::string Options::*;
using YesNoField = bool Options::*;
using IntegerField = int64_t Options::*;

// The kind of an option is the type of its field; `fallback` holds the default
// in the alternative of the same position.
enum Kind : size_t { kText = 0, kYesNo = 1, kInteger = 2 };

// The alternative index of `field` is its Kind, and `fallback` must hold the default in the
// alternative with the same index. setDefault and usageListing pick both with that one index, so a
// mismatched pair would make std::get throw std::bad_variant_access.
struct Definition {
  std::string_view name;
  std::variant<TextField, YesNoField, IntegerField> field;
  std::variant<std::string_view, bool, int64_t> fallback;
  std::string_view usage;
};

// Each builder fixes the field type and the fallback type together, which keeps every table
// entry's two variants at the same index.
constexpr Definition text(std::string_view name, TextField field, std::string_view fallback,
                          std::string_view usage) {
  return {name, field, fallback, usage};
}

// Every yes/no option starts off, so none takes a default.
constexpr Definition yesNo(std::string_view name, YesNoField field, std::string_view usage) {
  return {name, field, false, usage};
}

constexpr Definition integer(std::string_view name, IntegerField field, int64_t fallback,
                             std::string_view usage) {
  return {name, field, fallback, usage};
}

// The one description of the command line: parsing, defaults and the usage
// listing all work from this table, in this order.
constexpr std::array kDefinitions{
    text("addr", &Options::addr, build::defaultAddr, "websocket address"),
    yesNo("done", &Options::done, "Exit when done"),
    text("res", &Options::res, "", "resolver IP:port to use (default system)"),
    text("checks", &Options::checks, "", "comma separated list of checks to run, ex trans_tcp,feat_qnmini"),
    yesNo("list-checks", &Options::listChecks, "Get a list of checks from the server and exit"),
    yesNo("list-check-infos", &Options::listCheckInfos,
          "Get a detailed list of checks from the server and exit"),
    yesNo("no-ssl", &Options::noSsl, "Use plain ws://"),
    text("port", &Options::port, "", "Custom port for websocket"),
    integer("res-timeout", &Options::resTimeout, 5, "resolver lookup timeout in seconds"),
    yesNo("dump-dns", &Options::dumpDns, "Dump DNS to/from resolver when using -res (stderr)"),
    yesNo("list-regions", &Options::listRegions, "Get a list of available regions and exit"),
    text("region", &Options::region, "", "the region to test in"),
    yesNo("list-suites", &Options::listSuites, "Get a list of available check suites and exit"),
    text("suite", &Options::suite, "", "the check suite to use"),
    yesNo("tls-skip-verify", &Options::tlsSkipVerify, "Skip verifying TLS certificates"),
};

// Linear search with an exact, case-sensitive match. Returns nullptr for an unknown name, which
// parseArgs then checks against "help" and "h".
const Definition* findDefinition(std::string_view name) {
  for (const Definition& d : kDefinitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// No default case is needed, since `field` can only hold index 0, 1 or 2.
void setDefault(Options& opts, const Definition& d) {
  switch (d.field.index()) {
    case kText:
      opts.*std::get<TextField>(d.field) = std::get<std::string_view>(d.fallback);
      break;
    case kYesNo:
      opts.*std::get<YesNoField>(d.field) = std::get<bool>(d.fallback);
      break;
    case kInteger:
      opts.*std::get<IntegerField>(d.field) = std::get<int64_t>(d.fallback);
      break;
  }
}

// Only these exact spellings are accepted: "yes", "on" or "TrUe" give nullopt, which parseArgs
// reports as a fault.
std::optional<bool> readYesNo(std::string_view value) {
  for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == off) return false;
  }
  return std::nullopt;
}

struct IntegerRead {
  int64_t value = 0;
  // A literal, so the string_view never dangles after readInteger returns.
  std::string_view fault;  // empty when the text was accepted
};

// Signed 64-bit integer with base prefixes (0x, 0o, 0b, or a leading 0 for
// octal) and single underscores between digits. The range is judged only for
// text that is otherwise well formed, so junk after a long run of digits is a
// parse error, not a range error.
IntegerRead readInteger(std::string_view s) {
  constexpr IntegerRead parseError{0, "parse error"};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t base = 10;
  bool underscoreAllowed = false;
  // The prefix check needs two characters. "0x" alone loses its prefix, leaves no digits and
  // becomes a parse error; a lone "0" falls through to octal below and reads as 0.
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
    }
    if (base != 10) {
      s.remove_prefix(2);
      underscoreAllowed = true;  // 0x_ff
    }
  }
  // For example, "017" is octal and reads as 15, while "09" is a parse error because 9 is not
  // below base 8.
  if (base == 10 && !s.empty() && s[0] == '0') base = 8;  // the 0 stays: it is an octal digit

  uint64_t magnitude = 0;
  bool tooLarge = false;
  bool sawDigit = false;
  bool endsInUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      // This rejects a leading underscore ("_1"), a doubled one ("1__2") and one in plain decimal
      // before any digit.
      if (!underscoreAllowed) return parseError;
      underscoreAllowed = false;
      endsInUnderscore = true;
      continue;
    }
    int d = ascii::hexValue(c);
    // hexValue also accepts letters, so this base check is what rejects "1a" in decimal or "2" in
    // binary.
    if (d < 0 || static_cast<uint64_t>(d) >= base) return parseError;
    sawDigit = true;
    underscoreAllowed = true;
    endsInUnderscore = false;
    auto digit = static_cast<uint64_t>(d);
    // magnitude * base + digit would exceed 2^64-1 exactly when magnitude > (max - digit) / base.
    // Scanning goes on after this point, so junk later in the text still gives a parse error
    // rather than a range error.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) {
      tooLarge = true;
    } else if (!tooLarge) {
      magnitude = magnitude * base + digit;
    }
  }
  // "-" or "0x" gives no digit and "1_" ends in an underscore; both are parse errors.
  if (!sawDigit || endsInUnderscore) return parseError;

  constexpr uint64_t maxPositive = std::numeric_limits<int64_t>::max();
  // A negative value may reach 2^63: "-9223372036854775808" is accepted, but "9223372036854775808"
  // is out of range.
  if (tooLarge || magnitude > maxPositive + (negative ? 1 : 0)) return {0, "value out of range"};
  // Two's-complement conversion also covers -2^63, whose magnitude has no
  // positive int64_t.
  return {static_cast<int64_t>(negative ? 0 - magnitude : magnitude), {}};
}

ParseOutcome fault(std::string message) {
  return {ParseOutcome::Kind::fault, std::move(message)};
}

// Writes the digits most significant first, in lower case. For example, value 0x1b with 2 digits
// gives "1b", and value 0xe9 with 4 digits gives "00e9".
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(ascii::hexDigit(value >> shift));
}

// What shows as itself on a terminal: the ASCII space and the letters, marks,
// numbers, punctuation and symbols; separators, controls, format, private-use,
// surrogate and unassigned code points do not.
bool showsPlainly(UChar32 c) {
  constexpr uint32_t visible = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return c == ' ' || (U_MASK(u_charType(c)) & visible) != 0;
}

}  // namespace

Options& options() {
  // Built once, on first call, by a function-local static. The table's defaults overwrite the
  // member initializers in Options, so the table is what decides the starting values.
  static Options record = [] {
    Options opts;
    for (const Definition& d : kDefinitions) setDefault(opts, d);
    return opts;
  }();
  return record;
}

// Each option is written to `opts` as soon as it is read, so a fault leaves the options before it
// already applied.
ParseOutcome parseArgs(Options& opts, const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    // Parsing stops here, and the arguments from this point on are not read by anything in this
    // function.
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, or a lone "-", ends the options
    if (arg == "--") break;
    // One or two dashes mean the same: "-port" and "--port" name the same option.
    std::string_view namePart = arg.substr(arg[1] == '-' ? 2 : 1);
    // This rejects forms such as "---x", "-=v" and "--".
    if (namePart.empty() || namePart[0] == '-' || namePart[0] == '=') {
      return fault("bad flag syntax: " + std::string(arg));
    }
    ++next;

    std::string_view name = namePart;
    std::optional<std::string_view> value;
    if (size_t eq = namePart.find('=', 1); eq != std::string_view::npos) {
      name = namePart.substr(0, eq);
      value = namePart.substr(eq + 1);
    }

    const Definition* def = findDefinition(name);
    if (def == nullptr) {
      // "help" and "h" are reached only because no table entry has either name.
      if (name == "help" || name == "h") return {ParseOutcome::Kind::help, {}};
      return fault("flag provided but not defined: -" + std::string(name));
    }

    // A yes/no option never takes the next argument. With "-done false", done is set true and
    // "false", not being an option, ends the parsing.
    if (def->field.index() == kYesNo) {
      bool on = true;
      if (value) {
        std::optional<bool> read = readYesNo(*value);
        if (!read) {
          return fault("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                       ": parse error");
        }
        on = *read;
      }
      opts.*std::get<YesNoField>(def->field) = on;
      continue;
    }

    if (!value) {
      // The next argument is taken even when it starts with a dash: "-port -done" sets port to
      // "-done".
      if (next == args.size()) return fault("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }
    if (def->field.index() == kText) {
      opts.*std::get<TextField>(def->field) = std::string(*value);
    } else {
      IntegerRead read = readInteger(*value);
      if (!read.fault.empty()) {
        return fault("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                     std::string(read.fault));
      }
      opts.*std::get<IntegerField>(def->field) = read.value;
    }
  }
  return {};
}

std::string usageListing(std::string_view programName) {
  // The pointers are sorted, so the table itself keeps its order. Plain byte order puts
  // "list-check-infos" before "list-checks", because '-' sorts below 's'.
  std::array<const Definition*, kDefinitions.size()> sorted;
  std::transform(kDefinitions.begin(), kDefinitions.end(), sorted.begin(),
                 [](const Definition& d) { return &d; });
  std::sort(sorted.begin(), sorted.end(),
            [](const Definition* a, const Definition* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out.append(programName).append(":\n");
  for (const Definition* d : sorted) {
    out.append("  -").append(d->name);
    // A yes/no option shows no type word after its name.
    if (d->field.index() == kText) out.append(" string");
    if (d->field.index() == kInteger) out.append(" int");
    out.append("\n    \t").append(d->usage);
    if (d->field.index() == kText) {
      std::string_view fallback = std::get<std::string_view>(d->fallback);
      // Empty text and zero integer defaults are left out of the listing, so only addr and
      // res-timeout show a default.
      if (!fallback.empty()) out.append(" (default ").append(quote(fallback)).append(")");
    } else if (d->field.index() == kInteger) {
      int64_t fallback = std::get<int64_t>(d->fallback);
      if (fallback != 0) out.append(" (default ").append(std::to_string(fallback)).append(")");
    }
    out.push_back('\n');
  }
  return out;
}

std::string quote(std::string_view value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
  const size_t length = value.size();
  std::string out = "\"";
  size_t i = 0;
  while (i < length) {
    const size_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past one sequence and sets `c` negative when the sequence is ill-formed. A
    // lone 0xff byte, for example, is written as "\xff".
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {  // every byte of an ill-formed sequence is shown on its own
      for (size_t k = start; k < i; ++k) {
        out.append("\\x");
        appendHex(out, bytes[k], 2);
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (showsPlainly(c)) {
      // A character that shows plainly is copied as its original UTF-8 bytes, not re-encoded.
      out.append(value.substr(start, i - start));
      continue;
    }
    switch (c) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          out.append("\\x");
          appendHex(out, static_cast<uint32_t>(c), 2);
        } else if (c < 0x10000) {
          out.append("\\u");
          appendHex(out, static_cast<uint32_t>(c), 4);
        } else {
          out.append("\\U");
          appendHex(out, static_cast<uint32_t>(c), 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

void parseCommandLine(int argc, char** argv) {
  // Started with an empty argument vector there is neither an argument to
  // parse nor a program name to show, so the run goes on with the defaults.
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  // The program name in argv[0] is left out, as parseArgs expects.
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome outcome = parseArgs(options(), args);
  switch (outcome.kind) {
    case ParseOutcome::Kind::ok:
      return;
    case ParseOutcome::Kind::help:
      writeAll(STDERR_FILENO, usageListing(argv[0]));
      // writeAll writes straight to the descriptor until everything is out or a write fails, so
      // the listing is written before _exit, which skips static destructors.
      _exit(0);
    case ParseOutcome::Kind::fault:
      writeAll(STDERR_FILENO, outcome.message + "\n" + usageListing(argv[0]));
      _exit(2);
  }
}

void completePort(Options& opts) {
  // The parse has to come first: noSsl may be set anywhere on the command line, and an explicit
  // -port is kept as given.
  if (opts.port.empty()) opts.port = opts.noSsl ? "80" : "443";
}

}  // namespace rescheck
