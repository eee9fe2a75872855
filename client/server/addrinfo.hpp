#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rescheck {

// The addresses of one host and port, or why there are none.
struct HostAddresses {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code error;
};

// A blocking name resolution, as the system's is. The dial's tests put in one
// that never returns.
using ResolveHost = std::function<HostAddresses(const std::string& host, std::uint16_t port)>;

// The system's resolution (getaddrinfo), in the calling thread.
HostAddresses systemResolve(const std::string& host, std::uint16_t port);

// Runs `resolve` on a helper thread of its own and waits for it until
// `deadline`, when it fails with a time-out. getaddrinfo cannot be interrupted
// and may take minutes when the configured DNS servers stay silent, so at the
// deadline the resolution is abandoned rather than waited for: its thread owns
// copies of what it uses, runs on, and drops the result when it comes. It
// reaches the event loop only while someone still waits, so a loop that has
// gone since is never touched; the process ends with _exit, which does not
// wait for it either.
boost::asio::awaitable<HostAddresses> resolveBefore(ResolveHost resolve, std::string host, std::uint16_t port,
                                                    std::chrono::steady_clock::time_point deadline);

}  // namespace rescheck
