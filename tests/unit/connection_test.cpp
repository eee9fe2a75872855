// The write side of the server connection against a peer socket on loopback:
// envelopes that wait for the write lock go out together, yet each ends as if
// written alone (in order on the wire, echoed once, failures logged).

#include "client/server/connection.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/messages/json_writer.hpp"
#include "client/messages/messages.hpp"
#include "client/server/dial.hpp"
#include "client/server/frames.hpp"
#include "tests/unit/compression.hpp"
#include "tests/unit/fd_capture.hpp"
#include "tests/unit/loopback.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using rescheck::ClientMsg;
using rescheck::Connection;
using tcp = asio::ip::tcp;

ClientMsg lookupReply(int id, std::size_t nameLength = 8) {
  ClientMsg m;
  m.Lookup =
      rescheck::LookupMsg{.Id = std::to_string(id), .Dn = std::string(nameLength, 'n'), .Success = true};
  return m;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Writes : public ::testing::Test {
 protected:
  void SetUp() override { open(false); }

  // A fresh connection, with permessage-deflate in force or not.
  void open(bool deflate) {
    conn.reset();
    peer = tcp::socket(ioc);
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto server = std::make_unique<rescheck::ServerStream>(ioc.get_executor(), nullptr, false);
    server->deflate = deflate;
    server->net.next_layer().socket().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    conn.emplace(std::move(server));
  }

  // Starts every send at once, so that all but the first wait for the lock,
  // and runs them to their end; the results come in the order of `envelopes`.
  std::vector<error_code> sendAll(const std::vector<ClientMsg>& envelopes) {
    std::vector<std::optional<error_code>> results(envelopes.size());
    for (std::size_t i = 0; i < envelopes.size(); ++i)
      asio::co_spawn(ioc, conn->send(envelopes[i]), [&results, i](std::exception_ptr e, error_code ec) {
        if (e) std::rethrow_exception(e);
        results[i] = ec;
      });
    ioc.restart();
    ioc.run_for(std::chrono::seconds(10));
    std::vector<error_code> out;
    for (const auto& r : results) {
      if (!r) throw std::runtime_error("a send did not finish");
      out.push_back(*r);
    }
    return out;
  }

  // The payloads of whole messages from the peer's side, until `count` have come.
  std::vector<std::string> receive(std::size_t count) {
    std::vector<std::string> messages;
    std::string current;
    while (messages.size() < count) {
      const loopback::Frame f = loopback::receiveFrame(peer);
      current += f.payload;
      if (f.first & 0x80) messages.push_back(std::exchange(current, {}));
    }
    return messages;
  }

  std::string take(std::size_t n) { return loopback::take(peer, n); }

  asio::io_context ioc;
  tcp::socket peer{ioc};
  std::optional<Connection> conn;
};

TEST_F(Writes, WaitingSendsGoOutInOrderEachEchoedOnce) {
  // One of them is longer than a frame and goes out frame by frame between
  // the others.
  std::vector<ClientMsg> envelopes;
  for (int i = 0; i < 40; ++i) envelopes.push_back(lookupReply(i, i == 17 ? 6000 : 8));
  FdCapture out(STDOUT_FILENO);
  const auto results = sendAll(envelopes);
  const std::string echoed = out.finish();

  const auto messages = receive(envelopes.size());
  std::vector<std::string> expectedEcho;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    EXPECT_FALSE(results[i]) << i << ": " << results[i].message();
    EXPECT_EQ(messages[i], rescheck::encode(envelopes[i])) << i;
    expectedEcho.push_back("{\"send\":" + rescheck::encode(envelopes[i]) + "}");
  }
  EXPECT_EQ(lines(echoed), expectedEcho);
}

TEST_F(Writes, AfterAFailedWriteEveryWaitingSendFailsLoggedAndNotEchoed) {
  // The peer resets the connection; once the reset has arrived, writes fail.
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::vector<ClientMsg> envelopes;
  for (int i = 0; i < 10; ++i) envelopes.push_back(lookupReply(i));
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  const auto results = sendAll(envelopes);
  const auto logged = lines(err.finish());
  const std::string echoed = out.finish();

  EXPECT_EQ(echoed, "");
  ASSERT_EQ(logged.size(), envelopes.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i]) << i;
    // Every one fails with the error of the first failure.
    EXPECT_EQ(results[i], results[0]) << i;
    EXPECT_EQ(logged[i], "send conn.WriteMessage(): " + results[0].message());
  }
}

