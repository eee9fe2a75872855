#pragma once

// Coordination between the tasks of the one event loop. Everything here runs on
// a single-threaded io_context, so none of it needs an OS lock.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace rescheck {

namespace asio = boost::asio;

// A mutual-exclusion lock for coroutines: waiters queue in arrival order and
// nobody blocks the loop. A one-slot channel holds the "taken" token.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : slot_(ex, 1) {}

  asio::awaitable<void> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    held_ = true;
  }

  void unlock() {
    held_ = false;
    slot_.try_receive([](boost::system::error_code) {});
  }

  bool held() const { return held_; }

 private:
  asio::experimental::channel<void(boost::system::error_code)> slot_;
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
