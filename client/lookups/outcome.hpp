#pragma once

#include <string>

namespace rescheck {

// What resolving one name gives a lookup worker: success, or failure with the
// error text that goes back to the check server.
struct LookupOutcome {
  bool ok = false;
  std::string error;

  static LookupOutcome success() { return {true, {}}; }
  static LookupOutcome failure(std::string text) { return {false, std::move(text)}; }
};

}  // namespace rescheck
