// The frame layer against a peer socket on loopback in the same process: the
// peer writes raw server frames and reads the client's frames byte by byte.

#include "client/server/frames.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/compression.hpp"
#include "tests/unit/loopback.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using rescheck::FrameError;
using rescheck::Framer;
using rescheck::GrowBuffer;
using rescheck::MaskKeys;
using rescheck::NetStream;
using tcp = asio::ip::tcp;

using compression::rawInflate;
using loopback::Frame;
using loopback::unmask;

// The client's connection and the peer's, on loopback.
class Pair : public ::testing::Test {
 protected:
  // Opens a listener on a free loopback port, connects the client's stream to it and accepts the
  // peer. Loops that test several cases call it again for a fresh pair, which emplaces a new
  // stream and moves a new socket into peer.
  void SetUp() override {
    // Port 0 lets the system pick a free port, which is read back through local_endpoint.
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer = tcp::socket(ioc);
    net.emplace(ioc.get_executor(), nullptr, false);
    // The blocking connect returns once the listener has queued the connection, so the blocking
    // accept that follows finds it waiting.
    net->next_layer().socket().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return loopback::runOn(ioc, std::move(task));
  }

  // The peer writes raw bytes, blocking until every byte is handed to its socket.
  void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

  std::string take(std::size_t n) { return loopback::take(peer, n); }
  Frame receive() { return loopback::receiveFrame(peer); }

  // Declared first, so it is built before the sockets that use it and destroyed after them.
  asio::io_context ioc;
  // Held in an optional so SetUp can build a new stream in place for each case.
  std::optional<NetStream> net;
  tcp::socket peer{ioc};
};

