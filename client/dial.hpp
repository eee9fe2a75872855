#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>

#include "client/netstream.hpp"

namespace rescheck {

// The server connection: a client WebSocket over TCP, with or without TLS.
using WsStream = boost::beast::websocket::stream<NetStream>;

struct DialOutcome {
  std::unique_ptr<WsStream> ws;
  std::string error;  // non-empty on failure: the text logged after "dial:"
};

// Opens the server connection for a ws or wss URL: proxy from the environment,
// TCP, TLS for wss (verification off only with `tlsSkipVerify`), the opening
// handshake, all within one 45-second limit; afterwards no deadline applies.
// The stream comes back with no message size limit, no timeouts, frames of at
// most 4096 payload bytes and masks from a cryptographic generator. On failure
// anything opened has been closed.
boost::asio::awaitable<DialOutcome> dial(std::string url, bool tlsSkipVerify);

// Closes the server connection without a WebSocket close frame: on wss the TLS
// closure alert goes first (within 5 seconds, and only when no write is in
// flight), then the socket is closed, which fails every operation of other
// tasks on it. A second call does nothing. Never throws.
boost::asio::awaitable<void> closeConnection(WsStream& ws, bool writeInFlight);

}  // namespace rescheck
