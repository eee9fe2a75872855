#include "client/output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace rescheck {

void writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write of output is not reported
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void writeAll(int fd, std::string_view first, std::string_view second) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  iovec* part = parts;
  int count = 2;
  while (count > 0) {
    if (part->iov_len == 0) {
      ++part;
      --count;
      continue;
    }
    ssize_t n = ::writev(fd, part, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write of output is not reported
    }
    auto written = static_cast<size_t>(n);
    while (count > 0 && written >= part->iov_len) {
      written -= part->iov_len;
      ++part;
      --count;
    }
    if (count > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + written;
      part->iov_len -= written;
    }
  }
}

void writeLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  writeAll(fd, line);
}

namespace {

// Log entries come from other threads too (standard output is written by
// the event loop's thread alone); one at a time, an entry that needs several
// writes (a long one into a pipe) does not mix with another.
std::mutex outputLock;

}  // namespace

void logLine(std::string_view entry) {
  const std::lock_guard guard(outputLock);
  if (!entry.empty() && entry.back() == '\n') {
    writeAll(STDERR_FILENO, entry);
  } else {
    writeLine(STDERR_FILENO, entry);
  }
}

void printLines(std::string_view lines) {
  writeAll(STDOUT_FILENO, lines);
}

}  // namespace rescheck