// An unmasked server frame with a length in its shortest form.
std::string serverFrame(unsigned first, const std::string& payload) {
  // The first byte carries FIN, the reserved bits and the opcode as given. Server frames are never
  // masked, so the length byte has no mask bit.
  std::string out(1, static_cast<char>(first));
  // Lengths up to 125 fit the length byte. Longer ones use 126 and a two-byte big-endian length,
  // so payloads here must stay under 65536 bytes.
  if (payload.size() <= 125) {
    out += static_cast<char>(payload.size());
  } else {
    out += '\x7e';
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  return out + payload;
}

// Compresses into a raw deflate stream ended by a sync flush, without its last four bytes, as a
// compressed websocket message is carried.
std::string rawDeflate(const std::string& in) {
  z_stream z{};
  // Negative window bits give raw deflate with no zlib header or checksum.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call must fit the whole output. The buffer is the input size plus 64 bytes,
  // which is ample for the short texts used here.
  std::string out(in.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  // total_out includes the sync flush's empty stored block, whose four-byte tail is cut off.
  out.resize(z.total_out - 4);
  deflateEnd(&z);
  return out;
}

// Reads one whole message into a fresh buffer and returns the error together with the bytes, so a
// test can compare both as one pair.
asio::awaitable<std::pair<error_code, std::string>> readOne(Framer& f) {
  GrowBuffer buf;
  error_code ec = co_await f.readMessage(buf);
  co_return std::pair{ec, std::string(static_cast<const char*>(buf.data().data()), buf.size())};
}

// The text is taken by value so it lives in the coroutine frame for the whole write.
asio::awaitable<error_code> writeText(Framer& f, std::string text) {
  co_return co_await f.writeText(text);
}

asio::awaitable<error_code> writeClose(Framer& f) {
  co_return co_await f.writeClose();
}

// Checks appendClientFrame byte for byte at the edges of the length forms. 125 is the largest
// one-byte length and 126 the smallest two-byte one; every header has the mask bit set.
TEST(ClientFrame, HeaderMaskAndPayload) {
  const std::array<unsigned char, 4> key{0x11, 0x22, 0x33, 0x44};
  struct Case {
    std::size_t size;
    std::string header;  // the bytes before the key
  } cases[] = {
      {0, std::string("\x81\x80", 2)},
      {125, std::string("\x81\xfd", 2)},
      {126, std::string("\x81\xfe\x00\x7e", 4)},
      {4096, std::string("\x81\xfe\x10\x00", 4)},
  };
  for (const auto& c : cases) {
    std::string payload(c.size, 'a');
    // The payload cycles through the alphabet, so masking visibly changes it and any misplaced
    // byte shows.
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string out;
    rescheck::appendClientFrame(out, 0x81, payload, key);
    // The frame is the header, then the four key bytes, then the masked payload, with nothing
    // else.
    ASSERT_EQ(out.size(), c.header.size() + 4 + c.size) << c.size;
    EXPECT_EQ(out.substr(0, c.header.size()), c.header) << c.size;
    const std::string k = out.substr(c.header.size(), 4);
    EXPECT_EQ(k, "\x11\x22\x33\x44");
    const std::string masked = out.substr(c.header.size() + 4);
    if (c.size > 0) {
      EXPECT_NE(masked, payload);
    }
    // Masking is XOR, so applying the key again restores the payload.
    EXPECT_EQ(unmask(masked, k), payload) << c.size;
  }
}

// Probes the edges of the valid set. 1000, 1003, 1007 and 1013 pass while 1004, 1005, 1006 and
// 1014 do not, and 3000 and 4999 pass while 2999 and 5000 do not.
TEST(CloseCodes, ValidSet) {
  for (unsigned code : {1000u, 1003u, 1007u, 1013u, 3000u, 4999u})
    EXPECT_TRUE(rescheck::validCloseCode(code));
  for (unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1014u, 2999u, 5000u, 65535u})
    EXPECT_FALSE(rescheck::validCloseCode(code)) << code;
}

using Frames = Pair;

TEST_F(Frames, MessagesAreCutInto4096ByteFrames) {
  // No compression and no read-ahead bytes.
  Framer framer(*net, false, "");
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frames;
  } cases[] = {{125, {125}}, {126, {126}}, {4096, {4096}}, {4097, {4096, 1}}, {8192, {4096, 4096}}};
  for (const auto& c : cases) {
    std::string text(c.size, 'x');
    // The last byte differs, so a lost or reordered final byte is caught.
    text.back() = 'y';
    ASSERT_FALSE(run(writeText(framer, text)));
    std::string joined;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      Frame f = receive();
      const bool last = i + 1 == c.frames.size();
      // The first frame carries text opcode 1 and later ones continuation 0, and only the last has
      // FIN. A 4097-byte message thus gives 0x01 then 0x80, and a one-frame message gives 0x81.
      EXPECT_EQ(f.first, (last ? 0x80u : 0u) | (i == 0 ? 1u : 0u)) << c.size;
      EXPECT_EQ(f.payload.size(), c.frames[i]) << c.size;
      // ASSERT, because a frame without a key means the client sent data unmasked.
      ASSERT_EQ(f.key.size(), 4u) << "unmasked frame";
      keys.push_back(f.key);
      joined += f.payload;
    }
    EXPECT_EQ(joined, text);
    if (keys.size() == 2) {
      // Each frame draws a key of its own.
      EXPECT_NE(keys[0], keys[1]);
    }
  }
}

// Keys come from a pool that is drawn anew when used up: across several
// refills no stretch of keys comes round again, and none is left blank.
TEST(MaskKeys, FreshAcrossRefills) {
  MaskKeys keys;
  std::vector<std::uint32_t> drawn;
  for (int i = 0; i < 3000; ++i) {
    std::array<unsigned char, 4> key{};
    ASSERT_TRUE(keys.draw(key));
    std::uint32_t k;
    std::memcpy(&k, key.data(), 4);
    drawn.push_back(k);
  }
  // One pool holds 1024 keys; a pool handed out twice would repeat them.
  for (std::size_t i = 0; i + 1024 < drawn.size(); ++i) ASSERT_NE(drawn[i], drawn[i + 1024]) << i;
  std::sort(drawn.begin(), drawn.end());
  const auto distinct = std::unique(drawn.begin(), drawn.end()) - drawn.begin();
  // Sorting and unique count the distinct keys. 3000 random 32-bit keys almost never collide, so
  // allowing ten repeats tolerates chance while catching blank or recycled keys.
  EXPECT_GE(distinct, 2990);
}

