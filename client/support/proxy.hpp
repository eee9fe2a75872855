#pragma once

#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace rescheck {

// The proxy the environment names for one request. `error` non-empty means the
// setting could not be used and the request must fail with that text; otherwise
// `proxy` holds the proxy URL, or nothing for a direct connection.
struct ProxyChoice {
  std::optional<boost::urls::url> proxy;
  std::string error;
};

// Decides the proxy for a request, the same way for the WebSocket dial and the
// HTTPS probe. `scheme` is "ws", "wss", "http" or "https"; `host` is the target
// host without port (an IPv6 address without brackets); `port` its port, which
// NO_PROXY entries with a port are compared with.
//
// HTTPS_PROXY (then https_proxy) serves wss and https, HTTP_PROXY (then
// http_proxy) ws and http. "localhost", loopback addresses and hosts that
// NO_PROXY (then no_proxy) excludes go direct. A value without "scheme://" is
// read as an http proxy URL. The proxy's scheme is not judged here, and keeps
// its letter case as written: each caller knows which schemes it can speak and
// compares with sameScheme. Error texts never quote the value, which
// may carry credentials.
ProxyChoice proxyFor(std::string_view scheme, std::string_view host, std::string_view port);

// Whether two URL schemes are the same, compared without regard to letter case
// as URL schemes are: "HTTP://proxy" names an http proxy.
bool sameScheme(std::string_view a, std::string_view b);

// Whether NO_PROXY-style `entries` (comma-separated) exclude host:port, before
// the fixed localhost and loopback exclusions. Exposed for tests.
bool noProxyMatches(std::string_view entries, std::string_view host, std::string_view port);

}  // namespace rescheck
