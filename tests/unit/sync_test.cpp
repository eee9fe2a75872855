// The coroutine lock that orders the writes on the server connection: waiters
// take it in arrival order, and one with a deadline either has it by then or
// never gets it.

#include "client/support/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rescheck::AsyncMutex;
using Clock = AsyncMutex::Clock;

asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes the lock (with a deadline when `patience` is given), notes the
// outcome, and holds the lock for `hold` before it lets go.
asio::awaitable<void> taker(AsyncMutex& m, std::vector<std::string>& log, std::string name,
                            std::optional<Clock::duration> patience, Clock::duration hold) {
  bool taken = true;
  if (patience)
    taken = co_await m.lockUntil(Clock::now() + *patience);
  else
    co_await m.lock();
  log.push_back(name + (taken ? " took" : " gave up"));
  if (!taken) co_return;
  co_await sleepFor(hold);
  log.push_back(name + " let go");
  m.unlock();
}

TEST(AsyncMutex, WaitersTakeItInArrivalOrder) {
  asio::io_context ioc;
  AsyncMutex m(ioc.get_executor());
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c", "d"})
    asio::co_spawn(ioc, taker(m, log, name, std::nullopt, 10ms), asio::detached);
  ioc.run_for(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"a took", "a let go", "b took", "b let go", "c took", "c let go",
                                           "d took", "d let go"}));
  EXPECT_FALSE(m.held());
}

// A waiter whose time runs out gives up without the lock and leaves the
// queue; the holder is not disturbed, and the lock then passes to the next
// waiter behind it.
TEST(AsyncMutex, DeadlineEndsTheWaitWithoutTheLock) {
  asio::io_context ioc;
  AsyncMutex m(ioc.get_executor());
  std::vector<std::string> log;
  asio::co_spawn(ioc, taker(m, log, "holder", std::nullopt, 400ms), asio::detached);
  asio::co_spawn(ioc, taker(m, log, "hasty", 100ms, 0ms), asio::detached);
  asio::co_spawn(ioc, taker(m, log, "patient", std::nullopt, 0ms), asio::detached);
  asio::co_spawn(ioc, taker(m, log, "in time", 2s, 0ms), asio::detached);
  const auto start = Clock::now();
  ioc.run_for(5s);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(log, (std::vector<std::string>{"holder took", "hasty gave up", "holder let go", "patient took",
                                           "patient let go", "in time took", "in time let go"}));
  EXPECT_FALSE(m.held());
}

// The lock is let go after a waiter's deadline has passed but before that
// waiter has woken: it must not be handed the lock it no longer waits for.
TEST(AsyncMutex, ALapsedWaiterIsPassedOver) {
  asio::io_context ioc;
  AsyncMutex m(ioc.get_executor());
  std::vector<std::string> log;
  auto holder = [&]() -> asio::awaitable<void> {
    co_await m.lock();
    co_await sleepFor(10ms);             // the others queue up
    std::this_thread::sleep_for(150ms);  // the loop is blocked past the deadline
    log.push_back("holder let go");
    m.unlock();
  };
  asio::co_spawn(ioc, holder(), asio::detached);
  asio::co_spawn(ioc, taker(m, log, "lapsed", 50ms, 0ms), asio::detached);
  asio::co_spawn(ioc, taker(m, log, "next", std::nullopt, 0ms), asio::detached);
  ioc.run_for(5s);
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "holder let go");
  // The next waiter takes it; the lapsed one gives up, whichever wakes first.
  EXPECT_NE(std::find(log.begin(), log.end(), "lapsed gave up"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "lapsed took"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "next took"), log.end());
  EXPECT_FALSE(m.held());
}

}  // namespace
