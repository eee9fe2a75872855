#pragma once

// Bytes from the kernel's random source, for everything a peer must not be
// able to guess: handshake keys, masking keys and DNS query IDs. getrandom
// only blocks before the kernel's pool is first seeded, early in boot.

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace rescheck {

// Fills `size` bytes at `out`; a short read is continued. Returns the error
// when the kernel gives none.
inline std::error_code fillRandom(void* out, std::size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {n < 0 ? errno : EIO, std::system_category()};
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace rescheck
