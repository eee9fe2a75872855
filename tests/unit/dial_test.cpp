// The dial against a small scripted server on loopback: a blocking socket in a
// thread of its own plays the check server, the client runs on an io_context
// in the test's thread.

#include "client/server/dial.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "client/server/frames.hpp"
#include "client/support/growbuffer.hpp"
#include "tests/unit/loopback.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using rescheck::closeConnection;
using rescheck::dial;
using rescheck::DialOutcome;
using rescheck::DialSettings;
using rescheck::Framer;
using rescheck::HostAddresses;
using rescheck::ServerStream;

std::string acceptFor(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH)));
  return out;
}

struct Frame {
  bool fin;
  unsigned rsv;
  unsigned opcode;
  bool masked;
  std::string maskKey;
  std::string payload;  // unmasked
};

// The server's side of one connection, with blocking reads bounded by a
// receive time-out.
class Peer {
 public:
  explicit Peer(tcp::socket s) : sock_(std::move(s)) {}

  std::string readRequest() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    request_ = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return request_;
  }

  std::string header(const std::string& name) const {
    std::smatch m;
    if (std::regex_search(request_, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))) return m[1];
    return "";
  }

  void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }

  // A correct 101 for the request read, with `extraHeaders` and `after`
  // (bytes in the same write) appended.
  void accept(const std::string& extraHeaders = "", const std::string& after = "") {
    send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptFor(header("Sec-WebSocket-Key")) + "\r\n" + extraHeaders + "\r\n" + after);
  }

  Frame readFrame() {
    auto take = [&](std::size_t n) {
      while (buf_.size() < n) fill();
      std::string out = buf_.substr(0, n);
      buf_.erase(0, n);
      return out;
    };
    std::string h = take(2);
    Frame f{};
    auto b0 = static_cast<unsigned char>(h[0]), b1 = static_cast<unsigned char>(h[1]);
    f.fin = b0 & 0x80;
    f.rsv = (b0 >> 4) & 7;
    f.opcode = b0 & 0xF;
    f.masked = b1 & 0x80;
    std::size_t n = b1 & 0x7F;
    if (n == 126) {
      std::string e = take(2);
      n = (static_cast<unsigned char>(e[0]) << 8) | static_cast<unsigned char>(e[1]);
    } else if (n == 127) {
      std::string e = take(8);
      n = 0;
      for (char c : e) n = (n << 8) | static_cast<unsigned char>(c);
    }
    if (f.masked) f.maskKey = take(4);
    f.payload = take(n);
    if (f.masked)
      for (std::size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.maskKey[i % 4]);
    return f;
  }

  // True when the client closed the connection within the receive time-out.
  bool closedByClient() {
    if (!readable()) return false;
    char c;
    boost::system::error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // How the client left the connection, within the receive time-out: "end
  // of stream" after an orderly close, "reset" when it closed with bytes it
  // had not read (the system then resets the connection), "open" otherwise.
  std::string ending() {
    if (!readable()) return "open";
    char c;
    boost::system::error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    if (ec == asio::error::eof) return "end of stream";
    if (ec == asio::error::connection_reset) return "reset";
    return ec ? ec.message() : "a byte came";
  }

  // Ends the server's sending side: the client reads the end of the stream.
  void endSending() { sock_.shutdown(tcp::socket::shutdown_send); }

 private:
  // Every read waits at most 10 seconds, so that a test whose client stays
  // silent fails instead of hanging.
  bool readable() {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }

  void fill() {
    if (!readable()) throw std::runtime_error("the client sent nothing for 10 seconds");
    char tmp[8192];
    std::size_t n = sock_.read_some(asio::buffer(tmp));
    buf_.append(tmp, n);
  }

  tcp::socket sock_;
  std::string buf_;
  std::string request_;
};

// Listens on 127.0.0.1 and runs `script` on the first connection, in a thread.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(Peer&)> script)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        pollfd p{acceptor_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;
        Peer peer(acceptor_.accept());
        script(peer);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  ~ScriptedServer() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const char* scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/ws/";
  }
  unsigned short port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::string error_;
};

using loopback::runOn;

