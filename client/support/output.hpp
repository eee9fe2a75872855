#pragma once

// Standard output and standard error.
//
// Every line reaches its stream whole and nothing is buffered: a line is
// written before the client acts on what it shows, so that whatever the
// server has seen the client do, the streams show already, even if the
// process is killed. A reader that has gone away ends the process through
// SIGPIPE, which is left at its default action on purpose.
//
// Before the event loop runs, writes block. Once a stream is attached to the
// loop, it is written by the loop's thread alone, without ever blocking it: a
// write that the stream does not take at once holds up the task that makes
// it, and only that task, until the stream takes the rest. A stream that
// nobody reads therefore stalls its writer, never the loop.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/support/sync.hpp"

namespace rescheck {

// Blocking writes of every byte, looping on partial writes; a descriptor
// that its parent made non-blocking is waited for instead of being given up
// on. A failed write is not reported.
void writeAll(int fd, std::string_view bytes);
// `first` and then `second`, in one writev where the stream takes it all.
void writeAll(int fd, std::string_view first, std::string_view second);

class OutputStream {
 public:
  explicit OutputStream(int fd) : fd_(fd) {}
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  int fd() const { return fd_; }

  // From now on the stream is written by the thread that runs `loop`, without
  // blocking it. Writes from other threads are handed to that loop. `shareWith`
  // is another stream on the same file (standard error sent where standard
  // output goes): the two then take turns, so that their lines never mix.
  void attach(asio::io_context& loop, OutputStream* shareWith = nullptr);
  // Back to blocking writes; the loop must still exist.
  void detach();
  bool attached() const { return loop_.load(std::memory_order_acquire) != nullptr; }

  // Writes `first` and then `second`, all of them, as one piece of output
  // that nothing else on this stream gets between; in the order of the calls.
  // When the stream takes them at once this is one system call and no
  // suspension.
  asio::awaitable<void> write(std::string_view first, std::string_view second = {});

  // For a caller that cannot wait (the last words before the process ends, a
  // note made outside any task): written at once when the stream takes it,
  // otherwise finished in the background, in order with everything else.
  void writeDetached(std::string text);

  // The stream for a series of writes that nothing else gets between, each
  // reporting how much of it is out, so that the caller can act on what the
  // stream has taken while the rest waits. Attached, a turn belongs to the
  // loop's thread; the stream is free again once the turn is destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // Writes at least one byte of `first` then `second` (waiting until the
    // stream takes some) and returns how many went out. A stream that fails
    // counts as having taken everything: output failures are not acted on.
    asio::awaitable<std::size_t> writeSome(std::string_view first, std::string_view second = {});

   private:
    friend class OutputStream;
    explicit Turn(OutputStream* stream) : stream_(stream) {}
    OutputStream* stream_;
  };
  asio::awaitable<Turn> take();

 private:
  // How an attached stream is written without blocking.
  enum class Way {
    plain,     // a regular file or a block device: a write never stalls
    own,       // a file description of our own for the same terminal, non-blocking
    pipe,      // the same for a pipe or FIFO, written in runs of whole lines (see attempt)
    socket,    // the inherited socket, with MSG_DONTWAIT, its writability watched by an epoll of our own
    blocking,  // nothing better was possible: blocking writes, as before the loop
  };

  asio::awaitable<void> writeOnLoop(std::string_view first, std::string_view second);
  asio::awaitable<void> writeRest(std::string_view first, std::string_view second);
  // One non-blocking attempt; the bytes written, or -1 with errno set. On a
  // pipe, what it has taken ends with a whole line.
  long attempt(std::string_view first, std::string_view second);
  long attemptWholeLines(std::string_view first, std::string_view second);
  asio::awaitable<std::size_t> writeSomeOnLoop(std::string_view first, std::string_view second);
  asio::awaitable<void> writable();
  bool onLoop() const;
  AsyncMutex& lock() { return shared_ ? *shared_->turns_ : *turns_; }

  int fd_;
  std::atomic<asio::io_context*> loop_{nullptr};
  Way way_ = Way::blocking;
  int out_ = -1;    // what an attached stream writes to
  int epoll_ = -1;  // Way::socket: watches the inherited socket for room
  std::unique_ptr<asio::posix::stream_descriptor> waiter_;  // our own descriptor to wait on
  std::optional<AsyncMutex> turns_;
  OutputStream* shared_ = nullptr;
  std::mutex blockingLock_;  // before the loop: callers on several threads
};

OutputStream& standardOutput();
OutputStream& standardError();
// Attaches both standard streams to `loop` (one turn for both when they are
// the same file), and detaches them again.
void attachStandardStreams(asio::io_context& loop);
void detachStandardStreams();

// The log: standard error, no prefix, no date; one entry per call, ended by a
// line feed (added only when the entry does not already end in one).
asio::awaitable<void> logEntry(std::string_view entry);
// The same for callers outside any task: blocking before the loop runs,
// detached (see writeDetached) after.
void logLine(std::string_view entry);

// Whole lines on standard output.
asio::awaitable<void> printLines(std::string_view lines);

}  // namespace rescheck
