// Cutting a message into pieces loses nothing: the pieces joined by line
// feeds give the message back, there is one more piece than line feeds, and
// no piece holds a line feed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/messages/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto pieces = rescheck::splitPieces(message);
  if (pieces.size() != static_cast<size_t>(std::count(message.begin(), message.end(), '\n')) + 1)
    std::abort();
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].find('\n') != std::string_view::npos) std::abort();
    if (i > 0) joined += '\n';
    joined += pieces[i];
  }
  if (joined != message) std::abort();
  return 0;
}
