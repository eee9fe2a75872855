#include "client/lookups/resolver.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "client/lookups/dnswire.hpp"
#include "client/support/output.hpp"
#include "client/support/random.hpp"
#include "client/support/threads.hpp"
#include "client/support/url.hpp"

namespace rescheck {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using dnswire::Parsed;
using std::chrono::nanoseconds;

// A time-out of zero would make every exchange fail before a reply could
// arrive; this bound is taken instead.
constexpr nanoseconds kBoundWhenTimeoutIsZero = std::chrono::seconds(2);
// The RFC 1035 limit for DNS over UDP; no EDNS is offered, so a resolver has
// no business sending more, and whatever it does send beyond is cut off.
constexpr size_t kReceiveSize = 512;
const std::string kTimeoutText = "timed out waiting for the resolver";

nanoseconds timeoutFromSeconds(int64_t seconds) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  // Past about 292 years the nanoseconds no longer fit in 64 bits. Such a
  // time-out is held at the longest span there is, which is as good as none,
  // and one as far below zero at the shortest, which has passed all the same.
  if (seconds > std::numeric_limits<int64_t>::max() / kPerSecond) return nanoseconds::max();
  if (seconds < std::numeric_limits<int64_t>::min() / kPerSecond) return nanoseconds::min();
  return nanoseconds(seconds * kPerSecond);
}

// now + span, held at the end of time instead of wrapping round.
Clock::time_point deadlineAfter(nanoseconds span) {
  const auto now = Clock::now();
  if (span > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + span;
}

// Query IDs come from the kernel's CSPRNG: an off-path attacker who could
// guess them could slip a forged answer in ahead of the resolver's.
std::string drawId(uint16_t& id) {
  if (const std::error_code ec = fillRandom(&id, sizeof id)) return "query ID: " + ec.message();
  return {};
}

struct HostPort {
  std::string_view host;
  uint16_t port = 0;
};

// "host:port", or "[v6]:port" for an IPv6 address, whose own colons would
// otherwise be taken for the one before the port. An empty host is left to
// the system's resolution, which takes it for this machine.
Parsed<HostPort> splitHostPort(std::string_view addr) {
  const auto fail = [addr](const char* why) {
    return Parsed<HostPort>::failure("address " + std::string(addr) + ": " + why);
  };
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = addr.substr(1, close - 1);
    const std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest.front() != ':') return fail("unexpected text after ']'");
    port = rest.substr(1);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = addr.substr(colon + 1);
  }
  if (port.empty()) return fail("missing port in address");
  HostPort out{host};
  // A port may also be given by the name of a UDP service.
  if (const std::string why = readPort(port, out.port, "udp"); !why.empty()) return fail(why.c_str());
  return {out, {}};
}

// The endpoint itself when the host is an IP address, which is the usual
// case and needs no trip through the system's name resolution.
std::optional<udp::endpoint> numericEndpoint(const HostPort& hp) {
  // IPv4 is tried first: it is the common form, and the general parser
  // tries IPv6 (with its scope names) before it.
  boost::system::error_code ec;
  const std::string host(hp.host);
  if (const auto v4 = asio::ip::make_address_v4(host, ec); !ec) return udp::endpoint(v4, hp.port);
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(address, hp.port);
}

// Resolves a host name within `bound`. getaddrinfo cannot be interrupted, so
// on time-out the lookup is abandoned rather than waited for: its handler
// keeps the shared state alive until the system answers, and we are gone.
asio::awaitable<Parsed<std::vector<udp::endpoint>>> resolveHost(const HostPort& hp, nanoseconds bound) {
  using Result = Parsed<std::vector<udp::endpoint>>;
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    udp::resolver resolver;
    asio::steady_timer timer;
    bool done = false;
    boost::system::error_code ec;
    std::vector<udp::endpoint> endpoints;
  };
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  state->timer.expires_at(deadlineAfter(bound));
  state->resolver.async_resolve(std::string(hp.host), std::to_string(hp.port), udp::resolver::numeric_service,
                                [state](boost::system::error_code ec, udp::resolver::results_type r) {
                                  state->done = true;
                                  state->ec = ec;
                                  for (const auto& entry : r) state->endpoints.push_back(entry.endpoint());
                                  state->timer.cancel();
                                });
  boost::system::error_code ignored;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!state->done) {
    state->resolver.cancel();
    co_return Result::failure(kTimeoutText);
  }
  if (state->ec) co_return Result::failure(state->ec.message());
  co_return Result{std::move(state->endpoints), {}};
}