// Header lines of about `bytes` bytes in all, lines of 6000 bytes each.
std::string fillerHeaders(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += "X-Filler-" + std::to_string(i) + ": " + std::string(6000, 'f') + "\r\n";
  return out;
}

// Reads and writes go through the client's own framer, over what the dial
// handed over, as the server connection does.
asio::awaitable<std::string> readOne(Framer& framer) {
  rescheck::GrowBuffer buf;
  boost::system::error_code ec = co_await framer.readMessage(buf);
  if (ec) co_return "error: " + ec.message();
  co_return beast::buffers_to_string(buf.data());
}

asio::awaitable<boost::system::error_code> writeText(Framer& framer, std::string text) {
  co_return co_await framer.writeText(text);
}

Framer framerFor(ServerStream& server) {
  return Framer(server.net, server.deflate, server.readAhead);
}

asio::awaitable<bool> closeTwice(ServerStream& server) {
  co_await closeConnection(server, false);
  co_await closeConnection(server, false);
  co_return true;
}

TEST(Dial, HandshakeRequestIsExactlyTheseBytes) {
  std::string request;
  ScriptedServer server([&](Peer& p) {
    request = p.readRequest();
    p.accept();
  });
  asio::io_context ioc;
  DialOutcome out = runOn(ioc, dial(server.url(), false));
  server.join();
  ASSERT_EQ(out.error, "");
  ASSERT_TRUE(out.server);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(request, m, std::regex("Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n")))
      << request;
  std::string port = server.url().substr(std::string("ws://127.0.0.1:").size());
  port.resize(port.size() - 4);
  EXPECT_EQ(request, "GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUser-Agent: rescheck/" +
                         rescheck::build::version +
                         "\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: " +
                         m[1].str() + "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n");
}

TEST(Dial, KeyIsFreshForEveryDial) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    ScriptedServer server([&](Peer& p) {
      p.readRequest();
      keys.push_back(p.header("Sec-WebSocket-Key"));
      p.accept();
    });
    asio::io_context ioc;
    ASSERT_EQ(runOn(ioc, dial(server.url(), false)).error, "");
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
}

// A 101 answer: the status line, the header lines `head`, the accept line
// with the key's accept value, the header lines `tail` and the blank line.
std::function<std::string(const std::string&)> answer101(std::string head, std::string tail = "") {
  return [head, tail](const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\n" + head + "Sec-WebSocket-Accept: " + accept + "\r\n" + tail +
           "\r\n";
  };
}

const std::string kUpgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";

// A 101 answer that is right but for its extensions header.
std::function<std::string(const std::string&)> withExtensions(const std::string& extensions) {
  return answer101(kUpgrade, "Sec-WebSocket-Extensions: " + extensions + "\r\n");
}

