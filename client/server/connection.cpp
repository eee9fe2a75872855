#include "client/server/connection.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/messages/json_reader.hpp"
#include "client/messages/json_writer.hpp"
#include "client/messages/pieces.hpp"
#include "client/support/output.hpp"

namespace rescheck {

using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;

}  // namespace

Connection::Connection(std::unique_ptr<ServerStream> server)
    : server_(std::move(server)),
      framer_(server_->net, server_->deflate, server_->readAhead),
      writeLock_(server_->net.get_executor()) {
  server_->readAhead = std::string();
}

asio::awaitable<error_code> Connection::send(const ClientMsg& envelope) {
  // Encoded here, before the task that writes it starts: the envelope is
  // not looked at again, so the caller may let it go as soon as this returns.
  return sendEncoded(encode(envelope));
}

asio::awaitable<error_code> Connection::sendEncoded(std::string json) {
  // Encoding cannot fail and runs outside the lock, so that senders only
  // wait for each other for the write itself.
  Outgoing out{.json = std::move(json), .finished = false, .result = {}};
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
// in queue order: echoed as soon as the network has taken its frame, before
// any further frame is started, or its failure logged before anything later
// is tried; after a failure everything that follows fails with it, as the
// write side's state has it. The frame lock is never held for the sake of
// output: when a write stops part way through a frame, the rest of that
// frame goes out beside the echo and takes the lock with its last byte, so
// the read side's pongs and close frames go out beside a stalled echo.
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
    // The one-frame envelopes i to j, their frames in `wire`, ending at `ends`.
    std::size_t at = 0, k = i;  // bytes of `wire` out; the first envelope not settled
    while (k < j) {
      auto [ec, upTo] = co_await framer_.writeSomeFrames(wire, at, ends);
      at = upTo;
      for (; k < j && ends[k - i] <= at; ++k) settle(*batch[k], echoes);
      const std::size_t frameStart = k == i ? 0 : ends[k - i - 1];
      if (!ec && k < j && at > frameStart) {
        // Part of a frame is out, and its rest goes on meanwhile (the frame
        // lock stays with it); the envelopes before it are echoed now, and
        // nothing further is written until both are done.
        const std::string_view rest = std::string_view(wire).substr(at, ends[k - i] - at);
        ec = co_await (printLines(echoes) && framer_.finishFrame(rest));
        echoes.clear();
        at = ends[k - i];
        if (!ec) {
          settle(*batch[k++], echoes);
          continue;
        }
      }
      if (!echoes.empty()) co_await printLines(echoes);
      echoes.clear();
      for (; ec && k < j; ++k) co_await fail(*batch[k], ec);
    }
    if (j < batch.size()) {
      // A message of several frames goes out on its own, frame by frame.
      error_code ec = appendError;
      if (!ec) ec = co_await framer_.writeText(batch[j]->json);
      if (ec) {
        co_await fail(*batch[j], ec);
      } else {
        settle(*batch[j], echoes);
        co_await printLines(echoes);
        echoes.clear();
      }
      ++j;
    }
    i = j;
  }
}

// An envelope whose frames have all gone out: its echo line joins `echoes`.
void Connection::settle(Outgoing& out, std::string& echoes) {
  out.finished = true;
  echoes.append("{\"send\":").append(out.json).append("}\n");
}

