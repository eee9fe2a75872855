#pragma once

// The WebSocket frames of the server connection after the opening handshake:
// client frames written whole, one at a time; server frames read, checked and
// joined into whole messages, with pings, close frames and faults answered on
// the way.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "client/server/netstream.hpp"
#include "client/support/growbuffer.hpp"
#include "client/support/sync.hpp"

namespace rescheck {

// What can go wrong in the frame layer itself; the texts are what the log
// shows. Every fault of a received frame is answered with a close frame of
// status 1002 that carries the fault's text as its reason.
enum class FrameError {
  closeSent = 1,  // a write after our close frame
  closeReceived,  // the server's close frame ended the read
  reservedBits,
  unknownOpcode,
  controlTooLong,
  controlFragmented,
  maskedFrame,
  strayContinuation,
  messageInMessage,
  badCloseCode,
  closeReasonNotUtf8,
  badCompressedData,  // not a fault of the frames: the read fails, and nothing is written
  noRandomBytes,      // no masking key could be drawn
  writeTimedOut,      // a write with a time limit, the wait for its locks included, ran out of time
  compressionFailed,  // zlib could not compress a message (out of memory): nothing was written
};

const boost::system::error_category& frameErrorCategory();
boost::system::error_code make_error_code(FrameError e);

// Payload bytes per written frame: a longer message is cut into several.
inline constexpr std::size_t kFramePayloadMax = 4096;

// One client frame as it goes on the network: header, the masking key and the
// payload masked with it, appended to `out`. `first` is the frame's first byte
// (FIN, RSV and opcode); the payload is at most 65535 bytes.
void appendClientFrame(std::string& out, std::uint8_t first, std::string_view payload,
                       const std::array<unsigned char, 4>& key);

// The memory functions that zlib's compressor is given; null ones stand for
// zlib's own. Tests put in functions that fail, as on a machine out of
// memory, which is what makes compressing a message fail. Set it only while
// no write is under way.
struct ZlibMemory {
  void* (*alloc)(void* opaque, unsigned items, unsigned size) = nullptr;
  void (*free)(void* opaque, void* address) = nullptr;
  void* opaque = nullptr;
};
void setDeflateMemory(const ZlibMemory& memory);

// Whether a close frame may carry this status code.
bool validCloseCode(unsigned code);

// Masking keys, drawn from the kernel's random source a few thousand bytes
// at a time: one system call per thousand frames rather than a call into a
// random generator, and its checks, for every frame. Every key is handed out
// once.
class MaskKeys {
 public:
  // False when the system had no random bytes to give.
  bool draw(std::array<unsigned char, 4>& key);

 private:
  std::array<unsigned char, 4096> pool_{};
  std::size_t used_ = pool_.size();
};

class Framer {
 public:
  using Deadline = AsyncMutex::Clock::time_point;

  // `readAhead` holds bytes already read from `net` (those that followed the
  // handshake answer): they are the start of the first read.
  Framer(NetStream& net, bool deflate, std::string_view readAhead);

  // Writes one text message, compressed first when deflate is in force, in
  // frames of at most kFramePayloadMax payload bytes. Other frames (a pong, a
  // close frame) may go between two of its frames, never inside one. A
  // message that cannot be compressed fails with compressionFailed before
  // anything of it is written.
  asio::awaitable<boost::system::error_code> writeText(std::string_view message);

  // Appends `message` to `wire` as one whole text frame, compressed first
  // when deflate is in force, for a later writeSomeFrames. A message that needs
  // more than one frame is not appended: `fits` turns false and writeText is
  // the way for it. Fails, appending nothing, when the message cannot be
  // compressed or no masking key can be drawn.
  boost::system::error_code appendText(std::string& wire, std::string_view message, bool& fits);

  // Writes frames made by appendText, those of `wire` from byte `from` on,
  // with the state rules of every write: one write, which is one system call
  // when the network takes it all, and which may stop anywhere. Returns the
  // offset in `wire` up to which the bytes have reached the network, also
  // on a failure, so that the caller can tell which frames are out.
  // `frameEnds` are the offsets where the frames end. When the write stopped
  // part way through a frame, the frame lock stays held for the rest of it,
  // and the caller's next call must be finishFrame with that rest: nothing
  // may come between the parts of a frame.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> writeSomeFrames(
      std::string_view wire, std::size_t from, const std::vector<std::size_t>& frameEnds);
  asio::awaitable<boost::system::error_code> finishFrame(std::string_view rest);

  // Writes a close frame with status 1000 and no reason; from then on every
  // write fails at once. With a deadline, the wait for the frame lock and the
  // write both end by then, with writeTimedOut.
  asio::awaitable<boost::system::error_code> writeClose(std::optional<Deadline> deadline = {});

  // Reads one whole message, text or binary, appending it to `into`.
  asio::awaitable<boost::system::error_code> readMessage(GrowBuffer& into);

  // The server's close frame, after a read failed with closeReceived; a frame
  // without a status code counts as 1005, the code reserved for that case.
  unsigned closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }

  // Why a compressed message did not inflate, after a read failed with
  // badCompressedData: the inflater's own words.
  const std::string& inflateError() const { return inflateError_; }

  // Whether a frame is being handed to the network right now, or one was cut
  // off part way when its time ran out: either way nothing more, not even the
  // TLS closure alert, may follow it.
  bool writing() const { return frameLock_.held() || cutOff_; }

 private:
  struct Head {
    bool fin = false;
    bool compressed = false;
    unsigned opcode = 0;
    std::uint64_t length = 0;
  };

  asio::awaitable<boost::system::error_code> writeFrame(std::uint8_t first, std::string_view payload,
                                                        std::optional<Deadline> deadline = {});
  asio::awaitable<boost::system::error_code> writeAll(std::optional<Deadline> deadline);

  // Every read from the network goes through here.
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> receive(asio::mutable_buffer into);
  asio::awaitable<boost::system::error_code> fill(std::size_t n);
  asio::awaitable<boost::system::error_code> readHead(Head& h, bool inMessage);
  asio::awaitable<boost::system::error_code> readPayload(GrowBuffer& sink, std::uint64_t length);
  asio::awaitable<boost::system::error_code> control(const Head& h);
  asio::awaitable<boost::system::error_code> fail(FrameError fault);

  NetStream& net_;
  bool deflate_;

  AsyncMutex frameLock_;
  std::string frame_;  // the frame being written, reused
  MaskKeys keys_;
  // Empty while writes may go out; afterwards closeSent, or the first failure.
  boost::system::error_code writeState_;
  bool cutOff_ = false;  // a write ran out of time part way through

  std::vector<char> rbuf_;
  std::size_t begin_ = 0, end_ = 0;  // unread bytes of rbuf_
  GrowBuffer compressed_;            // a compressed message before it is inflated
  unsigned closeCode_ = 0;
  std::string closeReason_;
  std::string inflateError_;
};

}  // namespace rescheck

template <>
struct boost::system::is_error_code_enum<rescheck::FrameError> : std::true_type {};