// Each answer to the handshake, and what the dial makes of it.
TEST(Dial, AnswerTest) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& accept)> answer;
    const char* error;  // "" when the dial succeeds
    bool endAfterAnswer = false;
    bool deflate = false;  // when the dial succeeds: whether compression is on
  } cases[] = {
      {"plain 101", answer101(kUpgrade), ""},
      {"token lists in any case",
       [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
                "sec-websocket-accept: " +
                a + "\r\n\r\n";
       },
       ""},
      {"status 200 with a page",
       [](const std::string&) {
         return std::string("HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n<html>secret</html>\r\n");
       },
       "websocket: bad handshake"},
      {"status 200, page until the end of the connection",
       [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n<html>secret</html>"); },
       "websocket: bad handshake", true},
      {"status 200, page cut short",
       [](const std::string&) {
         return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<html>secret");
       },
       "websocket: bad handshake", true},
      {"header cut short",
       [](const std::string& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + a;
       },
       "websocket handshake: partial message", true},
      {"nothing but the end of the stream", [](const std::string&) { return std::string(); },
       "websocket handshake: end of stream", true},
      {"accept wrong in one character",
       [](const std::string& a) {
         std::string bad = a;
         bad[3] = bad[3] == 'A' ? 'B' : 'A';
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                bad + "\r\n\r\n";
       },
       "websocket: bad handshake"},
      {"no Connection", answer101("Upgrade: websocket\r\n"), "websocket: bad handshake"},
      {"no Upgrade", answer101("Connection: Upgrade\r\n"), "websocket: bad handshake"},
      {"Upgrade names another protocol", answer101("Upgrade: h2c\r\nConnection: Upgrade\r\n"),
       "websocket: bad handshake"},
      {"no accept",
       [](const std::string&) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
       },
       "websocket: bad handshake"},
      {"permessage-deflate alone", withExtensions("permessage-deflate"),
       "websocket: invalid compression negotiation"},
      {"permessage-deflate with one of the two",
       withExtensions("permessage-deflate; server_no_context_takeover"),
       "websocket: invalid compression negotiation"},
      {"permessage-deflate with both",
       withExtensions("permessage-deflate; client_no_context_takeover; server_no_context_takeover"), "",
       false, true},
      {"other extensions are ignored", withExtensions("x-other; level=2"), ""},
      // Every Upgrade and Connection line counts, and the status line's HTTP
      // version does not.
      {"Upgrade h2c, then a line with websocket",
       answer101("Upgrade: h2c\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), ""},
      {"Connection keep-alive, then a line with upgrade",
       answer101("Connection: keep-alive\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"), ""},
      {"websocket second in the Upgrade list",
       answer101("Upgrade: h2c ,WEBSOCKET\r\nConnection: Upgrade\r\n"), ""},
      {"Connection tokens that only contain upgrade",
       answer101("Upgrade: websocket\r\nConnection: upgraded, no-upgrade\r\nConnection: keep-alive\r\n"),
       "websocket: bad handshake"},
      {"HTTP/1.0 101",
       [](const std::string& a) {
         return "HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                a + "\r\n\r\n";
       },
       ""},
      {"status 200 with everything else right",
       [](const std::string& a) {
         return "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + a +
                "\r\nContent-Length: 0\r\n\r\n";
       },
       "websocket: bad handshake"},
      // Only the first accept line is compared.
      {"first accept right, a second one wrong",
       [](const std::string& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                a + "\r\nSec-WebSocket-Accept: x" + a + "\r\n\r\n";
       },
       ""},
      {"first accept wrong, a second one right",
       [](const std::string& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: x" +
                a + "\r\nsec-websocket-accept: " + a + "\r\n\r\n";
       },
       "websocket: bad handshake"},
      // A refused answer's body is read no further than its first 1024 bytes:
      // these fail at once, long before the dial's time limit, while the
      // server keeps the connection open.
      {"status 200 announcing 100,000 bytes, 2,000 sent",
       [](const std::string&) {
         return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(2000, 'p');
       },
       "websocket: bad handshake"},
      {"status 200 chunked, 2,000 bytes and no end",
       [](const std::string&) {
         return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'p') +
                "\r\n";
       },
       "websocket: bad handshake"},
      {"status 101 refused, announcing a body",
       [](const std::string& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nContent-Length: 100000\r\n"
                "Sec-WebSocket-Accept: " +
                a + "\r\n\r\n";
       },
       "websocket: bad handshake"},
      // Only the first permessage-deflate entry is judged; both parameters
      // switch compression on, whatever else the entry carries or follows it.
      {"deflate with both and a window size",
       withExtensions("permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
                      "server_max_window_bits=10"),
       "", false, true},
      {"deflate naming a parameter twice",
       withExtensions("permessage-deflate; client_no_context_takeover; client_no_context_takeover; "
                      "server_no_context_takeover"),
       "", false, true},
      {"deflate with both, then a second deflate entry",
       withExtensions(
           "permessage-deflate; client_no_context_takeover; server_no_context_takeover, permessage-deflate"),
       "", false, true},
      {"deflate with both, then a second deflate entry on a later line",
       answer101(kUpgrade,
                 "Sec-WebSocket-Extensions: x-other, permessage-deflate; client_no_context_takeover; "
                 "server_no_context_takeover\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"),
       "", false, true},
      {"first deflate entry lacks one, a later one has both",
       answer101(kUpgrade,
                 "Sec-WebSocket-Extensions: permessage-deflate; "
                 "client_no_context_takeover\r\nSec-WebSocket-Extensions: permessage-deflate; "
                 "client_no_context_takeover; server_no_context_takeover\r\n"),
       "websocket: invalid compression negotiation"},
      {"deflate with a quoted comma before both",
       withExtensions(
           "permessage-deflate; x=\"1,2\"; client_no_context_takeover; server_no_context_takeover"),
       "", false, true},
      // The header's size is bounded only to protect memory.
      {"a 600 KiB header", answer101(kUpgrade + fillerHeaders(600 * 1024)), ""},
      {"a header over 1 MiB", answer101(kUpgrade + fillerHeaders(1100 * 1024)),
       "websocket handshake: header limit exceeded"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    ScriptedServer server([&](Peer& p) {
      p.readRequest();
      try {
        p.send(c.answer(acceptFor(p.header("Sec-WebSocket-Key"))));
      } catch (const boost::system::system_error&) {
        // Only a client that stopped reading and closed makes this fail.
        closed = true;
        return;
      }
      if (c.endAfterAnswer) p.endSending();
      if (c.error[0] != '\0') closed = p.closedByClient();
    });
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    DialOutcome out = runOn(ioc, dial(server.url(), false));
    if (out.server) {
      EXPECT_EQ(out.server->deflate, c.deflate);
    }
    out.server.reset();
    server.join();
    EXPECT_EQ(out.error, c.error);
    if (c.error[0] != '\0') {
      EXPECT_TRUE(closed) << "the failed dial left the connection open";
    }
    EXPECT_EQ(server.error(), "");
  }
}

// A refused answer's body, up to 1024 bytes of it, is read before the dial
// closes the connection, so the server sees an orderly close. Closed with the
// body unread, the connection would be reset: the header is read 512 bytes
// at a time, and each answer here is sent in one piece, so its body is still
// waiting in the socket when the header has been taken in.
TEST(Dial, RefusedAnswersBodyIsReadBeforeTheClose) {
  const std::string page(1000, 'p');
  struct Case {
    const char* name;
    std::string answer;
    bool endAfterAnswer;
  } cases[] = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + page, false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + page + "\r\n0\r\n\r\n",
       false},
      {"until the end of the stream", "HTTP/1.1 403 Forbidden\r\n\r\n" + page, true},
      {"exactly 1024 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'p'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ending;
    ScriptedServer server([&](Peer& p) {
      p.readRequest();
      p.send(c.answer);
      if (c.endAfterAnswer) p.endSending();
      ending = p.ending();
    });
    asio::io_context ioc;
    DialOutcome out = runOn(ioc, dial(server.url(), false));
    server.join();
    EXPECT_EQ(out.error, "websocket: bad handshake");
    EXPECT_EQ(ending, "end of stream");
    EXPECT_EQ(server.error(), "");
  }
}

