#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>
#include <utility>

namespace rescheck {

// The network connection under the WebSocket: TCP, with TLS over it for wss.
// One type for both, so that the WebSocket stream and everything built on it
// is one type too; a flag picks whether reads and writes go through TLS.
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

  // While on, the plain bytes read are kept: a failed opening handshake tells
  // by them whether a whole answer header arrived, and after a successful one
  // the bytes behind the header are the start of the first frame. The bound
  // only ever cuts the body of a refused answer: an accepted answer has no
  // body, and its reads stop right behind its header, which the HTTP parser
  // limits to far less.
  void captureReads(bool on) { capturing_ = on; }
  const std::string& captured() const noexcept { return captured_; }

  // Marks the connection closed; false when it already was.
  bool markClosed() noexcept { return !std::exchange(closed_, true); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (!capturing_) return startRead(b, std::move(handler));
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          startRead(
              b, boost::asio::bind_executor(ex, [this, b, h = std::move(handler)](boost::beast::error_code ec,
                                                                                  std::size_t n) mutable {
                keep(b, n);
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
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

  template <class MutableBuffers>
  void keep(const MutableBuffers& b, std::size_t n) {
    static constexpr std::size_t kMax = 1024 * 1024;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b) && n > 0;
         ++it) {
      boost::asio::mutable_buffer piece = *it;
      std::size_t take = std::min(n, piece.size());
      if (captured_.size() < kMax)
        captured_.append(static_cast<const char*>(piece.data()), std::min(take, kMax - captured_.size()));
      n -= take;
    }
  }

  std::shared_ptr<boost::asio::ssl::context> ctx_;
  tls_type tls_;
  bool secure_;
  bool capturing_ = false;
  bool closed_ = false;
  std::string captured_;
};

// What the WebSocket stream does after a closing handshake: nothing. The
// connection stays open until its owner closes it, so that on wss the TLS
// closure alert still goes out first (see closeConnection).
void teardown(boost::beast::role_type, NetStream& stream, boost::beast::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, NetStream& stream, TeardownHandler&& handler) {
  boost::asio::post(
      stream.get_executor(),
      boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::beast::error_code{}));
}

}  // namespace rescheck
