#pragma once

// Reading one piece of a received message, a line of JSON, into an envelope.

#include <optional>
#include <string>
#include <string_view>

#include "client/messages/messages.hpp"

namespace rescheck {

// How much of a piece decoding builds. Either way the whole piece is checked
// by every reading rule, so both succeed or fail on the same pieces, and give
// the same members present.
enum class DecodeDepth {
  full,  // every member as the piece has it
  // What the reader task acts on: the preparation report in full; every other
  // record of the envelope present or absent as in a full decode, but left
  // with empty members. Most pieces are reports that nobody looks into.
  steering,
};

// Decodes one piece into `out`, which should be a fresh envelope (it is reset
// first). Returns nothing on success, else the reader's error text. Nothing of
// `out` is meaningful after a failure.
std::optional<std::string> decode(std::string_view piece, ClientMsg& out,
                                  DecodeDepth depth = DecodeDepth::full);

}  // namespace rescheck