TEST(Dial, FramesSentWithTheAnswerAreTheFirstMessagesRead) {
  // Unmasked text frames: 0x81, the length, the payload.
  const std::string first(
      "\x81\x05"
      "first",
      7);
  const std::string second(
      "\x81\x06"
      "second",
      8);
  struct Case {
    const char* name;
    std::string extraHeaders;
    std::string after;
    std::vector<std::string> messages;
  } cases[] = {
      {"one frame", "", first, {"first"}},
      {"two frames", "", first + second, {"first", "second"}},
      {"two frames behind a 600 KiB header", fillerHeaders(600 * 1024), first + second, {"first", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](Peer& p) {
      p.readRequest();
      p.accept(c.extraHeaders, c.after);
      p.closedByClient();
    });
    asio::io_context ioc;
    DialOutcome out = runOn(ioc, dial(server.url(), false));
    ASSERT_EQ(out.error, "");
    Framer framer = framerFor(*out.server);
    for (const auto& m : c.messages) EXPECT_EQ(runOn(ioc, readOne(framer)), m);
    runOn(ioc, closeTwice(*out.server));
    server.join();
    EXPECT_EQ(server.error(), "");
  }
}

TEST(Dial, MessagesGoOutInMaskedFramesOfAtMost4096Bytes) {
  std::vector<Frame> frames;
  ScriptedServer server([&](Peer& p) {
    p.readRequest();
    p.accept();
    for (int i = 0; i < 3; ++i) frames.push_back(p.readFrame());
  });
  asio::io_context ioc;
  DialOutcome out = runOn(ioc, dial(server.url(), false));
  ASSERT_EQ(out.error, "");
  Framer framer = framerFor(*out.server);
  std::string big(4097, 'x');
  big[4096] = 'y';
  ASSERT_FALSE(runOn(ioc, writeText(framer, big)));
  ASSERT_FALSE(runOn(ioc, writeText(framer, "{}")));
  server.join();
  ASSERT_EQ(frames.size(), 3u) << server.error();
  EXPECT_EQ(frames[0].opcode, 1u);
  EXPECT_FALSE(frames[0].fin);
  EXPECT_EQ(frames[0].payload, big.substr(0, 4096));
  EXPECT_EQ(frames[1].opcode, 0u);
  EXPECT_TRUE(frames[1].fin);
  EXPECT_EQ(frames[1].payload, "y");
  EXPECT_EQ(frames[2].opcode, 1u);
  EXPECT_TRUE(frames[2].fin);
  EXPECT_EQ(frames[2].payload, "{}");
  for (const auto& f : frames) {
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.rsv, 0u);
  }
  EXPECT_NE(frames[0].maskKey, frames[1].maskKey);
  EXPECT_NE(frames[1].maskKey, frames[2].maskKey);
}

