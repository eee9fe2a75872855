#include "client/server/netstream.hpp"

namespace rescheck {
namespace {

// asio's TLS stream cannot be built without a context, so a plain connection
// gets a bare one that is never used for a handshake.
std::shared_ptr<boost::asio::ssl::context> orBare(std::shared_ptr<boost::asio::ssl::context> ctx) {
  if (ctx) return ctx;
  return std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
}

}  // namespace

NetStream::NetStream(executor_type ex, std::shared_ptr<boost::asio::ssl::context> ctx, bool secure)
    : ctx_(orBare(std::move(ctx))), tls_(std::move(ex), *ctx_), secure_(secure) {}

}  // namespace rescheck