TEST_F(Frames, CloseFrameOnTheWireAndWritesAfterIt) {
  Framer framer(*net, false, "");
  ASSERT_FALSE(run(writeClose(framer)));
  Frame f = receive();
  // The close frame has FIN and opcode 8, a mask, and a two-byte payload.
  EXPECT_EQ(f.header, std::string("\x88\x82", 2));
  // Status code 1000 in big-endian order, with no reason text.
  EXPECT_EQ(f.payload, "\x03\xe8");
  // Once the close frame is out, every write fails with closeSent, a close included, and the error
  // carries a fixed message.
  EXPECT_EQ(run(writeText(framer, "{}")), FrameError::closeSent);
  EXPECT_EQ(run(writeText(framer, "{}")).message(), "websocket: close sent");
  EXPECT_EQ(run(writeClose(framer)), FrameError::closeSent);
  // Closing the client's socket lets the peer read to end of stream, which proves nothing followed
  // the close frame.
  net->next_layer().socket().close();
  char c;
  error_code ec;
  asio::read(peer, asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "something was written after the close frame";
}

TEST_F(Frames, CompressedBothWays) {
  Framer framer(*net, true, "");
  const std::string text(300, 'a');
  ASSERT_FALSE(run(writeText(framer, text)));
  Frame f = receive();
  EXPECT_EQ(f.first, 0xC1u);  // FIN, RSV1, text
  // 300 repeated bytes must shrink when compressed.
  EXPECT_LT(f.payload.size(), text.size());
  EXPECT_EQ(rawInflate(f.payload), text);

  // Two messages each compressed on its own, the second in two frames.
  const std::string body = rawDeflate(text);
  // The second body is split after three bytes. Only its first frame has RSV1 (0x41); the
  // continuation 0x80 does not.
  send(serverFrame(0xC1, body) + serverFrame(0x41, body.substr(0, 3)) + serverFrame(0x80, body.substr(3)));
  // Both messages must read back as the original text.
  EXPECT_EQ(run(readOne(framer)), std::pair(error_code{}, text));
  EXPECT_EQ(run(readOne(framer)), std::pair(error_code{}, text));
}

TEST_F(Frames, ReadAheadIsReadFirst) {
  // The constructor's bytes count as already read from the wire. They hold a whole frame and the
  // start of a second frame of six bytes, of which only "sec" is present.
  Framer framer(*net, false, serverFrame(0x81, "first") + std::string("\x81\x06", 2) + "sec");
  // The peer completes the second payload through the socket.
  send("ond");
  EXPECT_EQ(run(readOne(framer)), std::pair(error_code{}, std::string("first")));
  EXPECT_EQ(run(readOne(framer)), std::pair(error_code{}, std::string("second")));
}

TEST_F(Frames, FragmentsJoinedAndPingsAnswered) {
  Framer framer(*net, false, "");
  // A binary message cut in three, with a ping and an unasked-for pong between its fragments.
  // Control frames between fragments do not break the message.
  send(serverFrame(0x02, "ab") + serverFrame(0x89, "p1") + serverFrame(0x00, "cd") + serverFrame(0x8A, "x") +
       serverFrame(0x80, "ef"));
  // The pong plays no part in the message and gets no answer.
  EXPECT_EQ(run(readOne(framer)), std::pair(error_code{}, std::string("abcdef")));
  // The ping is answered with a masked pong echoing its payload.
  Frame pong = receive();
  EXPECT_EQ(pong.first, 0x8Au);
  EXPECT_EQ(pong.payload, "p1");
  EXPECT_EQ(pong.key.size(), 4u);
}

TEST_F(Frames, LargeMessageWithLengthsOfEveryForm) {
  Framer framer(*net, false, "");
  // The payload is too large for the two-byte form, so the frame uses the eight-byte length, here
  // the 200000 payload bytes.
  const std::string big(200000, 'z');
  std::string wire = "\x01\x7f" + std::string("\x00\x00\x00\x00\x00\x03\x0d\x40", 8) + big;
  wire += serverFrame(0x80, "!");
  // The peer writes from another thread. 200000 bytes can fill the socket buffers before the
  // client reads, which would block a write made on this thread.
  std::thread writer([&] { send(wire); });
  auto [ec, got] = run(readOne(framer));
  writer.join();
  EXPECT_FALSE(ec);
  EXPECT_EQ(got, big + "!");
}

TEST_F(Frames, CloseFromTheServer) {
  struct Case {
    std::string body;
    std::string answer;
    unsigned code;
    std::string reason;
  } cases[] = {
      {std::string("\x03\xe9", 2) + "going away", std::string("\x03\xe9", 2), 1001, "going away"},
      {std::string("\x0f\xa0", 2), std::string("\x0f\xa0", 2), 4000, ""},
      {"", "", 1005, ""},
      // One byte cannot hold a status code: the same as none at all.
      {"\x03", "", 1005, ""},
      // Reasons in UTF-8 of every sequence length, up to the last code point.
      {std::string("\x03\xe8", 2) + "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       std::string("\x03\xe8", 2), 1000, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {std::string("\x03\xe8", 2) + "\xed\x9f\xbf\xee\x80\x80", std::string("\x03\xe8", 2), 1000,
       "\xed\x9f\xbf\xee\x80\x80"},  // both sides of the surrogates
  };
  // Each case gets a fresh connection, since the previous framer has already written its close
  // frame.
  for (const auto& c : cases) {
    SetUp();
    Framer framer(*net, false, "");
    send(serverFrame(0x88, c.body));
    auto [ec, got] = run(readOne(framer));
    EXPECT_EQ(ec, FrameError::closeReceived);
    // An empty body, or a single byte that cannot hold a code, gives closeCode 1005 and an empty
    // reason.
    EXPECT_EQ(framer.closeCode(), c.code);
    EXPECT_EQ(framer.closeReason(), c.reason);
    // The answer echoes the server's status code but not its reason; after no code, it is empty.
    Frame answer = receive();
    EXPECT_EQ(answer.first, 0x88u);
    EXPECT_EQ(answer.payload, c.answer);
    // Having answered, the framer counts its close as sent.
    EXPECT_EQ(run(writeClose(framer)), FrameError::closeSent);
  }
}

TEST_F(Frames, AfterOurCloseFrameTheServersIsNotAnswered) {
  Framer framer(*net, false, "");
  ASSERT_FALSE(run(writeClose(framer)));
  receive();
  // A ping that arrives after the client's close frame is not answered, nor is the server's close
  // frame.
  send(serverFrame(0x89, "late ping") + serverFrame(0x88, "\x03\xe8"));
  EXPECT_EQ(run(readOne(framer)).first, FrameError::closeReceived);
  net->next_layer().socket().close();
  char c;
  error_code ec;
  asio::read(peer, asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Each rule broken by the server must fail the read with its own code. It must also write a close
// frame with status 1002 and that error's message as the reason.
TEST_F(Frames, Faults) {
  struct Case {
    const char* name;
    std::string wire;
    FrameError fault;
  } cases[] = {
      {"RSV1 without compression", serverFrame(0xC1, "{}"), FrameError::reservedBits},
      {"RSV2", serverFrame(0xA1, "{}"), FrameError::reservedBits},
      {"RSV3", serverFrame(0x92, "{}"), FrameError::reservedBits},
      {"opcode 3", serverFrame(0x83, ""), FrameError::unknownOpcode},
      {"opcode 0xB", serverFrame(0x8B, ""), FrameError::unknownOpcode},
      {"ping of 126 bytes", serverFrame(0x89, std::string(126, 'p')), FrameError::controlTooLong},
      {"pong of 126 bytes, 64-bit length",
       std::string("\x8a\x7f\x00\x00\x00\x00\x00\x00\x00\x7e", 10) + std::string(126, 'p'),
       FrameError::controlTooLong},
      {"fragmented ping", serverFrame(0x09, "x"), FrameError::controlFragmented},
      {"masked frame", std::string("\x81\x82\x01\x02\x03\x04zz", 8), FrameError::maskedFrame},
      {"continuation first", serverFrame(0x80, "{}"), FrameError::strayContinuation},
      {"message in a message", serverFrame(0x01, "a") + serverFrame(0x81, "b"), FrameError::messageInMessage},
      {"close code 5000", serverFrame(0x88, "\x13\x88"), FrameError::badCloseCode},
      {"close code 1005", serverFrame(0x88, "\x03\xed"), FrameError::badCloseCode},
      {"close reason not UTF-8", serverFrame(0x88, "\x03\xe8\xff"), FrameError::closeReasonNotUtf8},
      {"close reason with a lone continuation byte", serverFrame(0x88, "\x03\xe8ok\x80"),
       FrameError::closeReasonNotUtf8},
      {"close reason with an overlong form", serverFrame(0x88, "\x03\xe8\xc0\xaf"),
       FrameError::closeReasonNotUtf8},
      {"close reason with an overlong three-byte form", serverFrame(0x88, "\x03\xe8\xe0\x9f\xbf"),
       FrameError::closeReasonNotUtf8},
      {"close reason with a surrogate", serverFrame(0x88, "\x03\xe8\xed\xa0\x80"),
       FrameError::closeReasonNotUtf8},
      {"close reason above U+10FFFF", serverFrame(0x88, "\x03\xe8\xf4\x90\x80\x80"),
       FrameError::closeReasonNotUtf8},
      {"close reason that ends inside a character", serverFrame(0x88, "\x03\xe8\xe2\x82"),
       FrameError::closeReasonNotUtf8},
  };
  for (const auto& c : cases) {
    // Fresh connection per case, since each fault ends with a close frame written.
    SetUp();
    Framer framer(*net, false, "");
    send(c.wire);
    auto [ec, got] = run(readOne(framer));
    EXPECT_EQ(ec, c.fault) << c.name << ": " << ec.message();
    Frame close = receive();
    EXPECT_EQ(close.first, 0x88u) << c.name;
    ASSERT_GE(close.payload.size(), 2u) << c.name;
    EXPECT_EQ(close.payload.substr(0, 2), "\x03\xea") << c.name << ": not 1002";
    EXPECT_EQ(close.payload.substr(2), make_error_code(c.fault).message()) << c.name;
    // The reason must keep the whole payload within the 125-byte limit of a control frame.
    EXPECT_LE(close.payload.size(), 125u);
    // After the fault's close frame, further writes fail.
    EXPECT_EQ(run(writeText(framer, "{}")), FrameError::closeSent) << c.name;
  }
}

// Frames that look odd but break no rule of the read side: read as they come,
// with nothing written back but the pong that a ping asks for.
TEST_F(Frames, ReadAsTheyCome) {
  struct Case {
    const char* name;
    std::string wire;
    std::string message;
    std::string pong;  // empty: nothing is written back
  } cases[] = {
      {"16-bit length for 2 bytes", std::string("\x81\x7e\x00\x02{}", 6), "{}", ""},
      {"64-bit length for 2 bytes", std::string("\x81\x7f\x00\x00\x00\x00\x00\x00\x00\x02{}", 12), "{}", ""},
      {"64-bit length for 300 bytes, fragmented",
       std::string("\x01\x7f\x00\x00\x00\x00\x00\x00\x01\x2c", 10) + std::string(300, 'a') +
           serverFrame(0x80, "b"),
       std::string(300, 'a') + "b", ""},
      {"ping with a 16-bit length",
       std::string("\x89\x7e\x00\x03"
                   "abc",
                   7) +
           serverFrame(0x81, "{}"),
       "{}", "abc"},
      {"text that is not UTF-8", serverFrame(0x81, "{\"ua\":\"\xff\xfe\"}"), "{\"ua\":\"\xff\xfe\"}", ""},
      {"text that ends inside a character", serverFrame(0x01, "a\xc3") + serverFrame(0x80, ""), "a\xc3", ""},
      {"text with a surrogate", serverFrame(0x81, "\xed\xa0\x80"), "\xed\xa0\x80", ""},
  };
  for (const auto& c : cases) {
    SetUp();
    Framer framer(*net, false, "");
    send(c.wire);
    // Text frames are not checked for valid UTF-8 on the read side, unlike close reasons.
    EXPECT_EQ(run(readOne(framer)), std::pair(error_code{}, c.message)) << c.name;
    if (!c.pong.empty()) {
      Frame pong = receive();
      EXPECT_EQ(pong.first, 0x8Au) << c.name;
      EXPECT_EQ(pong.payload, c.pong) << c.name;
    }
    // Writes still go out: no close frame was written.
    ASSERT_FALSE(run(writeText(framer, "after"))) << c.name;
    Frame next = receive();
    EXPECT_EQ(next.first, 0x81u) << c.name;
    EXPECT_EQ(next.payload, "after") << c.name;
  }
}

// A compressed message that does not inflate breaks no frame rule: the read
// fails with the inflater's words, and no close frame is written.
TEST_F(Frames, CompressedMessageThatDoesNotInflate) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"block type 3", "\xff\xff\xff", "invalid block type"},
      {"stored block with a bad length", std::string("\x01\x05\x00\x00\x00hello", 10),
       "invalid stored block lengths"},
  };
  for (const auto& c : cases) {
    SetUp();
    // Compression is on, so RSV1 on the server's frame is allowed.
    Framer framer(*net, true, "");
    send(serverFrame(0xC1, c.body));
    auto [ec, got] = run(readOne(framer));
    EXPECT_EQ(ec, FrameError::badCompressedData) << c.name;
    // inflateError keeps the inflater's own message text.
    EXPECT_EQ(framer.inflateError(), c.error) << c.name;
    ASSERT_FALSE(run(writeText(framer, "after"))) << c.name;
    Frame next = receive();
    // The next write must be the first thing on the wire, a compressed text frame with no close
    // frame before it.
    EXPECT_EQ(next.first, 0xC1u) << c.name << ": something else came first";
    EXPECT_EQ(rawInflate(next.payload), "after") << c.name;
  }
}

