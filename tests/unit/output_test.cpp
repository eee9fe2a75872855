#include "client/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

std::string readAllFrom(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A line larger than a pipe's buffer must still arrive whole, which needs the
// loop over partial writes; a reader thread drains the pipe meanwhile.
TEST(Output, LongLineArrivesWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string payload(300000, 'x');
  payload[12345] = 'y';
  std::string got;
  std::thread reader([&] { got = readAllFrom(fds[0]); });
  rescheck::writeLine(fds[1], payload);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, payload + "\n");
}

// Both standard streams into one file, so that the order of everything
// written on either shows.
class BothStreams {
 public:
  BothStreams() {
    char path[] = "/tmp/rescheck-streams-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~BothStreams() {
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedErr_);
    ::close(fd_);
  }
  std::string written() const {
    std::string out(static_cast<size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    if (::pread(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "<unreadable>";
    return out;
  }

 private:
  int fd_, savedOut_, savedErr_;
};

// Held lines wait, but always go out ahead of what is written after them, on
// either stream; flushHeld writes the rest.
TEST(Output, HeldLinesKeepTheirPlace) {
  BothStreams streams;
  rescheck::holdLines("r1\n");
  rescheck::holdLines("r2", "\n");
  EXPECT_EQ(streams.written(), "");
  rescheck::logLine("log a");
  rescheck::holdLines("r3\n");
  rescheck::printLines("s1\ns2\n");
  rescheck::holdLines("r4\n");
  std::thread([] { rescheck::logLine("log from another thread"); }).join();
  rescheck::holdLines("r5\n");
  EXPECT_EQ(streams.written(), "r1\nr2\nlog a\nr3\ns1\ns2\nr4\nlog from another thread\n");
  rescheck::flushHeld();
  rescheck::flushHeld();
  EXPECT_EQ(streams.written(), "r1\nr2\nlog a\nr3\ns1\ns2\nr4\nlog from another thread\nr5\n");
}

// Past a bound, held lines go out without waiting for anything.
TEST(Output, ManyHeldLinesGoOutOnTheirOwn) {
  BothStreams streams;
  const std::string line(1000, 'x');
  std::string all;
  for (int i = 0; i < 100; ++i) {
    rescheck::holdLines(line, "\n");
    all += line + "\n";
  }
  const std::string early = streams.written();
  EXPECT_GE(early.size(), 64u * 1024);
  EXPECT_EQ(early, all.substr(0, early.size()));
  rescheck::flushHeld();
  EXPECT_EQ(streams.written(), all);
}

}  // namespace
