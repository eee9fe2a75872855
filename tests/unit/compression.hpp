#pragma once

// What the unit tests of compressed writes share: the peer's inflater for the
// client's compressed messages, and zlib memory that runs out on purpose.

#include <zlib.h>

#include <cstdlib>
#include <string>

#include "client/server/frames.hpp"

namespace compression {

// A compressed message as the client wrote it (raw deflate without the
// 00 00 FF FF at its end), inflated; at most 64 KiB.
inline std::string rawInflate(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string src = in + std::string("\x00\x00\xff\xff", 4);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(src.data());
  z.avail_in = static_cast<uInt>(src.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// zlib's memory for the client's compressor, with one allocation (counted
// from 1; none when 0) that fails, as on a machine out of memory; the others
// are served. Handed to the client for as long as it lives.
class ScarceMemory {
 public:
  explicit ScarceMemory(int failing) : failing_(failing) {
    rescheck::setDeflateMemory({.alloc = alloc, .free = release, .opaque = this});
  }
  ScarceMemory(const ScarceMemory&) = delete;
  ScarceMemory& operator=(const ScarceMemory&) = delete;
  ~ScarceMemory() { rescheck::setDeflateMemory({}); }

  int allocations() const { return count_; }

 private:
  static void* alloc(void* self, unsigned items, unsigned size) {
    auto* m = static_cast<ScarceMemory*>(self);
    return ++m->count_ == m->failing_ ? nullptr : std::calloc(items, size);
  }
  static void release(void*, void* address) { std::free(address); }

  int failing_;
  int count_ = 0;
};

}  // namespace compression