asio::awaitable<void> Connection::fail(Outgoing& out, const error_code& ec) {
  out.finished = true;
  out.result = ec;
  co_await logEntry("send conn.WriteMessage(): " + ec.message());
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

// What the reader task does about one piece once it has been decoded,
// beyond its echo; the preparation reports are counted as it is decided.
struct Reaction {
  bool closeAndEnd = false;  // a catalogue answer or a preparation error
  bool sendRun = false;      // every check is prepared
  bool end = false;          // a rating with -done
  std::shared_ptr<ClientMsg> lookup;

  // Whether carrying it out writes anything (the run request, a close
  // frame, a log entry) or ends the task. A hand-over writes nothing, so
  // the echo of the pieces after one may go out in the same write.
  bool writesOrEnds() const { return closeAndEnd || sendRun || end; }
  bool any() const { return writesOrEnds() || lookup; }
};

// A reaction waiting for its piece's echo; `lineEnd` is where the piece ends.
struct Pending {
  std::size_t lineEnd;
  Reaction reaction;
};

// What the reader task does with the pieces of messages.
class PieceHandler {
 public:
  PieceHandler(Connection& conn, LookupChannel& lookups, bool endOnRating)
      : conn_(conn), lookups_(lookups), endOnRating_(endOnRating) {}

  // Works out what an envelope asks for. The counters belong to this task
  // alone and only decide whether the run request goes out, so counting a
  // report ahead of acting on the pieces before it changes nothing.
  Reaction decide(ClientMsg env) {
    Reaction reaction;
    if (endsTheRun(env)) {
      reaction.closeAndEnd = true;
      return reaction;
    }
    if (env.Prepare) {
      if (env.Prepare->Done) {
        ++preparedCount_;
      } else {
        preparedTotal_ = env.Prepare->Total;
      }
      reaction.sendRun = preparedTotal_ > 0 && preparedCount_ == preparedTotal_;
    }
    // The worker changes only the lookup, so whether the envelope holds a
    // rating is read before the envelope is handed on.
    reaction.end = env.Rating && endOnRating_;
    if (env.Lookup) reaction.lookup = std::make_shared<ClientMsg>(std::move(env));
    return reaction;
  }

  // Carries out a reaction whose piece's echo is out; returns false when the
  // task must end.
  asio::awaitable<bool> carryOut(Reaction reaction) {
    if (reaction.closeAndEnd) {
      if (error_code ec = co_await conn_.writeClose()) co_await logEntry("write close: " + ec.message());
      co_return false;
    }
    if (reaction.sendRun) {
      ClientMsg run;
      run.Check = CheckMsg{.All = true};
      if (co_await conn_.send(run)) co_return false;
    }
    if (reaction.lookup) co_await forwardLookup(lookups_, std::move(reaction.lookup));
    co_return !reaction.end;
  }

  // Echoes the pieces from the one at `from` to the one that ends at `end`
  // and carries out the reactions of their pieces, each once its own line is
  // out: a lookup is handed over as soon as the stream has taken its line,
  // however much of the run is still waiting. Only the run's last piece may
  // write or end the task, and that is done once the echo has let go of
  // standard output. False when the task must end.
  asio::awaitable<bool> echoRun(std::string_view message, std::size_t from, std::size_t end,
                                std::vector<Pending>& pending) {
    std::size_t next = 0;
    {
      OutputStream::Turn turn = co_await standardOutput().take();
      for (PieceEcho echo(message, from, end); !echo.done();) {
        const auto [lines, lineFeed] = echo.next();
        echo.advance(co_await turn.writeSome(lines, lineFeed));
        for (; next < pending.size() && pending[next].lineEnd < echo.outTo() &&
               !pending[next].reaction.writesOrEnds();
             ++next)
          co_await carryOut(std::move(pending[next].reaction));
      }
    }
    bool goOn = true;
    for (; goOn && next < pending.size(); ++next) goOn = co_await carryOut(std::move(pending[next].reaction));
    pending.clear();
    co_return goOn;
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
  std::vector<Pending> pending;  // of the pieces in the run being gathered
  for (bool goOn = true; goOn;) {
    buffer.clear();
    if (error_code ec = co_await conn.readMessage(buffer)) {
      co_await logEntry("read: " + conn.readErrorText(ec));
      break;
    }
    const std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Every piece is echoed before anything is done about it, and nothing is
    // kept back: what the server sees the client do, standard output shows
    // already. Pieces go out in runs, straight from the message, one write
    // for many: a run ends with the message or with the first piece whose
    // handling writes anything or ends the task; the lookups in it are
    // handed over as their lines go out.
    // A small message is walked piece by piece, each decoded once; a large
    // one is first scanned, on a few threads, for the pieces that need a
    // look. Every other piece is only echoed.
    const std::vector<std::size_t> candidates = message.size() < ScanSplit{}.parallelFrom
                                                    ? pieceStarts(message)
                                                    : piecesToHandle(message, endOnRating);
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
        Reaction reaction = handler.decide(std::move(env));
        const bool last = reaction.writesOrEnds();
        if (reaction.any()) pending.push_back({end, std::move(reaction)});
        if (!last) continue;
      }
      goOn = co_await handler.echoRun(message, from, end, pending);
      from = end + 1;
      if (goOn && error) {
        co_await logEntry("read json.Unmarshal(): " + *error);
        goOn = false;
      }
      if (!goOn) break;
    }
    if (goOn && from <= message.size()) co_await handler.echoRun(message, from, message.size(), pending);
    // A rare huge message should not pin its memory for the rest of the run.
    if (buffer.capacity() > kKeptBuffer) buffer.release();
  }
  lookups.close();
  done.give();
}

}  // namespace rescheck
