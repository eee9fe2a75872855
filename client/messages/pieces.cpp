#include "client/messages/pieces.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "client/messages/json_reader.hpp"
#include "client/support/output.hpp"
#include "client/support/threads.hpp"

namespace rescheck {

bool endsTheRun(const ClientMsg& env) {
  return env.List || env.ListRegion || env.ListSuite || (env.Prepare && !env.Prepare->Err.empty());
}

bool asksForAction(const ClientMsg& env, bool endOnRating) {
  return endsTheRun(env) || env.Prepare || env.Lookup || (env.Rating && endOnRating);
}

bool onlyEchoed(std::string_view piece, bool endOnRating, ClientMsg& scratch) {
  return !decode(piece, scratch, DecodeDepth::steering) && !asksForAction(scratch, endOnRating);
}

std::size_t pieceEnd(std::string_view message, std::size_t begin) {
  const std::size_t lf = message.find('\n', begin);
  return lf == std::string_view::npos ? message.size() : lf;
}

std::vector<std::size_t> pieceStarts(std::string_view message) {
  std::vector<std::size_t> starts{0};
  for (std::size_t lf = message.find('\n'); lf != std::string_view::npos; lf = message.find('\n', lf + 1))
    starts.push_back(lf + 1);
  return starts;
}

namespace {

// Threads that share out the parts of one job with the thread that hands it
// in. They are started once, on first use, and sleep between jobs; the
// reader task is their only customer, so jobs never overlap.
class Pool {
 public:
  static Pool& instance() {
    static Pool pool;
    return pool;
  }

  // Runs job(i) for every i below n, on the workers and the calling thread,
  // and returns once all have run. An exception from a part is rethrown here.
  void run(std::size_t n, const std::function<void(std::size_t)>& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      parts_ = n;
      next_.store(0, std::memory_order_relaxed);
      busy_ = workers_.size();
      ++generation_;
    }
    wake_.notify_all();
    drain(job, n);
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

 private:
  Pool() {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::min(hardware, 8u) - 1;
    try {
      for (unsigned i = 0; i < count; ++i)
        workers_.push_back(startHelperThread("piece-scan", [this] { work(); }));
    } catch (const std::system_error&) {
      // Fewer threads than hoped for: the calling thread does the rest.
    }
  }

  void work() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const auto* job = job_;
      const std::size_t n = parts_;
      lock.unlock();
      drain(*job, n);
      lock.lock();
      if (--busy_ == 0) idle_.notify_one();
    }
  }

  void drain(const std::function<void(std::size_t)>& job, std::size_t n) {
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n;) {
      try {
        job(i);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t parts_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
};

// The pieces that need handling among those that start in [begin, end),
// appended to `out`.
// Piece starts are 0 and every offset after a line feed; the message's last
// piece ends at its end, so `end` may be one past it.
void scan(std::string_view message, std::size_t begin, std::size_t end, bool endOnRating,
          std::vector<std::size_t>& out) {
  ClientMsg scratch;
  for (std::size_t at = begin; at < end;) {
    const std::size_t stop = pieceEnd(message, at);
    if (!onlyEchoed(message.substr(at, stop - at), endOnRating, scratch)) out.push_back(at);
    at = stop + 1;
  }
}

}  // namespace

std::vector<std::size_t> piecesToHandle(std::string_view message, bool endOnRating, ScanSplit split) {
  std::vector<std::size_t> toHandle;
  const std::size_t past = message.size() + 1;  // one past the start of the last piece
  if (message.size() < split.parallelFrom) {
    scan(message, 0, past, endOnRating, toHandle);
    return toHandle;
  }

  // Parts of about equal size, each moved on to start where a piece does, and
  // several per thread, so that a part of slow pieces holds nobody up long.
  const std::size_t want = std::max<std::size_t>(1, std::thread::hardware_concurrency()) * 8;
  const std::size_t size = std::max(split.minPart, message.size() / want + 1);
  std::vector<std::size_t> starts{0};
  while (starts.back() < past) {
    const std::size_t target = starts.back() + size;
    starts.push_back(target >= message.size() ? past : pieceEnd(message, target) + 1);
  }
  std::vector<std::vector<std::size_t>> found(starts.size() - 1);
  Pool::instance().run(
      found.size(), [&](std::size_t i) { scan(message, starts[i], starts[i + 1], endOnRating, found[i]); });
  for (const auto& part : found) toHandle.insert(toHandle.end(), part.begin(), part.end());
  return toHandle;
}

bool PieceEcho::done() const {
  if (end_ < message_.size()) return from_ == end_ + 1;
  return from_ == end_ && lastLineFeedOut_;
}

void PieceEcho::cut() {
  const char* base = message_.data();
  endsWithLineFeed_ = false;
  // Left to write: the bytes from `from_` to `end_`, and a line feed.
  if (end_ + 1 - from_ > maxWrite_) {
    // Cut after the last line feed that fits, or after the first one when a
    // single line is longer than a write.
    const void* at = memrchr(base + from_, '\n', maxWrite_);
    if (at == nullptr) at = std::memchr(base + from_ + maxWrite_, '\n', end_ - from_ - maxWrite_);
    if (at != nullptr) {
      stretchEnd_ = static_cast<std::size_t>(static_cast<const char*>(at) - base) + 1;
      return;
    }
  }
  if (end_ < message_.size()) {
    stretchEnd_ = end_ + 1;
  } else {
    stretchEnd_ = end_;
    endsWithLineFeed_ = true;
  }
}

void PieceEcho::advance(std::size_t n) {
  const std::size_t lines = stretchEnd_ - from_;
  from_ += std::min(n, lines);
  if (n > lines) lastLineFeedOut_ = true;
  if (from_ == stretchEnd_ && !endsWithLineFeed_ && !done()) cut();
}

asio::awaitable<void> echoPieces(OutputStream& out, std::string_view message, std::size_t from,
                                 std::size_t end, std::size_t maxWrite) {
  OutputStream::Turn turn = co_await out.take();
  for (PieceEcho echo(message, from, end, maxWrite); !echo.done();) {
    const auto [lines, lineFeed] = echo.next();
    echo.advance(co_await turn.writeSome(lines, lineFeed));
  }
}

}  // namespace rescheck
