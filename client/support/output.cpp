#include "client/support/output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <utility>

namespace rescheck {

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The two parts as an iovec pair, past the first `done` bytes.
int partsFrom(std::string_view first, std::string_view second, std::size_t done, iovec (&parts)[2]) {
  int count = 0;
  if (done < first.size()) {
    parts[count++] = {const_cast<char*>(first.data() + done), first.size() - done};
    done = 0;
  } else {
    done -= first.size();
  }
  if (done < second.size()) parts[count++] = {const_cast<char*>(second.data() + done), second.size() - done};
  return count;
}

// Waits until `fd` takes more; for a descriptor that its parent made
// non-blocking (its flags are not ours to change).
void awaitRoom(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// A line longer than PIPE_BUF goes to a pipe in stretches of at most this.
constexpr std::size_t kLongLineStretch = std::size_t{64} << 10;

// Where the first or (with `last`) the last line feed in [begin, end) of
// `first` then `second` is, counted over both; npos when there is none.
std::size_t findFeed(std::string_view first, std::string_view second, std::size_t begin, std::size_t end,
                     bool last) {
  const std::size_t split = first.size();
  const auto inFirst = [&]() -> std::size_t {
    if (begin >= split) return std::string_view::npos;
    const std::string_view part = first.substr(begin, std::min(end, split) - begin);
    const std::size_t at = last ? part.rfind('\n') : part.find('\n');
    return at == std::string_view::npos ? at : begin + at;
  };
  const auto inSecond = [&]() -> std::size_t {
    if (end <= split) return std::string_view::npos;
    const std::size_t from = std::max(begin, split) - split;
    const std::string_view part = second.substr(from, end - split - from);
    const std::size_t at = last ? part.rfind('\n') : part.find('\n');
    return at == std::string_view::npos ? at : split + from + at;
  };
  const std::size_t a = last ? inSecond() : inFirst();
  return a != std::string_view::npos ? a : (last ? inFirst() : inSecond());
}

// Where a run of whole lines that starts at `from` in `first` then `second`
// ends: the end of the text when the rest fits in `limit` bytes, else behind
// the last line feed within `limit` bytes. A first line longer than that
// goes in stretches of at most `stretch` bytes, the last up to its feed: the
// search never looks further, so that a line of many megabytes that a pipe
// takes a little at a time is not searched to its end at every turn.
std::size_t lineRunEnd(std::string_view first, std::string_view second, std::size_t from, std::size_t limit,
                       std::size_t stretch) {
  const std::size_t total = first.size() + second.size();
  if (total - from <= limit) return total;
  std::size_t feed = findFeed(first, second, from, from + limit, true);
  if (feed != std::string_view::npos) return feed + 1;
  const std::size_t reach = std::min(total, from + std::max(limit, stretch));
  feed = findFeed(first, second, from + limit, reach, false);
  return feed != std::string_view::npos ? feed + 1 : reach;
}

// Gives up a stream's turn however the task that holds it ends.
struct Release {
  AsyncMutex& turns;
  ~Release() { turns.unlock(); }
};

}  // namespace

void writeAll(int fd, std::string_view first, std::string_view second) {
  const std::size_t total = first.size() + second.size();
  for (std::size_t done = 0; done < total;) {
    iovec parts[2];
    const int count = partsFrom(first, second, done, parts);
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        awaitRoom(fd);
        continue;
      }
      return;  // a failed write of output is not reported
    }
    done += static_cast<std::size_t>(n);
  }
}

void writeAll(int fd, std::string_view bytes) {
  writeAll(fd, bytes, {});
}

// ---- the stream -------------------------------------------------------------

OutputStream::~OutputStream() {
  // A stream still attached when the process ends belongs to a loop that may
  // be gone already: its descriptors are left to the kernel.
  if (waiter_) (void)waiter_.release();
}

void OutputStream::attach(asio::io_context& loop, OutputStream* shareWith) {
  if (attached()) return;
  struct stat st {};
  way_ = Way::blocking;
  out_ = fd_;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (::fstat(fd_, &st) != 0 || flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    // A closed stream, or one not open for writing (a descriptor that took
    // a closed stream's number, such as a pipe's reading end): every write
    // fails at once, and that is not reported.
    way_ = Way::plain;
  } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    // Never reopened: a description of our own would have an offset of its own.
    way_ = Way::plain;
  } else if (S_ISSOCK(st.st_mode)) {
    // A socket cannot be reopened, but it can be written without blocking
    // with MSG_DONTWAIT. Asio would make a descriptor that it waits on
    // non-blocking, which must not happen to one that we share with our
    // parent; so an epoll of our own watches the socket, and Asio waits on
    // that.
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    if (epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &ev) == 0) {
      way_ = Way::socket;
      waiter_ = std::make_unique<asio::posix::stream_descriptor>(loop, epoll_);
    } else if (epoll_ >= 0) {
      ::close(epoll_);
      epoll_ = -1;
    }
  } else {
    // A pipe, FIFO or terminal: a file description of our own for the same
    // object, which we may make non-blocking without touching the one that
    // the shell and other processes share with us. Where /proc is not there
    // to open it through, writes stay blocking, as they were before the loop.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      way_ = S_ISFIFO(st.st_mode) ? Way::pipe : Way::own;
      out_ = own;
      waiter_ = std::make_unique<asio::posix::stream_descriptor>(loop, own);
    }
  }
  shared_ = shareWith;
  if (!shared_) turns_.emplace(loop.get_executor());
  loop_.store(&loop, std::memory_order_release);
}

