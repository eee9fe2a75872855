#include "client/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// Nothing waits in memory: whatever a call hands over is on its stream when
// the call returns, so the order of all output, on both streams, is the
// order of the calls.
TEST(Output, EveryCallIsWrittenBeforeItReturns) {
  BothStreams streams;
  std::string want;
  const auto step = [&](const std::function<void()>& call, const std::string& shows) {
    call();
    want += shows;
    EXPECT_EQ(streams.written(), want);
  };
  step([] { rescheck::printLines("r1\nr2\n"); }, "r1\nr2\n");
  step([] { rescheck::logLine("log a"); }, "log a\n");
  step([] { rescheck::logLine("entry\nof two lines\n\n"); }, "entry\nof two lines\n\n");
  step([] { rescheck::writeAll(STDOUT_FILENO, "r3\n", "\n"); }, "r3\n\n");
  step([] { std::thread([] { rescheck::logLine("log from another thread"); }).join(); },
       "log from another thread\n");
  step([] { rescheck::printLines("s1\n"); }, "s1\n");
}

// Log entries longer than a pipe holds take several writes each; entries
// logged at the same moment from several threads still arrive whole, one
// after the other.
TEST(Output, LongLogEntriesFromSeveralThreadsDoNotMix) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string got;
  std::thread reader([&] { got = readAllFrom(fds[0]); });
  constexpr int kThreads = 4;
  const std::size_t size = 200000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t)
    loggers.emplace_back([t, size] { rescheck::logLine(std::string(size, static_cast<char>('a' + t))); });
  for (std::thread& t : loggers) t.join();
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(got.size(), kThreads * (size + 1));
  std::string seen;
  for (std::size_t at = 0; at < got.size(); at += size + 1) {
    const char c = got[at];
    const bool whole = got.compare(at, size + 1, std::string(size, c) + "\n") == 0;
    EXPECT_TRUE(whole) << "the entry at byte " << at << " is mixed with another";
    seen += c;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, "abcd");
}

}  // namespace
