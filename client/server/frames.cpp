#include "client/server/frames.hpp"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include "client/messages/utf8.hpp"
#include "client/support/random.hpp"

namespace rescheck {

using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr unsigned kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr std::uint8_t kFin = 0x80, kRsv1 = 0x40;
constexpr std::size_t kControlMax = 125;
// Enough for many small frames per read; a large payload is read straight into
// the message once this buffer is empty.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Memory for a message is taken in steps no larger than what has arrived so
// far (and at least this), never from a length the server declared.
constexpr std::size_t kGrowStep = 64 * 1024;
// What the read side allows itself for a pong or a close frame, counted from
// the moment the frame is asked for: the wait for the frame lock, which a
// write stuck behind a server that no longer reads may hold for good, is part
// of it.
constexpr std::chrono::milliseconds kControlWriteLimit{1000};

Framer::Deadline controlDeadline() {
  return AsyncMutex::Clock::now() + kControlWriteLimit;
}
const char kDeflateTail[] = {'\x00', '\x00', '\xff', '\xff'};

class FrameErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "rescheck.frames"; }
  std::string message(int e) const override {
    switch (static_cast<FrameError>(e)) {
      case FrameError::closeSent:
        return "websocket: close sent";
      case FrameError::closeReceived:
        return "websocket: close frame received";
      case FrameError::reservedBits:
        return "websocket: reserved bits set";
      case FrameError::unknownOpcode:
        return "websocket: unknown opcode";
      case FrameError::controlTooLong:
        return "websocket: control frame longer than 125 bytes";
      case FrameError::controlFragmented:
        return "websocket: fragmented control frame";
      case FrameError::maskedFrame:
        return "websocket: masked frame from the server";
      case FrameError::strayContinuation:
        return "websocket: continuation frame without a message";
      case FrameError::messageInMessage:
        return "websocket: new message inside a fragmented one";
      case FrameError::badCloseCode:
        return "websocket: invalid close code";
      case FrameError::closeReasonNotUtf8:
        return "websocket: close reason not UTF-8";
      case FrameError::badCompressedData:
        return "websocket: compressed message does not inflate";
      case FrameError::noRandomBytes:
        return "websocket: no random bytes for a masking key";
      case FrameError::writeTimedOut:
        return "websocket: write timed out";
      case FrameError::compressionFailed:
        return "websocket: message could not be compressed";
    }
    return "websocket: frame error";
  }
};

// What setDeflateMemory put in; null for zlib's own functions. Only the event
// loop's thread compresses.
ZlibMemory deflateMemory;