void OutputStream::detach() {
  if (!attached()) return;
  loop_.store(nullptr, std::memory_order_release);
  waiter_.reset();               // closes our own descriptor, never the inherited one
  if (epoll_ >= 0) epoll_ = -1;  // closed with its waiter
  out_ = -1;
  way_ = Way::blocking;
  turns_.reset();
  shared_ = nullptr;
}

bool OutputStream::onLoop() const {
  asio::io_context* loop = loop_.load(std::memory_order_acquire);
  return loop != nullptr && loop->get_executor().running_in_this_thread();
}

long OutputStream::attempt(std::string_view first, std::string_view second) {
  if (way_ == Way::pipe) return attemptWholeLines(first, second);
  iovec parts[2];
  const int count = partsFrom(first, second, 0, parts);
  if (count == 0) return 0;
  if (way_ == Way::socket) {
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // No MSG_NOSIGNAL: a reader that has gone away ends the process, as on
    // every other kind of stream.
    return ::sendmsg(out_, &msg, MSG_DONTWAIT);
  }
  return ::writev(out_, parts, count);
}

// The process ends without waiting for output, and a write that a pipe
// takes only in part would then leave half a line behind for the reader. A
// pipe takes a write of at most PIPE_BUF bytes whole or not at all, so lines
// go to it in runs of whole lines of at most that size, each one write; a
// line longer than that goes on its own, in stretches, and may still be cut.
long OutputStream::attemptWholeLines(std::string_view first, std::string_view second) {
  const std::size_t total = first.size() + second.size();
  std::size_t done = 0;
  while (done < total) {
    const std::size_t end = lineRunEnd(first, second, done, PIPE_BUF, kLongLineStretch);
    iovec parts[2];
    int count = partsFrom(first, second, done, parts);
    // Cut the iovecs at `end`.
    std::size_t left = end - done;
    for (int i = 0; i < count; ++i) {
      if (parts[i].iov_len >= left) {
        parts[i].iov_len = left;
        count = i + 1;
        break;
      }
      left -= parts[i].iov_len;
    }
    const ssize_t n = ::writev(out_, parts, count);
    if (n < 0) {
      if (done > 0 && errno != EINTR) return static_cast<long>(done);
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(n);
    if (done < end) break;  // a line longer than PIPE_BUF, taken in part
  }
  return static_cast<long>(done);
}

asio::awaitable<void> OutputStream::writable() {
  if (way_ == Way::socket) {
    // Armed anew before each wait: room that came after the last look is
    // reported to the loop as a fresh event.
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &ev);
    co_await waiter_->async_wait(asio::posix::descriptor_base::wait_read, useTuple);
  } else {
    co_await waiter_->async_wait(asio::posix::descriptor_base::wait_write, useTuple);
  }
}

asio::awaitable<std::size_t> OutputStream::writeSomeOnLoop(std::string_view first, std::string_view second) {
  const std::size_t total = first.size() + second.size();
  if (total == 0) co_return 0;
  if (way_ == Way::blocking) {
    writeAll(out_, first, second);
    co_return total;
  }
  for (;;) {
    const long n = attempt(first, second);
    if (n > 0) co_return static_cast<std::size_t>(n);
    if (n == 0) co_return total;  // a stream that takes nothing and says no more: given up
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waiter_) {
      co_await writable();
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A regular file does not say this; should anything else, wait
      // as before the loop did.
      writeAll(out_, first, second);
    }
    co_return total;  // failed: not reported, and counted as written
  }
}

asio::awaitable<void> OutputStream::writeRest(std::string_view first, std::string_view second) {
  const std::size_t total = first.size() + second.size();
  for (std::size_t done = 0; done < total;) {
    iovec parts[2];
    const int count = partsFrom(first, second, done, parts);
    const std::string_view a(static_cast<const char*>(parts[0].iov_base), parts[0].iov_len);
    const std::string_view b =
        count > 1 ? std::string_view(static_cast<const char*>(parts[1].iov_base), parts[1].iov_len)
                  : std::string_view();
    done += co_await writeSomeOnLoop(a, b);
  }
}

