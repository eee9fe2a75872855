#include "client/connection.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/output.hpp"
#include "client/pieces.hpp"

namespace rescheck {

using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Connection::Connection(std::unique_ptr<ServerStream> ws)
    : ws_(std::move(ws)),
      framer_(ws_->next_layer(), ws_->deflate, ws_->readAhead),
      writeLock_(ws_->get_executor()) {
  ws_->readAhead = std::string();
}

asio::awaitable<error_code> Connection::send(const ClientMsg& envelope) {
  // Encoding cannot fail and runs outside the lock, so that senders only
  // wait for each other for the write itself.
  Outgoing out{.json = encode(envelope), .finished = false, .result = {}};
  queue_.push_back(&out);
  co_await writeLock_.lock();
  // The sender that held the lock before may have written this envelope
  // already, with the others that were waiting.
  if (!out.finished) co_await writeQueued();
  writeLock_.unlock();
  co_return out.result;
}

// Writes every envelope queued so far, this sender's among them. Envelopes
// that fit in one frame go out together, in one write: under load, replies
// then cost one system call per batch instead of one each, and their echo
// lines one more. Each envelope still ends as if it had been written alone,
// in queue order: echoed once its frame has gone out, or its failure logged
// before anything later is tried; after a failure everything that follows
// fails with it, as the write side's state has it.
asio::awaitable<void> Connection::writeQueued() {
  std::vector<Outgoing*> batch;
  batch.swap(queue_);
  std::string wire, echoes;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < batch.size();) {
    wire.clear();
    ends.clear();
    error_code appendError;
    bool fits = true;
    std::size_t j = i;
    for (; j < batch.size(); ++j) {
      appendError = framer_.appendText(wire, batch[j]->json, fits);
      if (appendError || !fits) break;
      ends.push_back(wire.size());
    }
    if (i < j) {
      auto [ec, written] = co_await framer_.writeFrames(wire);
      for (std::size_t k = i; k < j; ++k)
        finish(*batch[k], ends[k - i] <= written ? error_code{} : ec, echoes);
    }
    if (j < batch.size()) {
      // A message of several frames goes out on its own, frame by frame.
      error_code ec = appendError;
      if (!ec) ec = co_await framer_.writeText(batch[j]->json);
      finish(*batch[j], ec, echoes);
      ++j;
    }
    printLines(echoes);
    echoes.clear();
    i = j;
  }
}

// Settles one envelope: a success adds its echo line to `echoes`; a failure
// is logged, after the echo lines of the envelopes written before it.
void Connection::finish(Outgoing& out, const error_code& ec, std::string& echoes) {
  out.finished = true;
  out.result = ec;
  if (ec) {
    printLines(echoes);
    echoes.clear();
    logLine("send conn.WriteMessage(): " + ec.message());
    return;
  }
  echoes.append("{\"send\":").append(out.json).append("}\n");
}

asio::awaitable<error_code> Connection::writeClose(std::optional<Framer::Deadline> deadline) {
  bool taken = true;
  if (deadline)
    taken = co_await writeLock_.lockUntil(*deadline);
  else
    co_await writeLock_.lock();
  if (!taken) co_return FrameError::writeTimedOut;
  error_code ec = co_await framer_.writeClose(deadline);
  writeLock_.unlock();
  co_return ec;
}

asio::awaitable<error_code> Connection::readMessage(GrowBuffer& into) {
  return framer_.readMessage(into);
}

std::string Connection::readErrorText(const error_code& ec) const {
  if (ec == FrameError::badCompressedData) return framer_.inflateError();
  if (ec != FrameError::closeReceived) return ec.message();
  std::string text = "websocket: close " + std::to_string(framer_.closeCode());
  if (!framer_.closeReason().empty()) text += ": " + framer_.closeReason();
  return text;
}

asio::awaitable<void> Connection::close() {
  if (closed_) co_return;
  closed_ = true;
  co_await closeConnection(*ws_, framer_.writing());
}

asio::awaitable<void> forwardLookup(LookupChannel& lookups, std::shared_ptr<ClientMsg> envelope) {
  co_await lookups.async_send(error_code{}, std::move(envelope), useTuple);
}