// Raw deflate without context takeover: a fresh compressor for every message,
// flushed to a byte boundary, without the 00 00 FF FF that the flush ends with.
// False when zlib fails (a compressor that gets no memory cannot start): the
// message must then not go out, as an empty one would look sent.
bool deflateMessage(std::string_view in, std::string& out) {
  z_stream z{};
  z.zalloc = deflateMemory.alloc;
  z.zfree = deflateMemory.free;
  z.opaque = deflateMemory.opaque;
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.assign(deflateBound(&z, static_cast<uLong>(in.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    // Z_BUF_ERROR only says that there was nothing left to do: the flush
    // before it had filled the output exactly.
    const int rc = deflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      return false;
    }
    if (z.avail_out != 0) break;  // all input taken and flushed
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  if (out.size() >= 4 && std::memcmp(out.data() + out.size() - 4, kDeflateTail, 4) == 0)
    out.resize(out.size() - 4);
  return true;
}

// Inflates a whole compressed message (a fresh inflater: no context
// takeover), the 00 00 FF FF that the sender dropped put back. Empty when it
// inflates; otherwise the inflater's text of what is wrong.
std::string inflateMessage(const GrowBuffer& in, GrowBuffer& out) {
  z_stream z{};
  int rc = inflateInit2(&z, -15);
  if (rc != Z_OK) return z.msg != nullptr ? z.msg : zError(rc);
  bool ok = true;
  std::string error;
  auto feed = [&](const char* p, std::size_t n) {
    while (ok && n > 0) {
      const std::size_t part = std::min<std::size_t>(n, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
      z.avail_in = static_cast<uInt>(part);
      for (;;) {
        const std::size_t room = std::max(kGrowStep, out.size());
        auto buf = out.prepare(room);
        z.next_out = static_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
        const uInt before = z.avail_out;
        rc = inflate(&z, Z_SYNC_FLUSH);
        out.commit(before - z.avail_out);
        if (rc == Z_STREAM_END) {
          z.avail_in = 0;  // a final block ends the message; the tail is not needed
          break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          ok = false;
          error = z.msg != nullptr ? z.msg : zError(rc);
          break;
        }
        if (z.avail_in == 0 && z.avail_out != 0) break;
      }
      p += part;
      n -= part;
    }
  };
  feed(static_cast<const char*>(in.data().data()), in.size());
  feed(kDeflateTail, sizeof kDeflateTail);
  inflateEnd(&z);
  return error;
}

}  // namespace

const boost::system::error_category& frameErrorCategory() {
  static const FrameErrorCategory category;
  return category;
}

error_code make_error_code(FrameError e) {
  return {static_cast<int>(e), frameErrorCategory()};
}

void setDeflateMemory(const ZlibMemory& memory) {
  deflateMemory = memory;
}

void appendClientFrame(std::string& out, std::uint8_t first, std::string_view payload,
                       const std::array<unsigned char, 4>& key) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>(first));
  if (n <= 125) {
    out.push_back(static_cast<char>(0x80 | n));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  const std::size_t at = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(out[at + i] ^ key[i % 4]);
}

bool validCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

Framer::Framer(NetStream& net, bool deflate, std::string_view readAhead)
    : net_(net),
      deflate_(deflate),
      frameLock_(net.get_executor()),
      rbuf_(std::max(kReadBuffer, readAhead.size())) {
  std::memcpy(rbuf_.data(), readAhead.data(), readAhead.size());
  end_ = readAhead.size();
}

// ---- writing ----------------------------------------------------------------

asio::awaitable<error_code> Framer::writeText(std::string_view message) {
  std::string compressed;
  std::uint8_t rsv = 0;
  if (deflate_) {
    if (!deflateMessage(message, compressed)) co_return FrameError::compressionFailed;
    message = compressed;
    rsv = kRsv1;
  }
  // The frame lock is taken per frame, so that the read side's control
  // frames can go out between two frames of a long message.
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kFramePayloadMax, message.size() - at);
    const bool last = at + n == message.size();
    const std::uint8_t first = (last ? kFin : 0) | (at == 0 ? (rsv | kText) : kContinuation);
    if (error_code ec = co_await writeFrame(first, message.substr(at, n))) co_return ec;
    at += n;
  } while (at < message.size());
  co_return error_code{};
}

bool MaskKeys::draw(std::array<unsigned char, 4>& key) {
  if (pool_.size() - used_ < key.size()) {
    if (fillRandom(pool_.data(), pool_.size())) return false;
    used_ = 0;
  }
  std::memcpy(key.data(), pool_.data() + used_, key.size());
  used_ += key.size();
  return true;
}

error_code Framer::appendText(std::string& wire, std::string_view message, bool& fits) {
  std::string compressed;
  std::uint8_t first = kFin | kText;
  if (deflate_) {
    if (!deflateMessage(message, compressed)) return FrameError::compressionFailed;
    message = compressed;
    first |= kRsv1;
  }
  fits = message.size() <= kFramePayloadMax;
  if (!fits) return {};
  std::array<unsigned char, 4> key{};
  if (!keys_.draw(key)) return FrameError::noRandomBytes;
  appendClientFrame(wire, first, message, key);
  return {};
}

asio::awaitable<std::pair<error_code, std::size_t>> Framer::writeSomeFrames(
    std::string_view wire, std::size_t from, const std::vector<std::size_t>& frameEnds) {
  co_await frameLock_.lock();
  error_code ec = writeState_;
  std::size_t upTo = from;
  if (!ec) {
    auto [writeError, written] = co_await net_.async_write_some(asio::buffer(wire.substr(from)), useTuple);
    upTo += written;
    ec = writeError;
    if (ec) writeState_ = ec;
  }
  const bool inFrame =
      !ec && upTo < wire.size() && !std::binary_search(frameEnds.begin(), frameEnds.end(), upTo);
  if (!inFrame) frameLock_.unlock();
  co_return std::pair{ec, upTo};
}

asio::awaitable<error_code> Framer::finishFrame(std::string_view rest) {
  auto [ec, n] = co_await asio::async_write(net_, asio::buffer(rest), useTuple);
  (void)n;
  if (ec) writeState_ = ec;
  frameLock_.unlock();
  co_return ec;
}

asio::awaitable<error_code> Framer::writeClose(std::optional<Deadline> deadline) {
  co_return co_await writeFrame(kFin | kClose, std::string_view("\x03\xe8", 2), deadline);
}

