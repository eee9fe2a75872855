#pragma once

// The pieces of a received message as the reader task sees them: which of
// them it must look at, and the echo of whole runs of pieces straight from
// the message.

#include <cstddef>
#include <string_view>
#include <vector>

#include "client/messages.hpp"

namespace rescheck {

// An envelope that ends the run: a catalogue answer or a preparation error.
bool endsTheRun(const ClientMsg& env);

// Whether the reader task does anything with an envelope beyond echoing it.
bool asksForAction(const ClientMsg& env, bool endOnRating);

// Whether a piece is only echoed: it decodes and asks for no action.
// `scratch` is decoded into; it saves an allocation per piece.
bool quietPiece(std::string_view piece, bool endOnRating, ClientMsg& scratch);

// Where a piece that starts at `begin` ends: at its line feed, or at the end
// of the message.
std::size_t pieceEnd(std::string_view message, std::size_t begin);

// Where each piece of `message` starts: at 0 and behind every line feed.
std::vector<std::size_t> pieceStarts(std::string_view message);

// When a message is large enough to be examined on worker threads, and in
// parts of what size.
struct NoisySplit {
  std::size_t parallelFrom = std::size_t{1} << 20;
  std::size_t minPart = std::size_t{256} << 10;
};

// The start offsets, in order, of the pieces of `message` that are not quiet
// (do not decode, or ask for action). Every other piece is only echoed. A
// large message is examined on a small pool of threads, started on first use,
// with the calling thread taking a share; the answer is the same either way.
std::vector<std::size_t> noisyPieces(std::string_view message, bool endOnRating, NoisySplit split = {});

// Echoes the pieces of `message` from the one that starts at `from` up to the
// one that ends at `end` (its line feed, or the end of the message), each
// followed by a line feed. Consecutive pieces and their line feeds are
// exactly that stretch of the message, so it is written as it stands, whole
// lines per write and at most `maxWrite` bytes unless one line is longer; only the message's last piece needs
// a line feed of its own.
void echoPieces(int fd, std::string_view message, std::size_t from, std::size_t end,
                std::size_t maxWrite = std::size_t{1} << 20);

}  // namespace rescheck
