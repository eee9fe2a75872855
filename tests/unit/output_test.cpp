#include "client/support/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string readAllFrom(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Reads what is in the pipe now, without waiting.
std::string readAvailable(int fd) {
  std::string out;
  char buf[65536];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool nonBlocking(int fd) {
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Runs the loop until `done` holds, at most `limit`.
void runUntil(asio::io_context& ioc, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done() && std::chrono::steady_clock::now() < end) {
    ioc.run_for(5ms);
    ioc.restart();
  }
}

// Runs one task on `ioc` to its end; false when it did not end in time.
bool complete(asio::io_context& ioc, asio::awaitable<void> task, std::chrono::milliseconds limit = 10s) {
  bool finished = false;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    finished = true;
  });
  runUntil(
      ioc, [&] { return finished; }, limit);
  return finished;
}

struct Pipe {
  int r = -1, w = -1;
  explicit Pipe(int size = 0) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
    if (size > 0) {
      EXPECT_GE(::fcntl(w, F_SETPIPE_SZ, size), size);
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// A line larger than a pipe's buffer must still arrive whole, which needs the
// loop over partial writes; a reader thread drains the pipe meanwhile.
TEST(Output, LongLineArrivesWholeThroughAPipe) {
  Pipe pipe;
  std::string payload(300000, 'x');
  payload[12345] = 'y';
  std::string got;
  std::thread reader([&] { got = readAllFrom(pipe.r); });
  rescheck::writeAll(pipe.w, payload, "\n");
  ::close(std::exchange(pipe.w, -1));
  reader.join();
  EXPECT_EQ(got, payload + "\n");
}

// A parent may hand the client a standard output that is non-blocking: a write
// that the pipe cannot take at once is waited for, never cut short, both before
// the loop runs and once the loop writes the stream.
TEST(Output, InheritedNonBlockingPipeGetsEveryByte) {
  std::string payload(1 << 20, 'x');
  for (size_t i = 0; i < payload.size(); i += 997) payload[i] = static_cast<char>('a' + i % 26);
  for (const bool attached : {false, true}) {
    Pipe pipe(4096);
    ASSERT_EQ(::fcntl(pipe.w, F_SETFL, ::fcntl(pipe.w, F_GETFL) | O_NONBLOCK), 0);
    std::string got;
    // The reader starts late, so that the writer finds the pipe full.
    std::thread reader([&] {
      std::this_thread::sleep_for(50ms);
      got = readAllFrom(pipe.r);
    });
    if (attached) {
      asio::io_context ioc;
      rescheck::OutputStream stream(pipe.w);
      stream.attach(ioc);
      EXPECT_TRUE(complete(ioc, stream.write(payload, "\n"))) << "attached";
      stream.detach();
    } else {
      rescheck::writeAll(pipe.w, payload, "\n");
    }
    ::close(std::exchange(pipe.w, -1));
    reader.join();
    EXPECT_EQ(got.size(), payload.size() + 1) << "attached " << attached;
    EXPECT_TRUE(got == payload + "\n") << "attached " << attached;
  }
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
// the call is over (when it returns, or when the task that awaits it goes
// on), so the order of all output, on both streams, is the order of the
// calls. Before the loop runs and with the streams attached to it alike.
TEST(Output, EveryCallIsWrittenBeforeItIsOver) {
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "before the loop");
    BothStreams streams;
    asio::io_context ioc;
    if (attached) rescheck::attachStandardStreams(ioc);
    // A thread with a loop of its own, as a resolver's exchange thread has.
    asio::io_context other;
    auto otherWork = asio::make_work_guard(other);
    std::thread otherThread([&] { other.run(); });

    std::string want;
    const auto step = [&](const std::function<asio::awaitable<void>()>& call, const std::string& shows) {
      EXPECT_TRUE(complete(ioc, call()));
      want += shows;
      EXPECT_EQ(streams.written(), want);
    };
    step([]() -> asio::awaitable<void> { co_await rescheck::printLines("r1\nr2\n"); }, "r1\nr2\n");
    step([]() -> asio::awaitable<void> { co_await rescheck::logEntry("log a"); }, "log a\n");
    step([]() -> asio::awaitable<void> { co_await rescheck::logEntry("entry\nof two lines\n\n"); },
         "entry\nof two lines\n\n");
    step([]() -> asio::awaitable<void> { co_await rescheck::standardOutput().write("r3\n", "\n"); },
         "r3\n\n");
    step(
        [&]() -> asio::awaitable<void> {
          co_await asio::co_spawn(other, rescheck::logEntry("log from another thread"), asio::use_awaitable);
        },
        "log from another thread\n");
    step(
        []() -> asio::awaitable<void> {
          rescheck::logLine("entry from outside a task");
          co_return;
        },
        "entry from outside a task\n");
    step([]() -> asio::awaitable<void> { co_await rescheck::printLines("s1\n"); }, "s1\n");

    otherWork.reset();
    otherThread.join();
    rescheck::detachStandardStreams();
  }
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

// A stream that nobody reads holds up only the task that writes to it: other
// tasks run on, writes behind the stalled one wait their turn and follow it
// in order, nothing mixes, and the inherited descriptor is left blocking.
// For a pipe (written through a description of our own) and for a socket
// (written with MSG_DONTWAIT, watched through an epoll of our own).
TEST(Output, AStalledStreamHoldsUpOnlyItsWriter) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int r, w;
    if (socket) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      const int small = 4096;
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      w = fds[0];
      r = fds[1];
    } else {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
      r = fds[0];
      w = fds[1];
    }
    asio::io_context ioc;
    rescheck::OutputStream stream(w);
    stream.attach(ioc);

