#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/flags.hpp"
#include "client/messages.hpp"

namespace rescheck {

// The envelope that opens the conversation, chosen from the options: a
// catalogue request, or the request to prepare a list of checks or a suite.
// Logs that -suite is ignored when -checks wins over it.
ClientMsg firstRequest(const Options& opts);

// The check names of -checks: cut at every comma, empty names kept.
std::vector<std::string> splitChecks(std::string_view checks);

}  // namespace rescheck
