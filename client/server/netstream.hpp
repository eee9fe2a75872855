#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>
#include <utility>

namespace rescheck {

// The network connection under the WebSocket: TCP, with TLS over it for wss.
// One type for both, so that the handshake and the framer built on it are one
// type too; a flag picks whether reads and writes go through TLS.
class NetStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;
  using tls_type = boost::asio::ssl::stream<boost::beast::tcp_stream>;

  // `ctx` may be null for a plain connection.
  NetStream(executor_type ex, std::shared_ptr<boost::asio::ssl::context> ctx, bool secure);

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tls_.next_layer(); }
  tls_type& tls() noexcept { return tls_; }
  bool secure() const noexcept { return secure_; }

  // Marks the connection closed; false when it already was.
  bool markClosed() noexcept { return !std::exchange(closed_, true); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) { this->startRead(b, std::move(handler)); }, token,
        buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) { this->startWrite(b, std::move(handler)); }, token,
        buffers);
  }

 private:
  template <class MutableBuffers, class Handler>
  void startRead(const MutableBuffers& b, Handler&& h) {
    if (secure_)
      tls_.async_read_some(b, std::forward<Handler>(h));
    else
      tls_.next_layer().async_read_some(b, std::forward<Handler>(h));
  }

  template <class ConstBuffers, class Handler>
  void startWrite(const ConstBuffers& b, Handler&& h) {
    if (secure_)
      tls_.async_write_some(b, std::forward<Handler>(h));
    else
      tls_.next_layer().async_write_some(b, std::forward<Handler>(h));
  }

  std::shared_ptr<boost::asio::ssl::context> ctx_;
  tls_type tls_;
  bool secure_;
  bool closed_ = false;
};

}  // namespace rescheck
