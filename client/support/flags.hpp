#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"

namespace rescheck {

// The whole configuration of a run, one field per command-line option.
// Written only during start-up (parse, then completePort); read-only after.
struct Options {
  std::string addr = build::defaultAddr;
  bool done = false;
  std::string res;
  std::string checks;
  bool listChecks = false;
  bool listCheckInfos = false;
  bool noSsl = false;
  std::string port;
  int64_t resTimeout = 5;
  bool dumpDns = false;
  bool listRegions = false;
  std::string region;
  bool listSuites = false;
  std::string suite;
  bool tlsSkipVerify = false;
};

// The process-wide record, holding the defaults until parseCommandLine runs.
Options& options();

struct ParseOutcome {
  enum class Kind { ok, help, fault } kind = Kind::ok;
  std::string message;  // for a fault: the message, without its line feed
};

// Parses `args` (the program name already removed) into `opts`, applying each
// option as it is read and stopping at the first fault or help request.
ParseOutcome parseArgs(Options& opts, const std::vector<std::string>& args);

// The usage listing, "Usage of <programName>:" line first.
std::string usageListing(std::string_view programName);

// `value` double-quoted, with escapes for everything that would not show
// plainly on a terminal (control characters, invalid UTF-8, separators,
// format, private-use and unassigned characters).
std::string quote(std::string_view value);

// Parses argv into options(). Returns only on success: a fault writes the
// message and the listing on standard error and exits with status 2, a help
// request writes the listing and exits with status 0. With argc == 0 there is
// nothing to parse and no program name, so the defaults stand.
void parseCommandLine(int argc, char** argv);

// Fills an empty port with the scheme's usual one: "80" for ws, "443" for wss.
void completePort(Options& opts);

}  // namespace rescheck
