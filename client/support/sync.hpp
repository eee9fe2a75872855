#pragma once

// Coordination between the tasks of the one event loop. Everything here runs on
// a single-threaded io_context, so none of it needs an OS lock.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <utility>

namespace rescheck {

namespace asio = boost::asio;

// A mutual-exclusion lock for coroutines: waiters queue in arrival order and
// nobody blocks the loop. A waiter may give itself a deadline: a frame that
// must go out within a second cannot wait behind a write that the network no
// longer takes. The lock passes straight from the holder to the next waiter
// whose time has not run out, so a waiter that wakes either holds it or
// never will.
class AsyncMutex {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits as long as it takes.
  asio::awaitable<void> lock() {
    const bool taken = co_await lockUntil(Clock::time_point::max());
    // Only a cancellation from outside ends this wait without the lock.
    if (!taken) throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  }

  // True once the lock is taken; false when `deadline` came first (or the
  // wait was cancelled), and then the lock is not held.
  asio::awaitable<bool> lockUntil(Clock::time_point deadline) {
    if (!held_) {
      held_ = true;
      co_return true;
    }
    Waiter self{asio::steady_timer(ex_, deadline), false};
    waiters_.push_back(&self);
    // The waiter leaves the queue when its wait ends, not when its frame is
    // destroyed: a coroutine dropped with its io_context may outlive the lock.
    boost::system::error_code ec;
    try {
      co_await self.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      std::erase(waiters_, &self);
      if (self.granted) unlock();
      throw;
    }
    std::erase(waiters_, &self);
    co_return self.granted;
  }

  // Takes the lock only when that needs no wait.
  bool tryLock() {
    if (held_) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    while (!waiters_.empty()) {
      Waiter* next = waiters_.front();
      waiters_.pop_front();
      // One whose time is up wakes on its own and finds the lock not given.
      if (next->timer.expiry() <= Clock::now()) continue;
      next->granted = true;
      next->timer.cancel();
      return;  // held_ stays set: the lock has passed on
    }
    held_ = false;
  }

  bool held() const { return held_; }

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool granted;
  };

  asio::any_io_executor ex_;
  std::deque<Waiter*> waiters_;
  bool held_ = false;
};

// A one-time signal: once given it stays given, and every wait on it, present
// or later, returns.
class DoneSignal {
 public:
  explicit DoneSignal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  void give() {
    given_ = true;
    timer_.cancel();
  }

  bool given() const { return given_; }

  asio::awaitable<void> wait() {
    while (!given_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Giving the signal cancels the timer; so does a cancellation of this
      // wait from outside (the other side of an `||` won), which must end it.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  asio::steady_timer timer_;
  bool given_ = false;
};

}  // namespace rescheck
