#pragma once

#include <string_view>

namespace rescheck {

// Every line reaches its stream whole, in one write(2), so that lines written
// by different tasks never mix; nothing is buffered but the held lines below,
// which go out before the process ends.
// A reader that has gone away ends the process through SIGPIPE, which is left
// at its default action on purpose.
void writeAll(int fd, std::string_view bytes);

// Writes `first` and then `second` as one write(2) (writev), looping on
// partial writes like writeAll.
void writeAll(int fd, std::string_view first, std::string_view second);

// Writes `text` followed by one line feed, as a single write.
void writeLine(int fd, std::string_view text);

// The log: standard error, no prefix, no date; one entry per call, ended by a
// line feed (added only when the entry does not already end in one).
void logLine(std::string_view entry);

// Whole lines for standard output that may wait a moment: the echo of
// received messages. A stream of small messages then costs one write per
// batch of lines instead of one per message. Held lines always go out ahead
// of anything written after them, on either stream (printLines and logLine
// write them first, in the same write where they can), so the order of all
// output is exactly the order in which it was made; the reader writes them
// before it waits for more input, and the process before it ends.
void holdLines(std::string_view lines, std::string_view more = {});

// Writes what is held, if anything.
void flushHeld();

// Whole lines on standard output, after what is held and in the same write.
void printLines(std::string_view lines);

}  // namespace rescheck
