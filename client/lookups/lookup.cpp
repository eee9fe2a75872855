#include "client/lookups/lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/lookups/probe.hpp"
#include "client/lookups/resolver.hpp"
#include "client/server/connection.hpp"

namespace rescheck {

void storeOutcome(LookupMsg& lookup, const LookupOutcome& outcome) {
  lookup.Success = outcome.ok;
  if (!outcome.ok) lookup.Error = outcome.error;
}

asio::awaitable<void> runLookup(Connection& conn, std::shared_ptr<ClientMsg> envelope,
                                LookupSettings settings) {
  const std::string& name = envelope->Lookup->Dn;
  // Kept as two statements: g++ 12 destroys the result of a co_await inside a
  // conditional expression twice.
  LookupOutcome outcome;
  if (settings.res.empty()) {
    outcome = co_await probe(name);
  } else {
    outcome = co_await queryResolver(name, settings.res, settings.resTimeout, settings.dumpDns);
  }
  storeOutcome(*envelope->Lookup, outcome);
  // A failed send has been logged by send itself; the reply is then lost.
  co_await conn.send(*envelope);
}

asio::awaitable<void> dispatchLookups(Connection& conn, DoneSignal& done, LookupChannel& lookups,
                                      LookupSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  // The reader task closes the lookup channel just before it gives the done
  // signal, so a closed channel is how the end reaches the dispatcher; the
  // signal is looked at too, should it ever be given first.
  while (!done.given()) {
    auto [ec, envelope] = co_await lookups.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the channel was closed
    // Every worker runs on its own, unbounded and unawaited: a slow lookup
    // never holds up the next hand-over.
    asio::co_spawn(ex, runLookup(conn, std::move(envelope), settings), asio::detached);
  }
}

}  // namespace rescheck