// A message that zlib cannot compress (its compressor gets no memory) fails
// before anything of it is written, and leaves the write side as it was: the
// next message goes out whole, as the first thing on the wire.
TEST_F(Frames, MessageThatCannotBeCompressed) {
  // 20000 pseudo-random bytes compress poorly, so this message still needs several frames after
  // compression.
  std::string noise(20000, '\0');
  std::uint32_t x = 1;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // How many allocations a compressor makes, all of them when it starts.
  int perCompressor = 0;
  {
    Framer framer(*net, true, "");
    // Run with an argument of 0, it measures how many allocations one compressor makes. The cases
    // below then fail either the first allocation or that last one.
    compression::ScarceMemory counting(0);
    std::string wire;
    bool fits = true;
    ASSERT_FALSE(framer.appendText(wire, noise, fits));
    perCompressor = counting.allocations();
    // At least two allocations are needed for the first and the last to be different cases.
    ASSERT_GT(perCompressor, 1);
  }
  struct Case {
    const char* name;
    bool last;    // the compressor's last allocation fails, rather than its first
    bool append;  // appendText rather than writeText
    std::string message;
  } cases[] = {
      {"one frame, first allocation", false, false, "{\"ping\":{}}"},
      {"several frames, last allocation", true, false, noise},
      {"appended, first allocation", false, true, "{\"ping\":{}}"},
      {"appended, last allocation", true, true, "{\"ping\":{}}"},
  };
  for (const auto& c : cases) {
    SetUp();
    Framer framer(*net, true, "");
    // The number of the allocation to fail: 1 for the first, perCompressor for the last.
    const int failing = c.last ? perCompressor : 1;
    {
      compression::ScarceMemory memory(failing);
      error_code ec;
      if (c.append) {
        std::string wire = "before";
        bool fits = true;
        ec = framer.appendText(wire, c.message, fits);
        // A failed append leaves the caller's buffer exactly as it was.
        EXPECT_EQ(wire, "before") << c.name;
      } else {
        ec = run(writeText(framer, c.message));
      }
      EXPECT_EQ(ec, FrameError::compressionFailed) << c.name;
      EXPECT_EQ(ec.message(), "websocket: message could not be compressed") << c.name;
      // The count must stop at the failing allocation, showing the failure came from the one
      // intended.
      EXPECT_EQ(memory.allocations(), failing) << c.name << ": zlib stopped elsewhere";
    }
    // Outside the scope, allocation works again, and the next write must succeed in full.
    ASSERT_FALSE(run(writeText(framer, "after"))) << c.name;
    Frame next = receive();
    EXPECT_EQ(next.first, 0xC1u) << c.name << ": something else came first";
    EXPECT_EQ(rawInflate(next.payload), "after") << c.name;
  }
}

