// The frame reader on arbitrary bytes, as if the server had sent them: the
// first byte says whether compression is in force, the rest is what arrives
// on the connection, which then ends. Whole messages are read until the read
// fails; the pongs and close frames written on the way go to a peer that
// never reads them. Besides staying in bounds, a read must end (the bytes run
// out at the latest), a message must never hold more than arrived unless it
// was inflated, and a server's close frame must carry a code that a close
// frame may carry (or stand for none) and a reason that fits in one.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "client/frames.hpp"
#include "client/growbuffer.hpp"
#include "client/netstream.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A fresh loopback connection for every input: a read that met the end of a
// connection leaves no readiness behind for a later one to wake on. The peer
// has ended its side, so once the input is used up the next read meets the
// end of the connection; what the client writes stays unread in the peer's
// buffer, which has room for every pong that one input can ask for. Both
// ends are reset when done, so that no port is held in TIME_WAIT.
struct Loopback {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket peer{ioc};
  std::optional<rescheck::NetStream> net;

  void open() {
    net.emplace(ioc.get_executor(), nullptr, false);
    net->next_layer().socket().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    peer.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    peer.shutdown(tcp::socket::shutdown_send);
  }

  void close() {
    error_code ignored;
    for (tcp::socket* s : {&net->next_layer().socket(), &peer}) {
      s->set_option(asio::socket_base::linger(true, 0), ignored);
      s->close(ignored);
    }
    net.reset();
  }
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

asio::awaitable<void> readAll(rescheck::Framer& framer, std::size_t arrived, bool deflate, bool& ended) {
  std::size_t total = 0;
  for (;;) {
    rescheck::GrowBuffer message;
    const error_code ec = co_await framer.readMessage(message);
    if (ec) {
      if (ec == rescheck::FrameError::closeReceived) {
        const unsigned code = framer.closeCode();
        if (code != 1005 && !rescheck::validCloseCode(code)) broken("close code that may not be carried");
        if (framer.closeReason().size() > 123) broken("close reason longer than a close frame holds");
      }
      if (ec == rescheck::FrameError::badCompressedData && framer.inflateError().empty())
        broken("a message that did not inflate, with no reason given");
      ended = true;
      co_return;
    }
    total += message.size();
    if (!deflate && total > arrived) broken("messages hold more bytes than arrived");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Loopback& lb = loopback();
  const bool deflate = (data[0] & 1) != 0;
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  bool ended = false;
  lb.open();
  {
    rescheck::Framer framer(*lb.net, deflate, wire);
    asio::co_spawn(lb.ioc, readAll(framer, wire.size(), deflate, ended), asio::detached);
    lb.ioc.restart();
    lb.ioc.run();
  }
  lb.close();
  if (!ended) broken("the read never ended");
  return 0;
}
