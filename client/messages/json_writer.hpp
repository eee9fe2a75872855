#pragma once

// The JSON form of an envelope as the client sends it.

#include <string>

#include "client/messages/messages.hpp"

namespace rescheck {

// Compact JSON, members in declaration order, never a line feed. Never fails:
// bytes that are not well-formed UTF-8 each become U+FFFD.
std::string encode(const ClientMsg& msg);

}  // namespace rescheck
