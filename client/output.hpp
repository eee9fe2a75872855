#pragma once

#include <string_view>

namespace rescheck {

// Every line reaches its stream whole, in one write(2), so that lines written
// by different tasks never mix. Nothing is buffered: a line is written before
// the client acts on what it shows, so that whatever the server has seen the
// client do, the streams show already, even if the process is killed.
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

// Whole lines on standard output, in one write.
void printLines(std::string_view lines);

}  // namespace rescheck
