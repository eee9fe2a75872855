#include "client/connection.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/json_reader.hpp"
#include "client/json_writer.hpp"
#include "client/output.hpp"
#include "client/pieces.hpp"

namespace rescheck {

using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Connection::Connection(std::unique_ptr<ServerStream> server)
    : server_(std::move(server)),
      framer_(server_->net, server_->deflate, server_->readAhead),
      writeLock_(server_->net.get_executor()) {
  server_->readAhead = std::string();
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
  // Without a deadline the wait has no end but the lock.
  const bool taken = co_await writeLock_.lockUntil(deadline.value_or(Framer::Deadline::max()));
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
  co_await closeConnection(*server_, framer_.writing());
}

asio::awaitable<void> forwardLookup(LookupChannel& lookups, std::shared_ptr<ClientMsg> envelope) {
  co_await lookups.async_send(error_code{}, std::move(envelope), useTuple);
}

namespace {

// What is left to do about one piece once it has been decoded; the
// preparation reports are counted as they are planned.
struct Steps {
  bool closeAndEnd = false;  // a catalogue answer or a preparation error
  bool sendRun = false;      // every check is prepared
  bool end = false;          // a rating with -done
  std::shared_ptr<ClientMsg> lookup;

  // Whether acting writes anything (the run request, a close frame, a log
  // entry) or ends the task. A hand-over writes nothing, so the echo of the
  // pieces after one may go out before it.
  bool writesOrEnds() const { return closeAndEnd || sendRun || end; }
  bool any() const { return writesOrEnds() || lookup; }
};

// What the reader task does with the pieces of messages.
class PieceHandler {
 public:
  PieceHandler(Connection& conn, LookupChannel& lookups, bool endOnRating)
      : conn_(conn), lookups_(lookups), endOnRating_(endOnRating) {}

  // Works out what an envelope asks for. The counters belong to this task
  // alone and only decide whether the run request goes out, so counting a
  // report ahead of acting on the pieces before it changes nothing.
  Steps plan(ClientMsg env) {
    Steps steps;
    if (endsTheRun(env)) {
      steps.closeAndEnd = true;
      return steps;
    }
    if (env.Prepare) {
      if (env.Prepare->Done) {
        ++preparedCount_;
      } else {
        preparedTotal_ = env.Prepare->Total;
      }
      steps.sendRun = preparedTotal_ > 0 && preparedCount_ == preparedTotal_;
    }
    // The worker changes only the lookup, so whether the envelope holds a
    // rating is read before the envelope is handed on.
    steps.end = env.Rating && endOnRating_;
    if (env.Lookup) steps.lookup = std::make_shared<ClientMsg>(std::move(env));
    return steps;
  }

  // Acts on a planned piece, whose echo is out; returns false when the task
  // must end.
  asio::awaitable<bool> act(Steps steps) {
    if (steps.closeAndEnd) {
      if (error_code ec = co_await conn_.writeClose()) logLine("write close: " + ec.message());
      co_return false;
    }
    if (steps.sendRun) {
      ClientMsg run;
      run.Check = CheckMsg{.All = true};
      if (co_await conn_.send(run)) co_return false;
    }
    if (steps.lookup) co_await forwardLookup(lookups_, std::move(steps.lookup));
    co_return !steps.end;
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

asio::awaitable<void> readMessages(Connection& conn, DoneSignal& done, LookupChannel& lookups,
                                   bool endOnRating) {
  PieceHandler handler(conn, lookups, endOnRating);
  GrowBuffer buffer;
  std::vector<Steps> owed;  // of the pieces in the run being gathered
  for (bool goOn = true; goOn;) {
    buffer.clear();
    if (error_code ec = co_await conn.readMessage(buffer)) {
      logLine("read: " + conn.readErrorText(ec));
      break;
    }
    const std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Every piece is echoed before anything is done about it, and nothing is
    // kept back: what the server sees the client do, standard output shows
    // already. Pieces go out in runs, straight from the message, one write
    // for many: a run ends with the message or with the first piece whose
    // handling writes anything or ends the task; the lookups in it are
    // handed over once the run is out.
    // A small message is walked piece by piece, each decoded once; a large
    // one is first scanned, on a few threads, for the pieces that need a
    // look. Every other piece is only echoed.
    const std::vector<std::size_t> candidates =
        message.size() < NoisySplit{}.parallelFrom ? pieceStarts(message) : noisyPieces(message, endOnRating);
    std::size_t from = 0;  // the first piece not echoed yet
    for (std::size_t begin : candidates) {
      const std::size_t end = pieceEnd(message, begin);
      const std::string_view piece = message.substr(begin, end - begin);
      ClientMsg env;
      std::optional<std::string> error = decode(piece, env, DecodeDepth::steering);
      if (!error && !asksForAction(env, endOnRating)) continue;
      // A lookup's envelope goes back to the server whole, so it is built whole.
      if (!error && env.Lookup) error = decode(piece, env);
      if (!error) {
        Steps steps = handler.plan(std::move(env));
        const bool last = steps.writesOrEnds();
        if (steps.any()) owed.push_back(std::move(steps));
        if (!last) continue;
      }
      echoPieces(STDOUT_FILENO, message, from, end);
      from = end + 1;
      for (Steps& steps : owed)
        if (!(goOn = co_await handler.act(std::move(steps)))) break;
      owed.clear();
      if (error) {
        logLine("read json.Unmarshal(): " + *error);
        goOn = false;
      }
      if (!goOn) break;
    }
    if (goOn && from <= message.size()) {
      echoPieces(STDOUT_FILENO, message, from, message.size());
      for (Steps& steps : owed) co_await handler.act(std::move(steps));
      owed.clear();
    }
    // A rare huge message should not pin its memory for the rest of the run.
    if (buffer.capacity() > kKeptBuffer) buffer.release();
  }
  lookups.close();
  done.give();
}

}  // namespace rescheck
