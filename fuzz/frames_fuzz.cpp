// The frame reader on arbitrary bytes, as if the server had sent them, arriving
// in pieces whose sizes the input chooses. The input:
//   byte 0   bit 0: compression is in force; bit 1: the first piece is handed
//            over as read-ahead (the bytes that came with the handshake
//            answer); bits 2-7, r: the body is repeated until the wire holds
//            at least r * 2 KiB, so that the read buffer (64 KiB) fills up;
//   byte 1   bits 0-2: how many piece sizes follow, less one;
//   then     the piece sizes, one byte each, taken in turn over and over:
//            0x00-0x7F: 1 to 128 bytes; 0x80-0xBF: 1 to 64 KiB in steps of
//            1 KiB; 0xC0-0xFF: 64 KiB down to 64 KiB - 63, the sizes at which
//            the read buffer runs out part way through a frame;
//   then     the body.
// A piece is written on the peer's socket only once the reader waits for
// bytes, and the reader goes on only once the whole piece has arrived, so
// every read returns exactly what one piece (or the room left) holds, and a
// run can be repeated. After the last piece the connection ends.
//
// Whole messages are read until the read fails; the pongs and close frames
// written on the way wait in the peer's buffer until the run is over. Besides
// staying in bounds, a read must end (the bytes run out at the latest), a
// message must never hold more than arrived unless it was inflated, a
// server's close frame must carry a code that a close frame may carry (or
// stand for none) and a reason that fits in one, and the outcome (every
// message, the error that ended the reading, the close frame's code and
// reason, the inflater's words, and every frame written back) must be the
// same as when every byte is there from the start: how the bytes arrive must
// not change what is read. A fault of the read buffer's bookkeeping shows as
// a difference there, often in nothing but a pong's payload.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/server/frames.hpp"
#include "client/server/netstream.hpp"
#include "client/support/growbuffer.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// The body is repeated up to r times the first; a wire is cut into at most
// the second many pieces, and whatever follows the last of them comes as one
// more, so that no input takes long.
constexpr std::size_t kRepeatUnit = 2048;
constexpr std::size_t kMaxPieces = 4096;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::size_t pieceSize(std::uint8_t b) {
  if (b < 0x80) return b + 1u;
  if (b < 0xC0) return (b - 0x7Fu) * 1024;
  return 65536 - (b - 0xC0u);
}

// A fresh loopback connection for every run: a read that met the end of a
// connection leaves no readiness behind for a later one to wake on. What the
// client writes stays unread in the peer's buffer, which has room for every
// pong that one input can ask for, until the run is over. Both ends are reset
// when done, so that no port is held in TIME_WAIT.
//
// The connection is made by the event loop, not by blocking calls: the
// fuzzer's timer signal interrupts a blocking connect or accept, which then
// fails, while the loop waits again after an interrupted wait, and retries an
// interrupted call, by itself.
struct Loopback {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket peer{ioc};
  std::optional<rescheck::NetStream> net;

  void open() {
    net.emplace(ioc.get_executor(), nullptr, false);
    tcp::socket& client = net->next_layer().socket();
    client.open(tcp::v4());
    // Room for the longest wire, so that a piece never waits for the reader;
    // and every pong goes out at once, not held back until the one before it
    // is acknowledged.
    client.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    client.set_option(tcp::no_delay(true));
    std::optional<error_code> connected, accepted;
    client.async_connect(acceptor.local_endpoint(), [&](error_code ec) { connected = ec; });
    acceptor.async_accept(peer, [&](error_code ec) { accepted = ec; });
    ioc.restart();
    ioc.run();
    if (!connected || *connected || !accepted || *accepted) broken("no loopback connection");
    peer.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    // So does every piece.
    peer.set_option(tcp::no_delay(true));
  }

  int clientFd() { return net->next_layer().socket().native_handle(); }