// The socket of one exchange and whether its deadline has passed. The
// deadline's handler shares it, and may run after the exchange is over and
// the socket closed: it then finds the state gone and does nothing.
struct Wire {
  explicit Wire(const asio::any_io_executor& ex) : socket(ex) {}
  udp::socket socket;
  bool expired = false;
};

// A UDP socket connected to the first endpoint that takes one, so that the
// kernel passes on only datagrams from the resolver's address; the local port
// is a fresh one of the system's choosing. Non-blocking from the start, so
// that a send can be tried on the spot. Fails with the first endpoint's error.
std::string connectSocket(udp::socket& socket, std::span<const udp::endpoint> endpoints) {
  boost::system::error_code firstError = asio::error::host_not_found;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    boost::system::error_code step;
    socket.open(endpoints[i].protocol(), step);
    if (!step) socket.non_blocking(true, step);
    if (!step) socket.connect(endpoints[i], step);
    if (!step) return {};
    boost::system::error_code ignored;
    socket.close(ignored);
    if (i == 0) firstError = step;
  }
  return firstError.message();
}

// One query, one reply, under two bounds of the same length: first a socket of
// its own is opened, a host name resolved included, within the bound; then a
// deadline is set, and the query, sent once, and every datagram read until the
// one with our ID must be done by it. The deadline is one timer that cancels
// whatever the socket is waiting for.
asio::awaitable<Parsed<dnswire::Reply>> exchange(const std::string& resolverAddr, const dnswire::Query& query,
                                                 nanoseconds timeout) {
  using Result = Parsed<dnswire::Reply>;
  if (timeout < nanoseconds::zero()) co_return Result::failure(kTimeoutText);
  const nanoseconds bound = timeout == nanoseconds::zero() ? kBoundWhenTimeoutIsZero : timeout;

  const auto hp = splitHostPort(resolverAddr);
  if (!hp.ok()) co_return Result::failure(hp.error);
  // The socket closes when the last owner lets go, and the deadline's handler
  // owns it only for the moment it runs: on every path out of here it closes.
  const auto wire = std::make_shared<Wire>(co_await asio::this_coro::executor);
  if (const auto endpoint = numericEndpoint(hp.value)) {
    if (auto error = connectSocket(wire->socket, {&*endpoint, 1}); !error.empty())
      co_return Result::failure(std::move(error));
  } else {
    const auto resolved = co_await resolveHost(hp.value, bound);
    if (!resolved.ok()) co_return Result::failure(resolved.error);
    if (auto error = connectSocket(wire->socket, resolved.value); !error.empty())
      co_return Result::failure(std::move(error));
  }

  const auto packet = dnswire::encodeQuery(query);
  if (!packet.ok()) co_return Result::failure(packet.error);

  // Set before anything is sent. The send mostly completes on the spot; the
  // timer is armed only once there is something to wait for.
  asio::steady_timer deadline(wire->socket.get_executor(), deadlineAfter(bound));
  boost::system::error_code ec;
  wire->socket.send(asio::buffer(packet.value), 0, ec);
  if (ec && ec != asio::error::would_block) co_return Result::failure(ec.message());
  deadline.async_wait([weak = std::weak_ptr<Wire>(wire)](boost::system::error_code waitError) {
    if (waitError) return;  // cancelled: the exchange ended first
    if (const auto w = weak.lock()) {
      w->expired = true;
      w->socket.cancel(waitError);
    }
  });
  if (ec) {  // no room in the send buffer: wait for some, under the deadline
    std::tie(ec, std::ignore) =
        co_await wire->socket.async_send(asio::buffer(packet.value), asio::as_tuple(asio::use_awaitable));
    // Only the deadline cancels this private socket.
    if (ec == asio::error::operation_aborted) co_return Result::failure(kTimeoutText);
    if (ec) co_return Result::failure(ec.message());
  }

  std::array<uint8_t, kReceiveSize> buffer;
  for (;;) {
    // Checked before each wait: the deadline may have passed while a dropped
    // datagram was being looked at, with no wait for it to cancel.
    if (wire->expired) co_return Result::failure(kTimeoutText);
    // Waiting for the socket to become readable before reading spares the
    // read that would find nothing, which is what a read straight after the
    // query would mostly do.
    auto [waited] =
        co_await wire->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    // Only the deadline cancels this private socket.
    if (waited == asio::error::operation_aborted) co_return Result::failure(kTimeoutText);
    if (waited) co_return Result::failure(waited.message());
    boost::system::error_code received;
    const size_t size = wire->socket.receive(asio::buffer(buffer), 0, received);
    if (received == asio::error::would_block) continue;
    if (received) co_return Result::failure(received.message());
    // A datagram that does not parse ends the exchange whatever its ID: we
    // cannot tell whose it is, and a well-behaved resolver never sends one.
    auto reply = dnswire::parseReply(std::span<const uint8_t>(buffer.data(), size));
    if (!reply.ok() || reply.value.id() == query.id) co_return std::move(reply);
    // Another ID: a late answer to someone else or a forgery. Keep waiting.
  }
}