// The fixture's side of permessage-deflate. System zlib is not linked into
// the tests, so Beast's own implementation serves; the integration tests check
// the same against Python's zlib.
std::string rawDeflate(const std::string& in) {
  namespace zlib = beast::zlib;
  zlib::deflate_stream d;
  d.reset(6, 15, 8, zlib::Strategy::normal);
  std::string out(in.size() + 64, '\0');
  zlib::z_params z;
  z.next_in = in.data();
  z.avail_in = in.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  beast::error_code ec;
  d.write(z, zlib::Flush::sync, ec);
  out.resize(z.total_out - 4);  // without the 00 00 FF FF of the flush
  return out;
}

std::string rawInflate(const std::string& in) {
  namespace zlib = beast::zlib;
  zlib::inflate_stream i;
  i.reset(15);
  std::string src = in + std::string("\x00\x00\xff\xff", 4);
  std::string out(1 << 16, '\0');
  zlib::z_params z;
  z.next_in = src.data();
  z.avail_in = src.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  beast::error_code ec;
  i.write(z, zlib::Flush::sync, ec);
  out.resize(z.total_out);
  return out;
}

TEST(Dial, CompressionSwitchedOnByTheAnswerWorksBothWays) {
  const std::string text(300, 'a');
  std::vector<Frame> frames;
  ScriptedServer server([&](Peer& p) {
    p.readRequest();
    p.accept(
        "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
        "client_no_context_takeover\r\n");
    for (int i = 0; i < 2; ++i) {
      std::string body = rawDeflate(text);
      p.send(std::string("\xC1", 1) + static_cast<char>(body.size()) + body);  // FIN, RSV1, text
    }
    for (int i = 0; i < 2; ++i) frames.push_back(p.readFrame());
  });
  asio::io_context ioc;
  DialOutcome out = runOn(ioc, dial(server.url(), false));
  ASSERT_EQ(out.error, "");
  Framer framer = framerFor(*out.server);
  // Two messages, each compressed on its own: no context carried over.
  EXPECT_EQ(runOn(ioc, readOne(framer)), text);
  EXPECT_EQ(runOn(ioc, readOne(framer)), text);
  ASSERT_FALSE(runOn(ioc, writeText(framer, text)));
  ASSERT_FALSE(runOn(ioc, writeText(framer, text)));
  server.join();
  ASSERT_EQ(frames.size(), 2u) << server.error();
  for (const auto& f : frames) {
    EXPECT_EQ(f.rsv, 4u);  // RSV1: compressed
    EXPECT_LT(f.payload.size(), text.size());
    EXPECT_EQ(rawInflate(f.payload), text);
  }
}

