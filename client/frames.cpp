#include "client/frames.hpp"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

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
// What the read side allows itself for writing a pong or a close frame.
constexpr std::chrono::milliseconds kControlWriteLimit{1000};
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
      case FrameError::lengthNotMinimal:
        return "websocket: frame length not in its shortest form";
      case FrameError::lengthTooLarge:
        return "websocket: frame length with its top bit set";
      case FrameError::closeOfOneByte:
        return "websocket: close frame of one byte";
      case FrameError::badCloseCode:
        return "websocket: invalid close code";
      case FrameError::closeReasonNotUtf8:
        return "websocket: close reason not UTF-8";
      case FrameError::textNotUtf8:
        return "websocket: text message not UTF-8";
      case FrameError::badCompressedData:
        return "websocket: compressed message does not inflate";
      case FrameError::noRandomBytes:
        return "websocket: no random bytes for a masking key";
    }
    return "websocket: frame error";
  }
};

// Beast's checker reads a byte even of empty input.
bool utf8(const char* p, std::size_t n) {
  return n == 0 || boost::beast::websocket::detail::check_utf8(p, n);
}

// Raw deflate without context takeover: a fresh compressor for every message,
// flushed to a byte boundary, without the 00 00 FF FF that the flush ends with.
std::string deflateMessage(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    deflate(&z, Z_SYNC_FLUSH);
    if (z.avail_out != 0) break;  // all input taken and flushed
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  if (out.size() >= 4 && std::memcmp(out.data() + out.size() - 4, kDeflateTail, 4) == 0)
    out.resize(out.size() - 4);
  return out;
}

// Inflates a whole compressed message (a fresh inflater: no context
// takeover), the 00 00 FF FF that the sender dropped put back.
bool inflateMessage(const GrowBuffer& in, GrowBuffer& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  bool ok = true;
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
        int rc = inflate(&z, Z_SYNC_FLUSH);
        out.commit(before - z.avail_out);
        if (rc == Z_STREAM_END) {
          z.avail_in = 0;  // a final block ends the message; the tail is not needed
          break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          ok = false;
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
  return ok;
}

}  // namespace

const boost::system::error_category& frameErrorCategory() {
  static const FrameErrorCategory category;
  return category;
}