// The arguments of one call and where its outcome goes. It is made and
// destroyed on the caller's thread; the exchange thread only reads it.
struct Call {
  std::string name;
  std::string resolverAddr;
  int64_t timeoutSeconds;
  bool dumpDns;
  // What awaits the outcome, and the caller's executor, where it is called.
  // The executor counts as work, so the caller's loop waits for the call.
  asio::any_completion_handler<void(std::exception_ptr, LookupOutcome)> done;
  asio::any_io_executor home;
};

asio::awaitable<LookupOutcome> resolveDirectly(const Call& call) {
  const nanoseconds timeout = timeoutFromSeconds(call.timeoutSeconds);
  dnswire::Query query{0, dnswire::kTypeA, dnswire::fullyQualified(call.name)};
  if (auto error = drawId(query.id); !error.empty()) co_return LookupOutcome::failure(error);
  // Logged before anything is sent, so the entry shows the ID that goes out.
  // The entries are written by the main loop, like every other; this
  // exchange waits for its entry meanwhile, and nothing else does.
  if (call.dumpDns) co_await logEntry(dnswire::queryText(query) + "\n");

  auto a = co_await exchange(call.resolverAddr, query, timeout);
  if (!a.ok()) co_return LookupOutcome::failure(a.error);
  if (call.dumpDns) co_await logEntry(a.value.text() + "\n");
  const auto first = a.value.firstAnswerType();
  if (first == dnswire::kTypeA || first == dnswire::kTypeCname) co_return LookupOutcome::success();

  // No address yet: try for an IPv6 one. This query and its reply are not
  // logged; the A exchange already shows what the resolver makes of the name.
  query.qtype = dnswire::kTypeAaaa;
  if (auto error = drawId(query.id); !error.empty()) co_return LookupOutcome::failure(error);
  auto aaaa = co_await exchange(call.resolverAddr, query, timeout);
  if (!aaaa.ok()) co_return LookupOutcome::failure(aaaa.error);
  const auto firstV6 = aaaa.value.firstAnswerType();
  if (!firstV6) co_return LookupOutcome::failure("no answer records");
  if (*firstV6 != dnswire::kTypeAaaa)
    co_return LookupOutcome::failure("no A/AAAA/CNAME record found in answer");
  co_return LookupOutcome::success();
}

// A direct lookup spends nearly all of its time in system calls (a socket
// of its own per exchange: open, connect, send, receive, close), which one
// thread can only make one after another. So the calls run on a few threads
// of their own, each with its own event loop, and only the outcome comes back
// to the caller's loop. Calls still share nothing but the options, the random
// source and the log, whose entries they hand to the main loop to write.
//
// Calls wait in one queue, which the threads take from in turns: a call that
// arrives while some thread is on its way to the queue goes along with it, so
// a burst of lookups wakes each thread once, not once per lookup. Every
// call's coroutine is made and ended on its exchange thread, and the call
// itself goes back whole to the caller's thread to be destroyed there: memory
// freed by a thread other than the one that took it makes the threads wait on
// each other's allocator locks.
class ExchangeThreads {
 public:
  static ExchangeThreads& instance() {
    static ExchangeThreads threads;
    return threads;
  }

