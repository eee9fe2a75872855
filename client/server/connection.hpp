#pragma once

// The server connection as every task uses it: `send` and `writeClose` (the
// write side, one write at a time under the write lock), the read of whole
// messages, the close, and the reader task that interprets what the check
// server says.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "client/lookups/lookup.hpp"
#include "client/messages/messages.hpp"
#include "client/server/dial.hpp"
#include "client/server/frames.hpp"
#include "client/support/growbuffer.hpp"
#include "client/support/sync.hpp"

namespace rescheck {

class Connection {
 public:
  explicit Connection(std::unique_ptr<ServerStream> server);

  // Encodes the envelope, writes it as one text message and echoes it on
  // standard output as {"send":...}. A failure is logged before it is
  // returned; the caller only decides what to do next. The envelope is
  // encoded before this returns and never looked at again.
  asio::awaitable<boost::system::error_code> send(const ClientMsg& envelope);

  // Writes a close frame (1000, no reason). Logs nothing: the callers do.
  // With a deadline, the waits for the write lock and the frame lock and the
  // write itself all end by then; past it the frame is given up, or cut off,
  // with FrameError::writeTimedOut.
  asio::awaitable<boost::system::error_code> writeClose(std::optional<Framer::Deadline> deadline = {});

  // Reads one whole message, text or binary, of any size.
  asio::awaitable<boost::system::error_code> readMessage(GrowBuffer& into);

  // The text of a read failure; a close frame from the server is described
  // with its status code and reason, a message that does not inflate with
  // the inflater's text.
  std::string readErrorText(const boost::system::error_code& ec) const;

  // Closes the network connection without a close frame. Safe while other
  // tasks read or write (their operations fail); a second close does nothing.
  asio::awaitable<void> close();

 private:
  // An envelope on its way out: queued by its sender, written by whichever
  // sender holds the write lock when its turn comes.
  struct Outgoing {
    std::string json;
    bool finished = false;
    boost::system::error_code result;
  };

  asio::awaitable<boost::system::error_code> sendEncoded(std::string json);
  asio::awaitable<void> writeQueued();
  static void settle(Outgoing& out, std::string& echoes);
  static asio::awaitable<void> fail(Outgoing& out, const boost::system::error_code& ec);

  std::unique_ptr<ServerStream> server_;
  // After the handshake every frame goes through the framer. It also keeps
  // the write side's state: once a write has failed, or a close frame has
  // gone out, nothing more reaches the network.
  Framer framer_;
  AsyncMutex writeLock_;
  std::vector<Outgoing*> queue_;  // senders waiting for the write lock
  bool closed_ = false;
};

// The reader task: reads every message, echoes and decodes each piece, and
// acts on catalogue answers, preparation reports, lookups and the rating.
// However it ends, it closes the lookup channel and then gives `done`.
asio::awaitable<void> readMessages(Connection& conn, DoneSignal& done, LookupChannel& lookups,
                                   bool endOnRating);

// Hands one envelope to the lookup dispatcher; returns once it has been taken.
asio::awaitable<void> forwardLookup(LookupChannel& lookups, std::shared_ptr<ClientMsg> envelope);

}  // namespace rescheck
