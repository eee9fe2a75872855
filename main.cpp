// rescheck: the command-line agent of a service that examines DNS resolvers.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "client/lookups/lookup.hpp"
#include "client/messages/first_request.hpp"
#include "client/server/connection.hpp"
#include "client/server/dial.hpp"
#include "client/support/flags.hpp"
#include "client/support/output.hpp"
#include "client/support/url.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace rescheck;

namespace {

// The interrupt queue: room for one SIGINT. The handler only sets the flag and
// wakes the loop through a pipe; a SIGINT that finds the flag set is dropped.
std::atomic<bool> interruptQueued{false};
int interruptPipe[2] = {-1, -1};

extern "C" void onInterrupt(int) {
  if (!interruptQueued.exchange(true)) {
    const int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &byte, 1);
    errno = saved;
  }
}

// Returns the errno of a pipe that could not be made: without it no
// interrupt could ever wake the final wait, so the client cannot run at all.
int subscribeInterrupts() {
  if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  return 0;
}

// Thousands of lookups in flight each hold a socket.
void raiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The kernel grows a process's descriptor table by doubling it, and while the
// process has more than one thread each growth waits for an RCU grace period,
// stalling every thread that opens a descriptor meanwhile: tens of
// milliseconds at a time on a busy machine, several times over on the way to
// thousands of sockets. Growing the table once, now, while this is the only
// thread, costs none of that; the table never shrinks.
void reserveDescriptorTable() {
  constexpr rlim_t kReserved = 65536;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t top = std::min(rl.rlim_cur, kReserved);
  if (top < 2) return;
  // Any open descriptor will do as the one to copy; the copy is closed again.
  for (const int from : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
    const int fd = ::fcntl(from, F_DUPFD_CLOEXEC, static_cast<int>(top - 1));
    if (fd >= 0) {
      ::close(fd);
      return;
    }
  }
}

// Waits until an interrupt is in the queue and takes it.
asio::awaitable<void> takeInterrupt(asio::posix::stream_descriptor& wake) {
  char byte;
  while (!interruptQueued.load()) {
    co_await wake.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  }
}

enum class WaitResult { done, interrupt };

asio::awaitable<WaitResult> finalWait(DoneSignal& done, asio::posix::stream_descriptor& wake) {
  if (!(done.given() && interruptQueued.load())) {
    co_await (done.wait() || takeInterrupt(wake));
  }
  const bool isDone = done.given();
  const bool isInterrupt = interruptQueued.load();
  WaitResult result = WaitResult::interrupt;
  if (isDone && isInterrupt) {
    // Both ready at once: neither may be preferred.
    std::random_device coin;
    result = (coin() & 1) ? WaitResult::done : WaitResult::interrupt;
  } else if (isDone) {
    result = WaitResult::done;
  }
  // Taking the interrupt empties the queue; a later SIGINT lands there and is
  // never taken.
  if (result == WaitResult::interrupt) interruptQueued.store(false);
  co_return result;
}

asio::awaitable<void> graceWait(DoneSignal& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await (done.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> mainTask(const Options& opts, std::string url) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor wake(ex, ::dup(interruptPipe[0]));

  DialOutcome dialled = co_await dial(url, opts.tlsSkipVerify);
  if (!dialled.error.empty()) {
    co_await logEntry("dial:" + dialled.error);
    ::_exit(1);
  }
  Connection conn(std::move(dialled.server));
  DoneSignal done(ex);
  LookupChannel lookups(ex, 0);

  asio::co_spawn(ex, dispatchLookups(conn, done, lookups, {opts.res, opts.resTimeout, opts.dumpDns}),
                 asio::detached);
  asio::co_spawn(ex, readMessages(conn, done, lookups, opts.done), asio::detached);

  if (suiteIgnored(opts)) co_await logEntry("ignoring -suite since -checks has been specified");
  if (!co_await conn.send(firstRequest(opts))) {
    if (co_await finalWait(done, wake) == WaitResult::interrupt) {
      co_await logEntry("interrupt");
      // A write that the server no longer takes may hold the write lock for
      // good, and later interrupts are ignored: the close frame gets one
      // second, its wait for the locks included, and past that it counts as
      // a close frame that cannot be written.
      if (auto ec = co_await conn.writeClose(std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
        co_await logEntry("write close: " + ec.message());
      } else {
        co_await graceWait(done);
        co_await conn.close();
      }
    } else {
      co_await conn.close();
    }
  }
  // The close arranged after the dial; a second close does nothing.
  co_await conn.close();
}

}  // namespace

int main(int argc, char** argv) {
  parseCommandLine(argc, argv);
  if (const int err = subscribeInterrupts()) {
    logLine(std::string("pipe2: ") + std::strerror(err));
    ::_exit(1);
  }
  Options& opts = options();
  completePort(opts);
  raiseOpenFileLimit();
  reserveDescriptorTable();

  std::string url = serverUrl(opts.addr, opts.port, opts.noSsl);
  logLine("connecting to " + url);

  asio::io_context ioc(1);
  // From here on the loop writes both streams, and a stream that nobody
  // reads holds up only the task that writes to it.
  attachStandardStreams(ioc);
  asio::co_spawn(ioc, mainTask(opts, std::move(url)), [](std::exception_ptr e) {
    // Whenever the main task returns the process ends, abandoning every
    // other task, also one that waits for a stream to take its output: what
    // the streams have taken stays written.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logLine(std::string("fatal: ") + ex.what());  // written only if stderr takes it at once
      }
    }
    ::_exit(0);
  });
  ioc.run();
  ::_exit(0);
}