    const std::string big(300000, 'b');
    bool bigDone = false, smallDone = false, timerDone = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await stream.write(big, "\n");
          bigDone = true;
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await stream.write("small\n");
          smallDone = true;
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(ioc, 30ms);
          co_await t.async_wait(asio::use_awaitable);
          timerDone = true;
        },
        asio::detached);
    runUntil(
        ioc, [&] { return timerDone; }, 2s);
    EXPECT_TRUE(timerDone) << "the loop was held up by a stalled stream";
    EXPECT_FALSE(bigDone) << "the stream never stalled";
    EXPECT_FALSE(smallDone) << "a write got ahead of the one before it";
    EXPECT_FALSE(nonBlocking(w)) << "the inherited descriptor was made non-blocking";

    // Read while the loop writes on.
    std::string got = readAvailable(r);
    runUntil(ioc, [&] {
      got += readAvailable(r);
      return smallDone;
    });
    got += readAvailable(r);
    EXPECT_TRUE(bigDone && smallDone);
    EXPECT_TRUE(got == big + "\nsmall\n") << "the writes arrived mixed or cut: " << got.size() << " bytes";
    EXPECT_FALSE(nonBlocking(w));
    stream.detach();
    ::close(r);
    ::close(w);
  }
}

// A turn's write reports what the stream has taken at once, so that the
// caller can act on it while the rest waits; and while the turn is held,
// nothing else is written on the stream, even when it has room.
TEST(Output, ATurnReportsWhatTheStreamTookAndKeepsOthersOut) {
  Pipe pipe(4096);
  asio::io_context ioc;
  rescheck::OutputStream stream(pipe.w);
  stream.attach(ioc);
  const std::string text(20000, 't');
  std::vector<std::size_t> taken;
  bool finished = false, otherDone = false;
  asio::steady_timer goOn(ioc, asio::steady_timer::time_point::max());
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        rescheck::OutputStream::Turn turn = co_await stream.take();
        taken.push_back(co_await turn.writeSome(text));
        // Holds the turn, writing nothing, until the test says so.
        co_await goOn.async_wait(asio::as_tuple(asio::use_awaitable));
        for (std::size_t done = taken[0]; done < text.size();) {
          const std::size_t n = co_await turn.writeSome(std::string_view(text).substr(done));
          taken.push_back(n);
          done += n;
        }
        finished = true;
      },
      asio::detached);
  runUntil(
      ioc, [&] { return !taken.empty(); }, 2s);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_GT(taken[0], 0u);
  EXPECT_LT(taken[0], text.size());

  std::string got = readAvailable(pipe.r);  // room now, but the turn is not over
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await stream.write("other\n");
        otherDone = true;
      },
      asio::detached);
  runUntil(
      ioc, [] { return false; }, 100ms);
  EXPECT_FALSE(otherDone) << "a write got in while the stream was someone's turn";
  got += readAvailable(pipe.r);
  EXPECT_EQ(got, text.substr(0, taken[0]));

  goOn.cancel();
  runUntil(ioc, [&] {
    got += readAvailable(pipe.r);
    return otherDone;
  });
  got += readAvailable(pipe.r);
  EXPECT_TRUE(finished);
  EXPECT_EQ(got, text + "other\n");
  stream.detach();
}

