#pragma once

// The pieces of a received message as the reader task sees them: which of
// them it must look at, and the echo of whole runs of pieces straight from
// the message.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "client/messages/messages.hpp"
#include "client/support/output.hpp"

namespace rescheck {

// An envelope that ends the run: a catalogue answer or a preparation error.
bool endsTheRun(const ClientMsg& env);

// Whether the reader task does anything with an envelope beyond echoing it.
bool asksForAction(const ClientMsg& env, bool endOnRating);

// Whether a piece is only echoed: it decodes and asks for no action.
// `scratch` is decoded into; it saves an allocation per piece.
bool onlyEchoed(std::string_view piece, bool endOnRating, ClientMsg& scratch);

// Where a piece that starts at `begin` ends: at its line feed, or at the end
// of the message.
std::size_t pieceEnd(std::string_view message, std::size_t begin);

// Where each piece of `message` starts: at 0 and behind every line feed.
std::vector<std::size_t> pieceStarts(std::string_view message);

// When a message is large enough to be scanned on worker threads, and in
// parts of what size.
struct ScanSplit {
  std::size_t parallelFrom = std::size_t{1} << 20;
  std::size_t minPart = std::size_t{256} << 10;
};

// The start offsets, in order, of the pieces of `message` that need more
// than an echo (they do not decode, or ask for action). A large message is
// scanned on a small pool of threads, started on first use, with the calling
// thread taking a share; the answer is the same either way.
std::vector<std::size_t> piecesToHandle(std::string_view message, bool endOnRating, ScanSplit split = {});

// The echo of the pieces of `message` from the one that starts at `from` up
// to the one that ends at `end` (its line feed, or the end of the message),
// each followed by a line feed. Consecutive pieces and their line feeds are
// exactly that stretch of the message, so it is written as it stands, whole
// lines per write and at most `maxWrite` bytes unless one line is longer;
// only the message's last piece needs a line feed of its own. The writer
// reports how much of each write went out, and the echo tells which pieces
// are out so far.
class PieceEcho {
 public:
  PieceEcho(std::string_view message, std::size_t from, std::size_t end,
            std::size_t maxWrite = std::size_t{1} << 20)
      : message_(message), from_(from), end_(end), maxWrite_(maxWrite) {
    cut();
  }

  bool done() const;
  // What to write next: a stretch of the message, and the last piece's line
  // feed. After a partial write, the rest of the same stretch.
  std::pair<std::string_view, std::string_view> next() const {
    return {message_.substr(from_, stretchEnd_ - from_), endsWithLineFeed_ && !lastLineFeedOut_ ? "\n" : ""};
  }
  // `n` bytes of what next() gave went out.
  void advance(std::size_t n);
  // The piece whose line feed is at `lineEnd` (a piece's end, as pieceEnd
  // gives it) is out in full once lineEnd < outTo().
  std::size_t outTo() const { return from_ + (lastLineFeedOut_ ? 1 : 0); }

 private:
  // Picks the stretch of the next write, from `from_` on. Once per stretch:
  // a long line is searched for its end once, however many writes it takes.
  void cut();

  std::string_view message_;
  std::size_t from_, end_, maxWrite_;
  std::size_t stretchEnd_ = 0;     // where the stretch being written ends in the message
  bool endsWithLineFeed_ = false;  // the stretch is followed by the last piece's line feed
  bool lastLineFeedOut_ = false;
};

// Writes a whole PieceEcho on `out`, nothing else getting between its lines.
asio::awaitable<void> echoPieces(OutputStream& out, std::string_view message, std::size_t from,
                                 std::size_t end, std::size_t maxWrite = std::size_t{1} << 20);

}  // namespace rescheck
