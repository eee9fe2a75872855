/*
 * Builds the envelope that opens the conversation from the options: the first list flag set picks
 * a catalogue request, otherwise a preparation for the comma-split checks or, without them, the
 * suite.
 */
#include "client/messages/first_request.hpp"

namespace rescheck {

std::vector<std::string> splitChecks(std::string_view checks) {
  std::vector<std::string> names;
  for (;;) {
    // Each comma ends a name, so "a,,b" gives "a", "", "b" and empty input gives one empty name.
    size_t comma = checks.find(',');
    names.emplace_back(checks.substr(0, comma));
    if (comma == std::string_view::npos) return names;
    checks.remove_prefix(comma + 1);
  }
}

bool suiteIgnored(const Options& opts) {
  // Mirrors firstRequest's branch order: the suite drops out only when no list flag wins and
  // checks are given.
  return !opts.listChecks && !opts.listCheckInfos && !opts.listRegions && !opts.listSuites &&
         !opts.checks.empty() && !opts.suite.empty();
}

ClientMsg firstRequest(const Options& opts) {
  ClientMsg env;
  if (opts.listChecks) {
    env.List.emplace();
  } else if (opts.listCheckInfos) {
    env.List.emplace().GetInfos = true;
  } else if (opts.listRegions) {
    env.ListRegion.emplace();
  } else if (opts.listSuites) {
    env.ListSuite.emplace();
  } else if (!opts.checks.empty()) {
    PrepareMsg& prepare = env.Prepare.emplace();
    prepare.Checks = splitChecks(opts.checks);
    prepare.Region = opts.region;
  } else {
    PrepareMsg& prepare = env.Prepare.emplace();
    prepare.Region = opts.region;
    prepare.Suite = opts.suite;
  }
  return env;
}

}  // namespace rescheck