  void submit(std::unique_ptr<Call> call) {
    Loop* ask = nullptr;
    {
      const std::lock_guard guard(lock_);
      queued_.push_back(std::move(call));
      // The loops are asked in turn; one that is already on its way to the
      // queue takes this call along without being asked again.
      Loop& loop = *loops_[next_++ % loops_.size()];
      if (!loop.taking) {
        loop.taking = true;
        ask = &loop;
      }
    }
    if (ask) asio::post(ask->context, [this, ask] { startQueued(*ask); });
  }

  ExchangeThreads(const ExchangeThreads&) = delete;
  ExchangeThreads& operator=(const ExchangeThreads&) = delete;

  // Reached only when the process ends normally (the client itself ends with
  // _exit): calls still under way are dropped with their loops.
  ~ExchangeThreads() {
    for (auto& loop : loops_) loop->context.stop();
    for (auto& loop : loops_) loop->thread.join();
  }

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread;
    bool taking = false;  // guarded by lock_: startQueued is on its way to this loop
  };

  // Starts a few calls at a time on `loop`, then lets it look at its sockets
  // before it takes the next few: replies are taken in while a burst of calls
  // is still being started, and a loop that gets through its calls sooner
  // takes more of them.
  void startQueued(Loop& loop) {
    constexpr std::size_t kPerTurn = 32;
    std::array<std::unique_ptr<Call>, kPerTurn> turn;
    std::size_t count = 0;
    bool more;
    {
      const std::lock_guard guard(lock_);
      while (count < kPerTurn && !queued_.empty()) {
        turn[count++] = std::move(queued_.front());
        queued_.pop_front();
      }
      more = loop.taking = !queued_.empty();
    }
    for (std::size_t i = 0; i < count; ++i) {
      auto& call = turn[i];
      // The coroutine refers to the call, which its completion keeps alive.
      auto work = resolveDirectly(*call);
      asio::co_spawn(loop.context, std::move(work),
                     [call = std::move(call)](std::exception_ptr e, LookupOutcome outcome) mutable {
                       auto home = call->home;
                       asio::post(home, [call = std::move(call), e, outcome = std::move(outcome)]() mutable {
                         auto done = std::move(call->done);
                         call.reset();
                         std::move(done)(e, std::move(outcome));
                       });
                     });
    }
    if (more) asio::post(loop.context, [this, &loop] { startQueued(loop); });
  }

  ExchangeThreads() {
    // Half the machine at most: the caller's loop, and on a busy machine the
    // resolver itself, need the rest.
    const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    for (unsigned i = 0; i < count; ++i) {
      auto loop = std::make_unique<Loop>();
      // A timer brings up the loop's reactor, so that its descriptors are
      // opened here, once, not by whichever call happens to use it first.
      asio::steady_timer{loop->context};
      loop->thread = startHelperThread("dns-exchange", [&context = loop->context] { context.run(); });
      loops_.push_back(std::move(loop));
    }
  }

  std::vector<std::unique_ptr<Loop>> loops_;
  std::mutex lock_;
  std::deque<std::unique_ptr<Call>> queued_;  // guarded by lock_
  std::size_t next_ = 0;                      // guarded by lock_
};

}  // namespace

asio::awaitable<LookupOutcome> queryResolver(std::string name, std::string resolverAddr,
                                             int64_t timeoutSeconds, bool dumpDns) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, LookupOutcome)>(
      [&](auto done) {
        asio::any_io_executor home =
            asio::prefer(asio::get_associated_executor(done), asio::execution::outstanding_work.tracked);
        ExchangeThreads::instance().submit(
            std::make_unique<Call>(Call{std::move(name), std::move(resolverAddr), timeoutSeconds, dumpDns,
                                        std::move(done), std::move(home)}));
      },
      asio::use_awaitable);
}

}  // namespace rescheck