namespace {

// What the reader task does with the pieces of messages.
class PieceHandler {
 public:
  PieceHandler(Connection& conn, LookupChannel& lookups, bool endOnRating)
      : conn_(conn), lookups_(lookups), endOnRating_(endOnRating) {}

  // Acts on an envelope that asks for it; returns false when the task must end.
  asio::awaitable<bool> act(ClientMsg env) {
    if (endsTheRun(env)) {
      if (error_code ec = co_await conn_.writeClose()) logLine("write close: " + ec.message());
      co_return false;
    }

    if (env.Prepare) {
      if (env.Prepare->Done) {
        ++preparedCount_;
      } else {
        preparedTotal_ = env.Prepare->Total;
      }
      if (preparedTotal_ > 0 && preparedCount_ == preparedTotal_) {
        ClientMsg run;
        run.Check = CheckMsg{.All = true};
        if (co_await conn_.send(run)) co_return false;
      }
    }

    // The worker changes only the lookup, so whether the envelope holds a
    // rating can be read before the envelope is handed on.
    const bool rating = env.Rating.has_value();
    if (env.Lookup) co_await forwardLookup(lookups_, std::make_shared<ClientMsg>(std::move(env)));
    co_return !(rating && endOnRating_);
  }

 private:
  Connection& conn_;
  LookupChannel& lookups_;
  bool endOnRating_;
  int64_t preparedCount_ = 0;
  int64_t preparedTotal_ = 0;
};

}  // namespace

constexpr std::size_t kKeptBuffer = 4 * 1024 * 1024;

// Echoes a run of pieces, as echoPieces does. A short run waits with the held
// lines, to go out with the next batch; a long one goes out at once, after
// them, straight from the message.
void echoRun(std::string_view message, std::size_t from, std::size_t end) {
  constexpr std::size_t kHeldRun = 64 * 1024;
  if (end - from < kHeldRun) {
    const auto [lines, lineFeed] = runText(message, from, end);
    holdLines(lines, lineFeed);
    return;
  }
  flushHeld();
  echoPieces(STDOUT_FILENO, message, from, end);
}

asio::awaitable<void> readMessages(Connection& conn, DoneSignal& done, LookupChannel& lookups,
                                   bool endOnRating) {
  PieceHandler handler(conn, lookups, endOnRating);
  GrowBuffer buffer;
  for (bool goOn = true; goOn;) {
    buffer.clear();
    if (error_code ec = co_await conn.readMessage(buffer)) {
      logLine("read: " + conn.readErrorText(ec));
      break;
    }
    const std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Most pieces are reports that are only echoed. They are written straight
    // from the message, a run at a time; a piece that needs a look is echoed,
    // after the run before it, before anything that it causes.
    // A small message is walked piece by piece, each decoded once; a large
    // one is first scanned, on a few threads, for the pieces that need a look.
    const std::vector<std::size_t> candidates =
        message.size() < NoisySplit{}.parallelFrom ? pieceStarts(message) : noisyPieces(message, endOnRating);
    std::size_t from = 0;  // the first piece not echoed yet
    for (std::size_t begin : candidates) {
      const std::size_t end = pieceEnd(message, begin);
      const std::string_view piece = message.substr(begin, end - begin);
      ClientMsg env;
      std::optional<std::string> error = decode(piece, env, DecodeDepth::steering);
      if (!error && !asksForAction(env, endOnRating)) continue;  // echoed with the run it is in
      // A lookup's envelope goes back to the server whole, so it is built whole.
      if (!error && env.Lookup) error = decode(piece, env);
      echoRun(message, from, end);
      from = end + 1;
      if (error) {
        logLine("read json.Unmarshal(): " + *error);
        goOn = false;
        break;
      }
      if (!(goOn = co_await handler.act(std::move(env)))) break;
    }
    if (goOn && from <= message.size()) echoRun(message, from, message.size());
    // A rare huge message should not pin its memory for the rest of the run.
    if (buffer.capacity() > kKeptBuffer) buffer.release();
  }
  lookups.close();
  done.give();
}

}  // namespace rescheck
