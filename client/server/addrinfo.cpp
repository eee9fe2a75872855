#include "client/server/addrinfo.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "client/support/threads.hpp"

namespace rescheck {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the waiting task and the resolving thread share. The thread reaches
// the loop only through `wake`, and only while `waiting`; the task clears
// both, under the mutex, whichever way it stops waiting.
struct Pending {
  std::mutex mutex;
  bool waiting = true;
  std::optional<HostAddresses> result;
  std::function<void()> wake;
};

}  // namespace

HostAddresses systemResolve(const std::string& host, std::uint16_t port) {
  // Asio's blocking form calls getaddrinfo in this very thread, and turns its
  // failures into the texts that the dial reports; the io_context is only
  // what a resolver object needs to exist.
  asio::io_context context;
  tcp::resolver resolver(context);
  HostAddresses out;
  for (const auto& entry : resolver.resolve(host, std::to_string(port), out.error))
    out.endpoints.push_back(entry.endpoint());
  return out;
}

asio::awaitable<HostAddresses> resolveBefore(ResolveHost resolve, std::string host, std::uint16_t port,
                                             std::chrono::steady_clock::time_point deadline) {
  const HostAddresses timedOut{{}, boost::beast::error::timeout};
  if (std::chrono::steady_clock::now() >= deadline) co_return timedOut;
  const auto ex = co_await asio::this_coro::executor;
  // The timer is the task's wait: its deadline, or a cancel posted by the
  // thread when the result is in, ends it.
  const auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  const auto pending = std::make_shared<Pending>();
  pending->wake = [ex, weakTimer = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(ex, [weakTimer] {
      if (const auto t = weakTimer.lock()) t->cancel();
    });
  };
  // Also when the task is destroyed with its loop while it waits.
  struct StopWaiting {
    Pending& pending;
    ~StopWaiting() {
      const std::lock_guard lock(pending.mutex);
      pending.waiting = false;
      pending.wake = nullptr;
    }
  } stopWaiting{*pending};

  try {
    startHelperThread("name-resolve", [pending, resolve = std::move(resolve), host, port] {
      HostAddresses found = resolve(host, port);
      const std::lock_guard lock(pending->mutex);
      if (!pending->waiting) return;  // abandoned: nobody wants it any more
      pending->result = std::move(found);
      pending->wake();
    }).detach();
  } catch (const std::system_error& e) {
    co_return HostAddresses{{}, boost::system::error_code(e.code())};
  }

  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::optional<HostAddresses> result;
  {
    const std::lock_guard lock(pending->mutex);
    pending->waiting = false;
    pending->wake = nullptr;
    result = std::move(pending->result);
  }
  co_return result ? std::move(*result) : timedOut;
}

}  // namespace rescheck
