/*
 * Splits a received message into its line-feed-separated pieces.
 */
#include "client/messages/messages.hpp"

namespace rescheck {

std::vector<std::string_view> splitPieces(std::string_view message) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t cut = message.find('\n');
    // With no line feed left, npos makes substr take the rest.
    pieces.push_back(message.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    message.remove_prefix(cut + 1);
  }
}

}  // namespace rescheck
