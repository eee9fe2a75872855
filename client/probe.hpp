#pragma once

// The system-resolver probe: a name counts as resolved when an HTTPS GET of a
// URL built from it gets any HTTP response at all.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "client/outcome.hpp"

namespace rescheck {

namespace asio = boost::asio;

// GETs "https://" + name + "/ok.json", the name joined unchanged, through the
// process's one HTTPS client, which is bound to the caller's executor on first
// use and shared by every probe after that. Any response, whatever its status,
// is success; anything else is failure with the HTTPS client's own error text.
// Redirects are followed up to ten requests in all. Never throws.
asio::awaitable<LookupOutcome> probe(std::string name);

}  // namespace rescheck
