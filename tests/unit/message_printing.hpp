#pragma once

#include <ostream>

#include "client/messages/json_writer.hpp"
#include "client/messages/messages.hpp"

namespace rescheck {

// Test failures show an envelope in its JSON form rather than as raw bytes.
inline void PrintTo(const ClientMsg& msg, std::ostream* os) {
  *os << encode(msg);
}

}  // namespace rescheck