// A long message that the peer does not read: once the buffers between the
// two are full, its write holds the frame lock until the peer reads again.
// Whatever the read side wants to write meanwhile has one second, the wait
// for the lock included.
class StuckWrite : public Pair {
 protected:
  // Small buffers on both ends let the 4 MiB message fill them quickly, so the write blocks.
  void SetUp() override {
    Pair::SetUp();
    peer.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    net->next_layer().socket().set_option(asio::socket_base::send_buffer_size(64 * 1024));
    // Cleared for each case, since a loop calls SetUp again.
    written.reset();
  }

  // Starts the long message and lets it go until the network takes no more.
  void stall(Framer& framer) {
    // The write is spawned, not awaited, so it stays in progress while the test goes on. The
    // handler rethrows any exception and records the error code.
    asio::co_spawn(ioc, writeText(framer, message), [this](std::exception_ptr e, error_code ec) {
      if (e) std::rethrow_exception(e);
      written = ec;
    });
    // restart is needed because an earlier run returned when it ran out of work.
    ioc.restart();
    // After 300 ms of running, the write must still be pending and holding the frame lock.
    ioc.run_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(written.has_value()) << "the write did not get stuck";
    ASSERT_TRUE(framer.writing());
  }

  // The peer reads again, and the long message goes out to its end, whole.
  // Returns every other frame that the client wrote by then or soon after.
  std::vector<Frame> drain() {
    std::vector<Frame> others;
    std::string joined;
    std::string failure;
    // The peer reads on its own thread while this thread runs ioc, since both sides must make
    // progress for the write to finish.
    std::thread reader([&] {
      try {
        while (joined.size() < message.size()) {
          Frame f = receive();
          // Opcodes below 8 are data frames, which belong to the long message. Control frames are
          // collected as others.
          if ((f.first & 0x0F) < 8)
            joined += f.payload;
          else
            others.push_back(f);
        }
        // After the long message, waits up to 200 ms for one more frame that may have queued
        // behind it.
        pollfd p{peer.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 200) == 1) others.push_back(receive());
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    ioc.restart();
    // Runs ioc in 50 ms slices until the write's handler records a result, for at most 10 seconds.
    for (int i = 0; i < 200 && !written; ++i) ioc.run_for(std::chrono::milliseconds(50));
    reader.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(written, std::optional<error_code>(error_code{}));
    // Compared with == rather than EXPECT_EQ, so a failure does not print 4 MiB of text.
    EXPECT_TRUE(joined == message) << "the long message arrived damaged, " << joined.size() << " bytes";
    return others;
  }

  // 4 << 20 is 4 MiB, far more than the two 64 KiB buffers hold.
  const std::string message = std::string(4 << 20, 'x');
  // Empty until the spawned write finishes.
  std::optional<error_code> written;
};

TEST_F(StuckWrite, PongIsDroppedAfterASecondAndTheReadGoesOn) {
  Framer framer(*net, false, "");
  stall(framer);
  // The pong that the ping asks for cannot get the frame lock while the write is stuck.
  send(serverFrame(0x89, "ping") + serverFrame(0x81, "next"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(readOne(framer)), std::pair(error_code{}, std::string("next")));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The read goes on only after the pong's one-second budget runs out.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(5));
  const auto others = drain();
  // The dropped pong must not go out later either. front() is only reached when the check fails,
  // so it is never called on an empty vector.
  EXPECT_TRUE(others.empty()) << "a frame went out after its time: opcode " << others.front().first;
}

// The server's close frame and a fault: the close frame that answers them is
// given up, the read fails as it would have, and nothing is cut in two.
TEST_F(StuckWrite, CloseFramesAreGivenUpAfterASecond) {
  struct Case {
    const char* name;
    std::string wire;
    FrameError fault;
  } cases[] = {
      {"the server's close frame", serverFrame(0x88, std::string("\x03\xe9", 2) + "bye"),
       FrameError::closeReceived},
      {"a masked frame", std::string("\x81\x82\x01\x02\x03\x04zz", 8), FrameError::maskedFrame},
  };
  for (const auto& c : cases) {
    SetUp();
    Framer framer(*net, false, "");
    stall(framer);
    send(c.wire);
    const auto start = std::chrono::steady_clock::now();
    // The read fails with the same error it gives when the close frame can be written.
    EXPECT_EQ(run(readOne(framer)).first, c.fault) << c.name;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(950)) << c.name;
    EXPECT_LT(waited, std::chrono::seconds(5)) << c.name;
    const auto others = drain();
    // The given-up close frame must not appear after the long message.
    EXPECT_TRUE(others.empty()) << c.name << ": a frame went out after its time";
  }
}

TEST_F(Frames, EndOfStreamInsideAFrameFailsTheRead) {
  Framer framer(*net, false, "");
  // A frame announcing a two-byte length, cut off after one of its length bytes.
  send(std::string("\x81\x7e\x01", 3));
  peer.shutdown(tcp::socket::shutdown_send);
  // End of stream is passed through as eof, not mapped to a frame error.
  EXPECT_EQ(run(readOne(framer)).first, asio::error::eof);
}

}  // namespace