  // Writes one piece on the peer's socket, all of it.
  void send(std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::send(peer.native_handle(), piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) broken("the peer could not write");
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Waits, a bounded time, until `n` bytes wait unread on the client's side.
  // Loopback hands a write over before the call returns, so this is at once
  // as a rule; should it take longer, the piece merely merges with the next.
  void arrived(std::size_t n) {
    for (int i = 0; i < 100; ++i) {
      int unread = 0;
      if (::ioctl(clientFd(), FIONREAD, &unread) == 0 && static_cast<std::size_t>(unread) >= n) return;
      pollfd p{clientFd(), POLLIN, 0};
      ::poll(&p, 1, 1);  // an interrupted wait is simply one more round
    }
  }

  // Runs every handler that is ready, until none is: the reader then waits
  // for bytes, or has ended.
  void settle() {
    ioc.restart();
    while (ioc.poll() != 0) {
    }
  }

  // Every frame that the client wrote, from the peer's buffer, unmasked, each
  // as its first byte and its payload. Called once the client has stopped.
  std::string takeWritten() {
    // The client's end of the connection ends what it wrote.
    error_code ignored;
    net->next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::string wire;
    char buf[65536];
    for (;;) {
      pollfd p{peer.native_handle(), POLLIN, 0};
      const int ready = ::poll(&p, 1, 5000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) broken("what the client wrote did not end");
      const ssize_t n = ::recv(peer.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) broken("the peer could not read");
      if (n == 0) break;
      wire.append(buf, static_cast<std::size_t>(n));
    }
    // The client writes only control frames here, and each one whole.
    std::string frames;
    for (std::size_t at = 0; at < wire.size();) {
      const std::size_t length = at + 2 <= wire.size() ? static_cast<unsigned char>(wire[at + 1]) & 0x7F : 0;
      const bool masked = at + 2 <= wire.size() && (static_cast<unsigned char>(wire[at + 1]) & 0x80) != 0;
      if (!masked || length > 125 || at + 6 + length > wire.size())
        broken("the client wrote something that is not a whole masked control frame");
      frames += wire[at];
      const char* key = wire.data() + at + 2;
      for (std::size_t i = 0; i < length; ++i) frames += static_cast<char>(key[4 + i] ^ key[i % 4]);
      at += 6 + length;
    }
    return frames;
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

// What one run read: each message by its size and a hash of its bytes (an
// inflated message can be large), and how the reading ended; and what the
// client wrote back, frame by frame, unmasked: the first byte and the payload
// of every pong and close frame.
struct Outcome {
  std::vector<std::pair<std::size_t, std::uint64_t>> messages;
  error_code end;
  unsigned closeCode = 0;
  std::string closeReason;
  std::string inflateError;
  bool ended = false;
  std::string written;

  bool operator==(const Outcome&) const = default;
};

std::uint64_t hashBytes(const rescheck::GrowBuffer& b) {
  std::uint64_t h = 1469598103934665603ull;
  const auto* p = static_cast<const unsigned char*>(b.data().data());
  for (std::size_t i = 0; i < b.size(); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

asio::awaitable<void> readAll(rescheck::Framer& framer, std::size_t arrived, bool deflate, Outcome& out) {
  std::size_t total = 0;
  for (;;) {
    rescheck::GrowBuffer message;
    const error_code ec = co_await framer.readMessage(message);
    if (ec) {
      if (ec == rescheck::FrameError::closeReceived) {
        const unsigned code = framer.closeCode();
        if (code != 1005 && !rescheck::validCloseCode(code)) broken("close code that may not be carried");
        if (framer.closeReason().size() > 123) broken("close reason longer than a close frame holds");
        out.closeCode = code;
        out.closeReason = framer.closeReason();
      }
      if (ec == rescheck::FrameError::badCompressedData) {
        if (framer.inflateError().empty()) broken("a message that did not inflate, with no reason given");
        out.inflateError = framer.inflateError();
      }
      out.end = ec;
      out.ended = true;
      co_return;
    }
    total += message.size();
    if (!deflate && total > arrived) broken("messages hold more bytes than arrived");
    out.messages.emplace_back(message.size(), hashBytes(message));
  }
}

// Reads `wire`, the first `readAhead` bytes handed over with the framer and
// the rest written on the peer's socket in `pieces`, one at a time.
Outcome readWire(std::string_view wire, bool deflate, std::size_t readAhead,
                 const std::vector<std::size_t>& pieces) {
  Loopback& lb = loopback();
  Outcome out;
  lb.open();
  {
    rescheck::Framer framer(*lb.net, deflate, wire.substr(0, readAhead));
    asio::co_spawn(lb.ioc, readAll(framer, wire.size(), deflate, out), asio::detached);
    lb.settle();
    std::size_t at = readAhead;
    for (std::size_t i = 0; at < wire.size() && !out.ended; ++i) {
      const std::size_t n = i < pieces.size() ? std::min(pieces[i], wire.size() - at) : wire.size() - at;
      lb.send(wire.substr(at, n));
      at += n;
      lb.arrived(n);
      lb.settle();
    }
    error_code ignored;
    lb.peer.shutdown(tcp::socket::shutdown_send, ignored);
    lb.ioc.restart();
    lb.ioc.run();
  }
  out.written = lb.takeWritten();
  lb.close();
  if (!out.ended) broken("the read never ended");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool deflate = (data[0] & 1) != 0;
  const bool firstIsReadAhead = (data[0] & 2) != 0;
  const std::size_t least = (data[0] >> 2) * kRepeatUnit;
  const std::size_t sizeCount = (data[1] & 7) + 1u;
  if (size < 2 + sizeCount) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < sizeCount; ++i) sizes.push_back(pieceSize(data[2 + i]));
  const std::string_view body(reinterpret_cast<const char*>(data + 2 + sizeCount), size - 2 - sizeCount);

  std::string wire(body);
  while (!body.empty() && wire.size() < least) wire += body;

  std::vector<std::size_t> pieces;
  for (std::size_t at = 0; at < wire.size() && pieces.size() < kMaxPieces; at += pieces.back())
    pieces.push_back(sizes[pieces.size() % sizes.size()]);
  std::size_t readAhead = 0;
  if (firstIsReadAhead && !pieces.empty()) {
    readAhead = std::min(pieces.front(), wire.size());
    pieces.erase(pieces.begin());
  }

  const Outcome inPieces = readWire(wire, deflate, readAhead, pieces);
  const Outcome atOnce = readWire(wire, deflate, wire.size(), {});
  if (!(inPieces == atOnce)) broken("the bytes read in pieces gave another outcome than all at once");
  return 0;
}