// Standard error sent where standard output goes (both into one pipe): a log
// entry never lands between the parts of a line that the pipe takes in
// several writes, though each stream has a file description of its own.
TEST(Output, StandardErrorIntoTheSamePipeWaitsForStandardOutput) {
  Pipe pipe(4096);
  const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
  ::dup2(pipe.w, STDOUT_FILENO);
  ::dup2(pipe.w, STDERR_FILENO);
  asio::io_context ioc;
  rescheck::attachStandardStreams(ioc);
  const std::string line = std::string(20000, 'o') + "\n";
  bool stalled = false, lineDone = false, logged = false;
  asio::steady_timer goOn(ioc, asio::steady_timer::time_point::max());
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        rescheck::OutputStream::Turn turn = co_await rescheck::standardOutput().take();
        std::size_t done = co_await turn.writeSome(line);
        stalled = true;
        co_await goOn.async_wait(asio::as_tuple(asio::use_awaitable));
        while (done < line.size()) done += co_await turn.writeSome(std::string_view(line).substr(done));
        lineDone = true;
      },
      asio::detached);
  runUntil(
      ioc, [&] { return stalled; }, 2s);
  std::string got = readAvailable(pipe.r);  // room now, in the middle of the line
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await rescheck::logEntry("entry");
        logged = true;
      },
      asio::detached);
  runUntil(
      ioc, [] { return false; }, 100ms);
  EXPECT_FALSE(logged) << "the entry went in between the parts of a line";
  goOn.cancel();
  runUntil(ioc, [&] {
    got += readAvailable(pipe.r);
    return logged;
  });
  got += readAvailable(pipe.r);
  rescheck::detachStandardStreams();
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  EXPECT_TRUE(lineDone && logged);
  EXPECT_TRUE(got == line + "entry\n")
      << got.size() << " bytes, ending " << got.substr(got.size() - std::min<std::size_t>(got.size(), 20));
}

// A standard stream's number taken by a descriptor that is not open for
// writing (the parent closed the stream, and a pipe's reading end got its
// number): writes fail, as they would on the descriptor itself, and nothing
// reaches the pipe through a description of our own.
TEST(Output, AStreamNotOpenForWritingStaysUnwritten) {
  Pipe pipe;
  asio::io_context ioc;
  rescheck::OutputStream stream(pipe.r);
  stream.attach(ioc);
  EXPECT_TRUE(complete(ioc, stream.write("line\n")));
  stream.detach();
  EXPECT_EQ(readAvailable(pipe.r), "");
}

// A regular file is written where it stands, through the inherited
// description: what the client writes continues what others wrote through it.
TEST(Output, ARegularFileKeepsItsSharedOffset) {
  char path[] = "/tmp/rescheck-offset-XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  asio::io_context ioc;
  rescheck::OutputStream stream(fd);
  stream.attach(ioc);
  EXPECT_TRUE(complete(ioc, stream.write("line\n")));
  stream.detach();
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  std::string all(64, '\0');
  all.resize(static_cast<size_t>(::pread(fd, all.data(), all.size(), 0)));
  EXPECT_EQ(all, "before\nline\nafter\n");
  ::close(fd);
}

}  // namespace

// The client ends without waiting for output, so whatever a pipe has taken
// must end with a whole line: a reader must never be left half a line. The
// pipe is read only between turns of the loop, each time as a process that
// ended just then would leave it; at the end everything has arrived in order.
TEST(Output, WhatAPipeHasTakenEndsWithAWholeLine) {
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += std::string(37 + (i * 53) % 211, 'a' + i % 26) + "\n";
  for (const std::size_t split : {text.size(), std::size_t{5000}, text.size() - 1}) {
    SCOPED_TRACE("first part of " + std::to_string(split) + " bytes");
    Pipe pipe(8192);
    asio::io_context ioc;
    rescheck::OutputStream stream(pipe.w);
    stream.attach(ioc);
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await stream.write(std::string_view(text).substr(0, split),
                                std::string_view(text).substr(split));
          done = true;
        },
        asio::detached);
    std::string got;
    int looks = 0;
    runUntil(ioc, [&] {
      const std::string more = readAvailable(pipe.r);
      got += more;
      if (!more.empty()) {
        ++looks;
        EXPECT_EQ(got.back(), '\n') << "cut after " << got.size() << " bytes";
      }
      return done;
    });
    got += readAvailable(pipe.r);
    EXPECT_TRUE(done);
    EXPECT_GT(looks, 1) << "the pipe never filled";
    EXPECT_EQ(got, text);
    stream.detach();
  }
}
