#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/messages/messages.hpp"
#include "client/support/flags.hpp"

namespace rescheck {

// The envelope that opens the conversation, chosen from the options: a
// catalogue request, or the request to prepare a list of checks or a suite.
ClientMsg firstRequest(const Options& opts);

// Whether the first request leaves out -suite because -checks wins over it,
// which the caller logs before the request goes out.
bool suiteIgnored(const Options& opts);

// The check names of -checks: cut at every comma, empty names kept.
std::vector<std::string> splitChecks(std::string_view checks);

}  // namespace rescheck
