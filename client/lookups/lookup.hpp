#pragma once

// The lookup dispatcher and its workers: every lookup envelope that the reader
// task hands over gets a worker of its own, which resolves the name, fills in
// the outcome and sends the envelope back.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <memory>

#include "client/lookups/outcome.hpp"
#include "client/messages/messages.hpp"
#include "client/support/sync.hpp"

namespace rescheck {

class Connection;

// No queue: a hand-over completes only when the dispatcher takes it.
using LookupChannel =
    asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<ClientMsg>)>;

// What a worker needs to resolve a name.
struct LookupSettings {
  std::string res;  // empty: probe through the system resolver
  int64_t resTimeout = 5;
  bool dumpDns = false;
};

asio::awaitable<void> dispatchLookups(Connection& conn, DoneSignal& done, LookupChannel& lookups,
                                      LookupSettings settings);

asio::awaitable<void> runLookup(Connection& conn, std::shared_ptr<ClientMsg> envelope,
                                LookupSettings settings);

// Stores an outcome in the lookup by the rule the server relies on: `ok`
// always set; the error text replaced on failure and kept on success.
void storeOutcome(LookupMsg& lookup, const LookupOutcome& outcome);

}  // namespace rescheck