// An envelope that cannot be compressed fails as a write does, logged and
// not echoed; it does not fail the write side: the envelopes sent before and
// after it go out and are echoed.
TEST_F(Writes, AnEnvelopeThatCannotBeCompressedFailsAloneLoggedAndNotEchoed) {
  open(true);
  // Every message has a compressor of its own. Counted on one message, the
  // allocation after the first compressor's is the second one's first.
  int perMessage = 0;
  {
    compression::ScarceMemory counting(0);
    FdCapture out(STDOUT_FILENO);
    ASSERT_FALSE(loopback::runOn(ioc, conn->send(lookupReply(0))));
    (void)receive(1);
    perMessage = counting.allocations();
  }
  std::optional<compression::ScarceMemory> memory(std::in_place, perMessage + 1);

  const std::vector<ClientMsg> envelopes = {lookupReply(1), lookupReply(2), lookupReply(3)};
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  const auto results = sendAll(envelopes);
  const auto logged = lines(err.finish());
  const auto echoed = lines(out.finish());
  memory.reset();

  EXPECT_FALSE(results[0]) << results[0].message();
  EXPECT_EQ(results[1], rescheck::FrameError::compressionFailed);
  EXPECT_FALSE(results[2]) << results[2].message();
  EXPECT_EQ(logged,
            std::vector<std::string>{"send conn.WriteMessage(): websocket: message could not be compressed"});
  EXPECT_EQ(echoed, (std::vector<std::string>{"{\"send\":" + rescheck::encode(envelopes[0]) + "}",
                                              "{\"send\":" + rescheck::encode(envelopes[2]) + "}"}));
  const auto messages = receive(2);
  EXPECT_EQ(compression::rawInflate(messages[0]), rescheck::encode(envelopes[0]));
  EXPECT_EQ(compression::rawInflate(messages[1]), rescheck::encode(envelopes[2]));
}

TEST_F(Writes, SendsAfterTheCloseFrameFailWithoutReachingTheNetwork) {
  std::optional<error_code> closed;
  asio::co_spawn(ioc, conn->writeClose(), [&](std::exception_ptr, error_code ec) { closed = ec; });
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  const auto results = sendAll({lookupReply(1), lookupReply(2), lookupReply(3)});
  const auto logged = lines(err.finish());
  EXPECT_EQ(out.finish(), "");

  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(*closed);
  EXPECT_EQ(take(8).substr(0, 2), std::string("\x88\x82", 2));
  pollfd p{peer.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "something followed the close frame";
  EXPECT_EQ(logged.size(), 3u);
  for (const error_code& ec : results) EXPECT_TRUE(ec);
}

// The envelope is encoded before send returns: the caller may let it go (or
// reuse its storage) before the task that writes it has started.
TEST_F(Writes, TheEnvelopeIsNotLookedAtOnceSendHasReturned) {
  std::optional<ClientMsg> envelope = lookupReply(7);
  const std::string expected = rescheck::encode(*envelope);
  asio::awaitable<error_code> task = conn->send(*envelope);
  envelope.reset();
  envelope = lookupReply(8, 40);  // the same storage, another envelope
  FdCapture out(STDOUT_FILENO);
  EXPECT_FALSE(loopback::runOn(ioc, std::move(task)));
  EXPECT_EQ(lines(out.finish()), std::vector<std::string>{"{\"send\":" + expected + "}"});
  EXPECT_EQ(receive(1), std::vector<std::string>{expected});
}

// The interrupt's close frame has one second, the wait for the write lock
// included: behind a send that the peer no longer reads it is given up, and
// the send still goes out whole once the peer reads again.
TEST_F(Writes, CloseFrameWithADeadlineGivesUpBehindAStuckSend) {
  peer.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  const ClientMsg big = lookupReply(1, 16 << 20);
  const std::string expected = rescheck::encode(big);
  std::optional<error_code> sent;
  FdCapture out(STDOUT_FILENO);
  asio::co_spawn(ioc, conn->send(big), [&](std::exception_ptr e, error_code ec) {
    if (e) std::rethrow_exception(e);
    sent = ec;
  });
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(sent.has_value()) << "the send did not get stuck";

  const auto start = std::chrono::steady_clock::now();
  const error_code closed =
      loopback::runOn(ioc, conn->writeClose(std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(closed, rescheck::FrameError::writeTimedOut);
  EXPECT_EQ(closed.message(), "websocket: write timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_FALSE(sent.has_value());

  std::vector<std::string> messages;
  std::thread reader([&] { messages = receive(1); });
  ioc.restart();
  for (int i = 0; i < 200 && !sent; ++i) ioc.run_for(std::chrono::milliseconds(50));
  reader.join();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0] == expected) << "the send arrived damaged";
  EXPECT_EQ(sent, std::optional<error_code>(error_code{}));
  EXPECT_EQ(lines(out.finish()), std::vector<std::string>{"{\"send\":" + expected + "}"});
  pollfd p{peer.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the close frame went out after its time";

  // With the way clear, a close frame with a deadline goes out as any other.
  EXPECT_FALSE(
      loopback::runOn(ioc, conn->writeClose(std::chrono::steady_clock::now() + std::chrono::seconds(1))));
  EXPECT_EQ(take(8).substr(0, 2), std::string("\x88\x82", 2));
}

}  // namespace