error_code make_error_code(FrameError e) {
  return {static_cast<int>(e), frameErrorCategory()};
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
    compressed = deflateMessage(message);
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
    std::size_t filled = 0;
    while (filled < pool_.size()) {
      const ssize_t n = ::getrandom(pool_.data() + filled, pool_.size() - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      filled += static_cast<std::size_t>(n);
    }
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
    compressed = deflateMessage(message);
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

asio::awaitable<std::pair<error_code, std::size_t>> Framer::writeFrames(std::string_view wire) {
  co_await frameLock_.lock();
  error_code ec = writeState_;
  std::size_t written = 0;
  if (!ec) {
    std::tie(ec, written) = co_await asio::async_write(net_, asio::buffer(wire), useTuple);
    if (ec) writeState_ = ec;
  }
  frameLock_.unlock();
  co_return std::pair{ec, written};
}

asio::awaitable<error_code> Framer::writeClose() {
  co_return co_await writeFrame(kFin | kClose, std::string_view("\x03\xe8", 2));
}

asio::awaitable<error_code> Framer::writeFrame(std::uint8_t first, std::string_view payload,
                                               std::optional<std::chrono::milliseconds> limit) {
  co_await frameLock_.lock();
  error_code ec = writeState_;
  if (!ec) {
    std::array<unsigned char, 4> key{};
    if (!keys_.draw(key)) {
      ec = FrameError::noRandomBytes;  // nothing was written: the state stays as it is
    } else {
      frame_.clear();
      appendClientFrame(frame_, first, payload, key);
      ec = co_await writeAll(limit);
      if (ec)
        writeState_ = ec;
      else if ((first & 0x0F) == kClose)
        writeState_ = FrameError::closeSent;
    }
  }
  frameLock_.unlock();
  co_return ec;
}

// Hands frame_ to the network in one write. With a limit, a timer cancels
// the write when it runs out; nothing else is pending on the socket then
// (the frame lock is held, and only the read side writes with a limit, while
// it is not reading).
asio::awaitable<error_code> Framer::writeAll(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) {
    auto [ec, n] = co_await asio::async_write(net_, asio::buffer(frame_), useTuple);
    (void)n;
    co_return ec;
  }
  struct Race {
    bool finished = false, timedOut = false;
  };
  auto race = std::make_shared<Race>();
  asio::steady_timer timer(net_.get_executor(), *limit);
  timer.async_wait([race, &net = net_](error_code ec) {
    if (ec || race->finished) return;
    race->timedOut = true;
    error_code ignored;
    net.next_layer().socket().cancel(ignored);
  });
  auto [ec, n] = co_await asio::async_write(net_, asio::buffer(frame_), useTuple);
  (void)n;
  race->finished = true;
  timer.cancel();
  if (race->timedOut) ec = asio::error::timed_out;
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
  if (control && (b1 & 0x7F) > kControlMax) co_return co_await fail(FrameError::controlTooLong);
  if ((b1 & 0x80) != 0) co_return co_await fail(FrameError::maskedFrame);
  if (h.opcode == kContinuation && !inMessage) co_return co_await fail(FrameError::strayContinuation);
  if ((h.opcode == kText || h.opcode == kBinary) && inMessage)
    co_return co_await fail(FrameError::messageInMessage);

  std::size_t headSize = 2;
  h.length = b1 & 0x7F;
  if (h.length >= 126) {
    const std::size_t extra = h.length == 126 ? 2 : 8;
    if (error_code ec = co_await fill(2 + extra)) co_return ec;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < extra; ++i) n = n << 8 | static_cast<unsigned char>(rbuf_[begin_ + 2 + i]);
    if (extra == 8 && (n >> 63) != 0) co_return co_await fail(FrameError::lengthTooLarge);
    if (n < (extra == 2 ? 126u : 0x10000u)) co_return co_await fail(FrameError::lengthNotMinimal);
    h.length = n;
    headSize += extra;
  }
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
  bool inMessage = false, text = false, compressed = false;
  const std::size_t start = into.size();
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
      text = h.opcode == kText;
      compressed = h.compressed;
    }
    if (error_code ec = co_await readPayload(compressed ? compressed_ : into, h.length)) co_return ec;
    if (!h.fin) continue;

    if (compressed) {
      const bool ok = inflateMessage(compressed_, into);
      if (compressed_.capacity() > 4 * kGrowStep) compressed_.release();
      if (!ok) co_return co_await fail(FrameError::badCompressedData);
    }
    if (text && !utf8(static_cast<const char*>(into.data().data()) + start, into.size() - start))
      co_return co_await fail(FrameError::textNotUtf8);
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
    error_code ec = co_await writeFrame(kFin | kPong, payload, kControlWriteLimit);
    // A pong after our close frame, or one that ran out of time, is dropped;
    // a connection that fails otherwise fails the read too.
    if (ec == FrameError::closeSent || ec == asio::error::timed_out) ec = {};
    co_return ec;
  }

  // The server's close frame.
  if (n == 1) co_return co_await fail(FrameError::closeOfOneByte);
  std::string answer;
  closeCode_ = 1005;
  closeReason_.clear();
  if (n >= 2) {
    closeCode_ = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
    if (!validCloseCode(closeCode_)) co_return co_await fail(FrameError::badCloseCode);
    if (!utf8(payload.data() + 2, n - 2)) co_return co_await fail(FrameError::closeReasonNotUtf8);
    closeReason_ = payload.substr(2);
    answer = payload.substr(0, 2);
  }
  // The answer carries the same code and no reason; after a close frame of
  // our own, none is written.
  co_await writeFrame(kFin | kClose, answer, kControlWriteLimit);
  co_return FrameError::closeReceived;
}

// A frame that breaks the protocol: the server is told why in a close frame
// (unless one has gone out already), and the read fails with the fault.
asio::awaitable<error_code> Framer::fail(FrameError fault) {
  const unsigned code =
      fault == FrameError::textNotUtf8 || fault == FrameError::badCompressedData ? 1007 : 1002;
  std::string body;
  body.push_back(static_cast<char>(code >> 8));
  body.push_back(static_cast<char>(code & 0xFF));
  body += make_error_code(fault).message();
  body.resize(std::min(body.size(), kControlMax));
  co_await writeFrame(kFin | kClose, body, kControlWriteLimit);
  co_return fault;
}

}  // namespace rescheck