asio::awaitable<void> OutputStream::writeOnLoop(std::string_view first, std::string_view second) {
  AsyncMutex& turns = lock();
  if (turns.tryLock()) {
    // The fast path: a stream that takes it all at once costs one write.
    const std::size_t total = first.size() + second.size();
    const long n = way_ == Way::blocking ? -1 : attempt(first, second);
    if (n >= 0 && static_cast<std::size_t>(n) == total) {
      turns.unlock();
      co_return;
    }
    const Release release{turns};
    const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (done < first.size()) {
      co_await writeRest(first.substr(done), second);
    } else {
      co_await writeRest(second.substr(done - first.size()), {});
    }
    co_return;
  }
  co_await turns.lock();
  const Release release{turns};
  co_await writeRest(first, second);
}

asio::awaitable<void> OutputStream::write(std::string_view first, std::string_view second) {
  asio::io_context* loop = loop_.load(std::memory_order_acquire);
  if (loop == nullptr) {
    const std::lock_guard guard(blockingLock_);
    writeAll(fd_, first, second);
    co_return;
  }
  if (!loop->get_executor().running_in_this_thread()) {
    // Another thread (a resolver's exchange thread): the loop writes, and
    // this task waits for it; the texts live in the waiting frame meanwhile.
    co_await asio::co_spawn(*loop, writeOnLoop(first, second), asio::use_awaitable);
    co_return;
  }
  co_await writeOnLoop(first, second);
}

void OutputStream::writeDetached(std::string text) {
  asio::io_context* loop = loop_.load(std::memory_order_acquire);
  if (loop == nullptr) {
    const std::lock_guard guard(blockingLock_);
    writeAll(fd_, text);
    return;
  }
  if (onLoop() && way_ != Way::blocking && !lock().held()) {
    // Most of the time the stream takes it at once, before anything else runs.
    const long n = attempt(text, {});
    if (n >= 0 && static_cast<std::size_t>(n) == text.size()) return;
    if (n > 0) text.erase(0, static_cast<std::size_t>(n));
    // The turn is taken now, for the task below, so that nothing written
    // later gets in before the rest of this.
    lock().tryLock();
    asio::co_spawn(
        *loop,
        [this, text = std::move(text)]() -> asio::awaitable<void> {
          const Release release{lock()};
          co_await writeRest(text, {});
        },
        asio::detached);
    return;
  }
  asio::co_spawn(
      *loop, [this, text = std::move(text)]() -> asio::awaitable<void> { co_await writeOnLoop(text, {}); },
      asio::detached);
}

// ---- turns ------------------------------------------------------------------

asio::awaitable<OutputStream::Turn> OutputStream::take() {
  if (attached()) co_await lock().lock();
  co_return Turn(this);
}

OutputStream::Turn::~Turn() {
  if (stream_ != nullptr && stream_->attached()) stream_->lock().unlock();
}

asio::awaitable<std::size_t> OutputStream::Turn::writeSome(std::string_view first, std::string_view second) {
  if (!stream_->attached()) {
    const std::lock_guard guard(stream_->blockingLock_);
    writeAll(stream_->fd_, first, second);
    co_return first.size() + second.size();
  }
  co_return co_await stream_->writeSomeOnLoop(first, second);
}

// ---- the standard streams ---------------------------------------------------

OutputStream& standardOutput() {
  static OutputStream stream(STDOUT_FILENO);
  return stream;
}

OutputStream& standardError() {
  static OutputStream stream(STDERR_FILENO);
  return stream;
}

void attachStandardStreams(asio::io_context& loop) {
  standardOutput().attach(loop);
  // Standard error sent where standard output goes (2>&1 into a pipe, or
  // both at one terminal) takes turns with it: a line written in parts
  // must not have a log entry land between its parts.
  struct stat out {
  }, err{};
  const bool same = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                    out.st_dev == err.st_dev && out.st_ino == err.st_ino && !S_ISREG(out.st_mode);
  standardError().attach(loop, same ? &standardOutput() : nullptr);
}

void detachStandardStreams() {
  standardError().detach();
  standardOutput().detach();
}

namespace {

bool endsInLineFeed(std::string_view entry) {
  return !entry.empty() && entry.back() == '\n';
}

}  // namespace

asio::awaitable<void> logEntry(std::string_view entry) {
  co_await standardError().write(entry, endsInLineFeed(entry) ? std::string_view() : "\n");
}

void logLine(std::string_view entry) {
  std::string text(entry);
  if (!endsInLineFeed(entry)) text.push_back('\n');
  standardError().writeDetached(std::move(text));
}

asio::awaitable<void> printLines(std::string_view lines) {
  co_await standardOutput().write(lines);
}

}  // namespace rescheck