// With a deadline, a frame that cannot have the lock by then is given up
// before anything of it is written; the write that holds the lock goes on.
asio::awaitable<error_code> Framer::writeFrame(std::uint8_t first, std::string_view payload,
                                               std::optional<Deadline> deadline) {
  const bool taken = co_await frameLock_.lockUntil(deadline.value_or(Deadline::max()));
  if (!taken) co_return FrameError::writeTimedOut;
  error_code ec = writeState_;
  if (!ec) {
    std::array<unsigned char, 4> key{};
    if (!keys_.draw(key)) {
      ec = FrameError::noRandomBytes;  // nothing was written: the state stays as it is
    } else {
      frame_.clear();
      appendClientFrame(frame_, first, payload, key);
      ec = co_await writeAll(deadline);
      if (ec)
        writeState_ = ec;
      else if ((first & 0x0F) == kClose)
        writeState_ = FrameError::closeSent;
    }
  }
  frameLock_.unlock();
  co_return ec;
}

// Hands frame_ to the network in one write. With a deadline, running out of
// time cancels this write alone (the reader's wait for input stays), and the
// write then fails: as some of the frame may have gone out, the caller fails
// the write side, so that nothing follows a cut-off frame.
asio::awaitable<error_code> Framer::writeAll(std::optional<Deadline> deadline) {
  if (!deadline) {
    auto [ec, n] = co_await asio::async_write(net_, asio::buffer(frame_), useTuple);
    (void)n;
    co_return ec;
  }
  // What the write and its timer share: the timer cancels the write through
  // it, and learns from it that the write is over. Held by both, as the
  // timer's handler may run after this frame is gone.
  struct TimedWrite {
    asio::cancellation_signal cancel;
    bool finished = false, timedOut = false;
  };
  auto timed = std::make_shared<TimedWrite>();
  asio::steady_timer timer(net_.get_executor(), *deadline);
  timer.async_wait([timed](error_code ec) {
    if (ec || timed->finished) return;
    timed->timedOut = true;
    timed->cancel.emit(asio::cancellation_type::terminal);
  });
  auto [ec, n] = co_await asio::async_write(net_, asio::buffer(frame_),
                                            asio::bind_cancellation_slot(timed->cancel.slot(), useTuple));
  (void)n;
  timed->finished = true;
  timer.cancel();
  if (ec && timed->timedOut) {
    ec = FrameError::writeTimedOut;
    cutOff_ = true;
  }
  co_return ec;
}

// ---- reading ----------------------------------------------------------------

asio::awaitable<std::tuple<error_code, std::size_t>> Framer::receive(asio::mutable_buffer into) {
  return net_.async_read_some(into, useTuple);
}

asio::awaitable<error_code> Framer::fill(std::size_t n) {
  while (end_ - begin_ < n) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (rbuf_.size() - begin_ < n) {
      std::memmove(rbuf_.data(), rbuf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto [ec, got] = co_await receive(asio::buffer(rbuf_.data() + end_, rbuf_.size() - end_));
    if (ec) co_return ec;
    end_ += got;
  }
  co_return error_code{};
}

asio::awaitable<error_code> Framer::readHead(Head& h, bool inMessage) {
  if (error_code ec = co_await fill(2)) co_return ec;
  const auto b0 = static_cast<unsigned char>(rbuf_[begin_]);
  const auto b1 = static_cast<unsigned char>(rbuf_[begin_ + 1]);
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0F;
  const bool control = h.opcode >= 8;
  // RSV1 marks a compressed message, on its first frame only.
  h.compressed = (b0 & kRsv1) != 0;
  if ((b0 & 0x30) != 0 || (h.compressed && (!deflate_ || control || h.opcode == kContinuation)))
    co_return co_await fail(FrameError::reservedBits);
  if (h.opcode != kContinuation && h.opcode != kText && h.opcode != kBinary && h.opcode != kClose &&
      h.opcode != kPing && h.opcode != kPong)
    co_return co_await fail(FrameError::unknownOpcode);
  if (control && !h.fin) co_return co_await fail(FrameError::controlFragmented);
  if ((b1 & 0x80) != 0) co_return co_await fail(FrameError::maskedFrame);
  if (h.opcode == kContinuation && !inMessage) co_return co_await fail(FrameError::strayContinuation);
  if ((h.opcode == kText || h.opcode == kBinary) && inMessage)
    co_return co_await fail(FrameError::messageInMessage);

  // A length is read as it is written, also in a longer form than it needs;
  // what counts for a control frame is the length itself.
  std::size_t headSize = 2;
  h.length = b1 & 0x7F;
  if (h.length >= 126) {
    const std::size_t extra = h.length == 126 ? 2 : 8;
    if (error_code ec = co_await fill(2 + extra)) co_return ec;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < extra; ++i) n = n << 8 | static_cast<unsigned char>(rbuf_[begin_ + 2 + i]);
    h.length = n;
    headSize += extra;
  }
  if (control && h.length > kControlMax) co_return co_await fail(FrameError::controlTooLong);
  begin_ += headSize;
  co_return error_code{};
}