TEST(Dial, RefusedBeforeAnyConnection) {
  struct Case {
    const char* url;
    const char* error;  // the start of the error text
  } cases[] = {
      {"http://127.0.0.1:1/ws/", "malformed ws or wss URL"},
      {"wss://user@127.0.0.1:1/ws/", "malformed ws or wss URL"},
      {"wss://a%20b:443/ws/", "URL \"wss://a%20b:443/ws/\": escape \"%20\""},
      {"wss://h:abc/ws/", "URL \"wss://h:abc/ws/\": invalid port"},
      {"wss://2001:db8::1:443/ws/", "connect 2001:db8::1:443: too many colons"},
      {"wss://h.test:8443:443/ws/", "connect h.test:8443:443: too many colons"},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    DialOutcome out = runOn(ioc, dial(c.url, false));
    EXPECT_FALSE(out.server);
    EXPECT_EQ(out.error.rfind(c.error, 0), 0u) << c.url << " -> " << out.error;
  }
}

TEST(Dial, ConnectionRefusedGivesTheNetworkText) {
  // A port that was just free: nobody listens there.
  unsigned short port;
  {
    asio::io_context tmp;
    tcp::acceptor a(tmp, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  asio::io_context ioc;
  DialOutcome out = runOn(ioc, dial("ws://127.0.0.1:" + std::to_string(port) + "/ws/", false));
  EXPECT_EQ(out.error, "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(Dial, CloseClosesOnceAndLaterWritesFail) {
  bool closed = false;
  ScriptedServer server([&](Peer& p) {
    p.readRequest();
    p.accept();
    closed = p.closedByClient();
  });
  asio::io_context ioc;
  DialOutcome out = runOn(ioc, dial(server.url(), false));
  ASSERT_EQ(out.error, "");
  Framer framer = framerFor(*out.server);
  EXPECT_TRUE(runOn(ioc, closeTwice(*out.server)));
  EXPECT_TRUE(runOn(ioc, writeText(framer, "late")));
  server.join();
  EXPECT_TRUE(closed);
}

// Sets proxy variables for one test and removes them, and any other proxy
// setting, on both sides of it.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::vector<std::pair<const char*, std::string>>& vars) {
    clear();
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
  }
  ~ProxyVariables() { clear(); }

 private:
  static void clear() {
    for (const char* v :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
      ::unsetenv(v);
  }
};

// A name resolution that the test controls, in place of the system's. It
// notes each host and port it is asked for, and answers at once, or, while
// blocking, only once released. The dial runs it on a thread of its own with
// a copy of it, so what the test looks at is shared; the test can also see
// when the last copy, the resolving thread's, has been let go.
class Resolution {
 public:
  struct Call {
    std::string host;
    std::uint16_t port;
    bool operator==(const Call&) const = default;
  };

  explicit Resolution(HostAddresses answer, bool blocking = false)
      : state_(std::make_shared<State>()), token_(std::make_shared<int>()), watch_(token_) {
    state_->answer = std::move(answer);
    state_->blocking = blocking;
  }

  // The dial's settings with this resolution; the first call hands it over.
  DialSettings settings(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    DialSettings s;
    s.limit = limit;
    s.resolve = [state = state_, token = std::move(token_)](const std::string& host, std::uint16_t port) {
      std::unique_lock lock(state->mutex);
      state->calls.push_back({host, port});
      state->changed.wait(lock, [&] { return !state->blocking; });
      state->returned = true;
      return state->answer;
    };
    return s;
  }

  std::vector<Call> calls() const {
    const std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  bool returned() const {
    const std::lock_guard lock(state_->mutex);
    return state_->returned;
  }
  void release(HostAddresses answer) {
    const std::lock_guard lock(state_->mutex);
    state_->answer = std::move(answer);
    state_->blocking = false;
    state_->changed.notify_all();
  }
  // Whether every copy of the resolution has been let go within 10 seconds.
  bool allCopiesGone() const {
    for (int i = 0; i < 1000 && !watch_.expired(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return watch_.expired();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    HostAddresses answer;
    bool blocking = false;
    bool returned = false;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<int> token_;
  std::weak_ptr<int> watch_;
};

const HostAddresses kNotFound{{}, asio::error::host_not_found};

// A listener on 127.0.0.1 that nobody is meant to reach: it tells whether a
// connection came.
class Bystander {
 public:
  Bystander() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.non_blocking(true);
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool reached() {
    boost::system::error_code ec;
    tcp::socket s(ioc_);
    acceptor_.accept(s, ec);
    return !ec;
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
};

// The host and port that name resolution is asked for: those of the URL, or
// of the proxy when one is used, the port read as the number it stands for
// (and the scheme's own when the URL names none).
TEST(DialResolution, AsksForTheTargetsHostAndPort) {
  struct Case {
    const char* url;
    std::vector<std::pair<const char*, std::string>> env;
    Resolution::Call call;
    const char* error;
  } cases[] = {
      {"ws://server.test:8080/ws/",
       {},
       {"server.test", 8080},
       "lookup server.test: Host not found (authoritative)"},
      {"ws://server.test:0080/ws/",
       {},
       {"server.test", 80},
       "lookup server.test: Host not found (authoritative)"},
      {"wss://server.test/ws/",
       {},
       {"server.test", 443},
       "lookup server.test: Host not found (authoritative)"},
      {"ws://server.test/ws/", {}, {"server.test", 80}, "lookup server.test: Host not found (authoritative)"},
      {"ws://[2001:db8::1]:65535/ws/",
       {},
       {"2001:db8::1", 65535},
       "lookup 2001:db8::1: Host not found (authoritative)"},
      {"ws://server.test:8080/ws/",
       {{"HTTP_PROXY", "http://proxy.test:3128"}},
       {"proxy.test", 3128},
       "proxy: lookup proxy.test: Host not found (authoritative)"},
      {"wss://server.test:8443/ws/",
       {{"HTTPS_PROXY", "http://proxy.test"}},
       {"proxy.test", 80},
       "proxy: lookup proxy.test: Host not found (authoritative)"},
      // An empty port names none.
      {"ws://server.test:8080/ws/",
       {{"HTTP_PROXY", "http://proxy.test:"}},
       {"proxy.test", 80},
       "proxy: lookup proxy.test: Host not found (authoritative)"},
      {"ws://server.test:8080/ws/",
       {{"HTTP_PROXY", "socks5://proxy.test"}},
       {"proxy.test", 1080},
       "proxy: lookup proxy.test: Host not found (authoritative)"},
      {"ws://server.test:8080/ws/",
       {{"HTTP_PROXY", "socks5://[::1]:0001080"}},
       {"::1", 1080},
       "proxy: lookup ::1: Host not found (authoritative)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + std::string(c.env.empty() ? "" : " via " + c.env[0].second));
    ProxyVariables env(c.env);
    Resolution resolution(kNotFound);
    asio::io_context ioc;
    DialOutcome out = runOn(ioc, dial(c.url, false, resolution.settings()));
    EXPECT_FALSE(out.server);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(resolution.calls(), std::vector<Resolution::Call>{c.call});
  }
}

TEST(DialResolution, AddressesFoundAreConnectedTo) {
  std::string host;
  ScriptedServer server([&](Peer& p) {
    p.readRequest();
    host = p.header("Host");
    p.accept();
  });
  tcp::endpoint listening(asio::ip::make_address("127.0.0.1"), server.port());
  Resolution resolution({{listening}, {}});
  asio::io_context ioc;
  DialOutcome out = runOn(ioc, dial("ws://server.test:0080/ws/", false, resolution.settings()));
  server.join();
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.server);
  EXPECT_EQ(host, "server.test:0080");
  const std::vector<Resolution::Call> asked{{"server.test", 80}};
  EXPECT_EQ(resolution.calls(), asked);
}

// A resolution that does not end holds the dial no longer than its limit: the
// dial fails with the time-out of the lookup under way while the resolution
// still runs, and what it finds later is dropped. Here it finds a live
// listener, which must not be reached, and nothing may be handed to the loop
// the dial ran on, gone by then or not.
TEST(DialResolution, ResolutionThatDoesNotEndIsAbandonedAtTheLimit) {
  struct Case {
    const char* url;
    std::vector<std::pair<const char*, std::string>> env;
    Resolution::Call call;
    const char* error;
    bool loopGoneFirst;
  } cases[] = {
      {"ws://server.test:8080/ws/",
       {},
       {"server.test", 8080},
       "lookup server.test: The socket was closed due to a timeout",
       false},
      {"wss://server.test:8443/ws/",
       {},
       {"server.test", 8443},
       "lookup server.test: The socket was closed due to a timeout",
       true},
      {"ws://server.test:8080/ws/",
       {{"HTTP_PROXY", "http://proxy.test:3128"}},
       {"proxy.test", 3128},
       "proxy: lookup proxy.test: The socket was closed due to a timeout",
       false},
      {"wss://server.test:8443/ws/",
       {{"HTTPS_PROXY", "socks5://proxy.test:1080"}},
       {"proxy.test", 1080},
       "proxy: lookup proxy.test: The socket was closed due to a timeout",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + std::string(c.env.empty() ? "" : " via " + c.env[0].second));
    ProxyVariables env(c.env);
    Bystander bystander;
    Resolution resolution(kNotFound, true);
    std::optional<asio::io_context> ioc(std::in_place);
    DialOutcome out = runOn(*ioc, dial(c.url, false, resolution.settings(std::chrono::milliseconds(200))));
    EXPECT_FALSE(out.server);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(resolution.calls(), std::vector<Resolution::Call>{c.call});
    EXPECT_FALSE(resolution.returned()) << "the dial waited for the resolution to end";

    if (c.loopGoneFirst) ioc.reset();
    resolution.release({{bystander.endpoint()}, {}});
    ASSERT_TRUE(resolution.allCopiesGone()) << "the resolving thread did not finish";
    EXPECT_TRUE(resolution.returned());
    if (ioc) {
      ioc->restart();  // the task's end stopped it
      EXPECT_EQ(ioc->poll(), 0u) << "the abandoned resolution reached the loop";
    }
    EXPECT_FALSE(bystander.reached());
  }
}

// A port past 65535, of the server or of a proxy, fails the dial before
// anything is looked up or connected: taken modulo 65536 it would reach the
// listener here.
TEST(DialResolution, PortsPast65535ConnectNowhere) {
  Bystander bystander;
  const std::string wrapped = std::to_string(bystander.port() + 65536);
  const std::string huge = std::to_string(bystander.port()) + "00000000000000000000";
  struct Case {
    std::string url;
    std::vector<std::pair<const char*, std::string>> env;
    std::string error;
  } cases[] = {
      {"ws://127.0.0.1:" + wrapped + "/ws/", {}, "connect 127.0.0.1:" + wrapped + ": port out of range"},
      {"wss://127.0.0.1:" + huge + "/ws/", {}, "connect 127.0.0.1:" + huge + ": port out of range"},
      {"ws://[::1]:65536/ws/", {}, "connect [::1]:65536: port out of range"},
      {"ws://server.test:" + wrapped + "/ws/",
       {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(bystander.port())}},
       "connect server.test:" + wrapped + ": port out of range"},
      {"ws://server.test:8080/ws/",
       {{"HTTP_PROXY", "http://127.0.0.1:" + wrapped}},
       "proxy: connect 127.0.0.1:" + wrapped + ": port out of range"},
      {"wss://server.test:8443/ws/",
       {{"HTTPS_PROXY", "127.0.0.1:" + huge}},
       "proxy: connect 127.0.0.1:" + huge + ": port out of range"},
      {"ws://server.test:8080/ws/",
       {{"http_proxy", "socks5://127.0.0.1:" + wrapped}},
       "proxy: connect 127.0.0.1:" + wrapped + ": port out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.env.empty() ? "" : " via " + c.env[0].second));
    ProxyVariables env(c.env);
    Resolution resolution({{bystander.endpoint()}, {}});
    asio::io_context ioc;
    DialOutcome out = runOn(ioc, dial(c.url, false, resolution.settings()));
    EXPECT_FALSE(out.server);
    EXPECT_EQ(out.error, c.error);
    EXPECT_TRUE(resolution.calls().empty());
    EXPECT_FALSE(bystander.reached());
  }
}

}  // namespace
