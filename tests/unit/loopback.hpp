#pragma once

// What the unit tests that talk to the client's code over a loopback TCP
// connection share: running one task to its end, and the peer's side that
// reads the client's frames, every wait bounded.

#include <poll.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace loopback {

namespace asio = boost::asio;

// Runs one coroutine on `ioc` to its end and returns its result; a task that
// has not finished within `limit` fails the test instead of hanging it. Other
// work on `ioc` (a write that waits for the peer) runs meanwhile and is left
// where it stands when the task ends.
template <class T>
T runOn(asio::io_context& ioc, asio::awaitable<T> task,
        std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
    ioc.stop();
  });
  ioc.restart();
  ioc.run_for(limit);
  if (!out) throw std::runtime_error("the client task did not finish");
  return std::move(*out);
}

// `n` bytes from the peer's socket. Bounded: bytes that never come fail the
// test instead of hanging it.
inline std::string take(asio::ip::tcp::socket& peer, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t got = 0; got < n;) {
    pollfd p{peer.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("nothing came from the client");
    boost::system::error_code ec;
    got += peer.read_some(asio::buffer(s.data() + got, n - got), ec);
    if (ec) throw boost::system::system_error(ec);
  }
  return s;
}

struct Frame {
  unsigned first = 0;   // FIN, RSV and opcode
  std::string header;   // the bytes before the masking key
  std::string key;      // empty when unmasked
  std::string payload;  // unmasked
};

inline std::string unmask(std::string s, const std::string& key) {
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ key[i % 4]);
  return s;
}

// The next frame that the client wrote, as the peer reads it.
inline Frame receiveFrame(asio::ip::tcp::socket& peer) {
  Frame f;
  f.header = take(peer, 2);
  f.first = static_cast<unsigned char>(f.header[0]);
  std::size_t n = static_cast<unsigned char>(f.header[1]) & 0x7F;
  if (n == 126) {
    std::string ext = take(peer, 2);
    f.header += ext;
    n = static_cast<unsigned char>(ext[0]) << 8 | static_cast<unsigned char>(ext[1]);
  }
  if (static_cast<unsigned char>(f.header[1]) & 0x80) f.key = take(peer, 4);
  f.payload = unmask(take(peer, n), f.key);
  return f;
}

}  // namespace loopback