asio::awaitable<error_code> Framer::readPayload(GrowBuffer& sink, std::uint64_t length) {
  while (length > 0) {
    if (begin_ == end_ && length >= rbuf_.size()) {
      // A large payload goes straight into the message, in steps that grow
      // with what has arrived.
      const std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, std::max(kGrowStep, sink.size())));
      auto [ec, got] = co_await receive(sink.prepare(step));
      if (ec) co_return ec;
      sink.commit(got);
      length -= got;
      continue;
    }
    if (error_code ec = co_await fill(1)) co_return ec;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, end_ - begin_));
    std::memcpy(sink.prepare(take).data(), rbuf_.data() + begin_, take);
    sink.commit(take);
    begin_ += take;
    length -= take;
  }
  co_return error_code{};
}

asio::awaitable<error_code> Framer::readMessage(GrowBuffer& into) {
  bool inMessage = false, compressed = false;
  compressed_.clear();
  for (;;) {
    Head h;
    if (error_code ec = co_await readHead(h, inMessage)) co_return ec;
    if (h.opcode >= 8) {
      if (error_code ec = co_await control(h)) co_return ec;
      continue;
    }
    if (!inMessage) {
      inMessage = true;
      compressed = h.compressed;
    }
    if (error_code ec = co_await readPayload(compressed ? compressed_ : into, h.length)) co_return ec;
    if (!h.fin) continue;

    // A text message is not checked for UTF-8: its bytes go on as they are,
    // and the envelope reader replaces what is not UTF-8.
    if (compressed) {
      inflateError_ = inflateMessage(compressed_, into);
      if (compressed_.capacity() > 4 * kGrowStep) compressed_.release();
      // The frames were sound, so this is no protocol fault: the read fails
      // and no close frame is written.
      if (!inflateError_.empty()) co_return FrameError::badCompressedData;
    }
    co_return error_code{};
  }
}

// A control frame: its payload (at most 125 bytes) is read whole into the
// read buffer and answered at once.
asio::awaitable<error_code> Framer::control(const Head& h) {
  const auto n = static_cast<std::size_t>(h.length);
  if (error_code ec = co_await fill(n)) co_return ec;
  const std::string payload(rbuf_.data() + begin_, n);
  begin_ += n;

  if (h.opcode == kPong) co_return error_code{};
  if (h.opcode == kPing) {
    error_code ec = co_await writeFrame(kFin | kPong, payload, controlDeadline());
    // A pong after our close frame, or one that ran out of time, is dropped;
    // a connection that fails otherwise fails the read too.
    if (ec == FrameError::closeSent || ec == FrameError::writeTimedOut) ec = {};
    co_return ec;
  }

  // The server's close frame. A body of one byte is too short for a status
  // code, so it counts as a close frame without one, like an empty body.
  std::string answer;
  closeCode_ = 1005;
  closeReason_.clear();
  if (n >= 2) {
    closeCode_ = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
    if (!validCloseCode(closeCode_)) co_return co_await fail(FrameError::badCloseCode);
    if (!isUtf8(std::string_view(payload).substr(2))) co_return co_await fail(FrameError::closeReasonNotUtf8);
    closeReason_ = payload.substr(2);
    answer = payload.substr(0, 2);
  }
  // The answer carries the same code and no reason; after a close frame of
  // our own none is written, and one that ran out of time is given up.
  co_await writeFrame(kFin | kClose, answer, controlDeadline());
  co_return FrameError::closeReceived;
}

// A frame that breaks the protocol: the server is told why in a close frame
// of status 1002 (unless one has gone out already, or it cannot go out in
// time), and the read fails with the fault.
asio::awaitable<error_code> Framer::fail(FrameError fault) {
  std::string body("\x03\xea", 2);
  body += make_error_code(fault).message();
  body.resize(std::min(body.size(), kControlMax));
  co_await writeFrame(kFin | kClose, body, controlDeadline());
  co_return fault;
}

}  // namespace rescheck
