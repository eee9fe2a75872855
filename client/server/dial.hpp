#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "client/server/addrinfo.hpp"
#include "client/server/netstream.hpp"

namespace rescheck {

// The server connection as the dial hands it over: the network connection
// after an accepted opening handshake. Every later frame goes through it,
// framed by the client itself (client/frames.*).
struct ServerStream {
  ServerStream(NetStream::executor_type ex, std::shared_ptr<boost::asio::ssl::context> ctx, bool secure)
      : net(std::move(ex), std::move(ctx), secure) {}

  NetStream net;
  bool deflate = false;   // the answer put permessage-deflate in force
  std::string readAhead;  // bytes that came right behind the answer's header
};

struct DialOutcome {
  std::unique_ptr<ServerStream> server;
  std::string error;  // non-empty on failure: the text logged after "dial:"
};

// What the dial is fixed to in a run; tests shorten the limit and put in a
// resolution of their own.
struct DialSettings {
  // From the proxy lookup to the test of the answer, name resolution included.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(45);
  ResolveHost resolve = systemResolve;
};

// Opens the server connection for a ws or wss URL: proxy from the environment,
// TCP, TLS for wss (verification off only with `tlsSkipVerify`), the opening
// handshake, all within one limit; afterwards no deadline applies. On failure
// anything opened has been closed.
boost::asio::awaitable<DialOutcome> dial(std::string url, bool tlsSkipVerify, DialSettings settings = {});

// Closes the server connection without a WebSocket close frame: on wss the TLS
// closure alert goes first (within 5 seconds, and only when no write is in
// flight), then the socket is closed, which fails every operation of other
// tasks on it. A second call does nothing. Never throws.
boost::asio::awaitable<void> closeConnection(ServerStream& server, bool writeInFlight);

}  // namespace rescheck
