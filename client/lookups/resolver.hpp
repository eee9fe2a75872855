#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "client/lookups/outcome.hpp"

namespace rescheck {

// Resolves `name` by asking the resolver at `resolverAddr` ("host:port", an
// IPv6 host in brackets) directly over UDP: an A query first, then, when its
// answer starts with neither an A nor a CNAME record, an AAAA query. Each
// exchange has two bounds of `timeoutSeconds` (0 stands for 2 seconds, a
// negative value fails at once): one for opening its socket, a host name in
// `resolverAddr` resolved included, and then one for sending the query and
// receiving its reply. With `dumpDns` the A query and its reply are logged in
// text form. Every failure comes back as the outcome; nothing is thrown.
// The exchanges run on a few threads of their own, each with its own event
// loop; the outcome comes back on the caller's executor.
boost::asio::awaitable<LookupOutcome> queryResolver(std::string name, std::string resolverAddr,
                                                    int64_t timeoutSeconds, bool dumpDns);

}  // namespace rescheck
