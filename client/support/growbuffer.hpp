#pragma once

#include <sys/mman.h>

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

namespace rescheck {

// A dynamic buffer for whole received messages that grows with realloc, so a
// message of many megabytes is collected without copying it at every growth
// (large blocks are moved by remapping pages, not by copying bytes).
class GrowBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  GrowBuffer() = default;
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;
  ~GrowBuffer() { std::free(data_); }

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return std::numeric_limits<std::size_t>::max() / 2; }
  std::size_t capacity() const noexcept { return capacity_; }

  const_buffers_type data() const noexcept { return {data_, size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("message too large");
    if (size_ + n > capacity_) {
      std::size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
      if (grown < size_ + n) grown = size_ + n;
      void* p = std::realloc(data_, grown);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
      capacity_ = grown;
      // What is held was moved or copied; what lies past it may be fresh.
      if (populated_ > size_) populated_ = size_;
    }
    if (n >= kPopulateFrom && size_ + n > populated_) populate(n);
    return {data_ + size_, n};
  }

  void commit(std::size_t n) noexcept { size_ += n < capacity_ - size_ ? n : capacity_ - size_; }

  void clear() noexcept { size_ = 0; }

  void release() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = populated_ = 0;
  }

 private:
  static constexpr std::size_t kPopulateFrom = std::size_t{256} << 10;
  static constexpr std::uintptr_t kPage = 4096;

  // Fresh memory is faulted in page by page as a read fills it, one trap per
  // page. A large step is about to be filled (a read step never prepares more
  // than has arrived so far), so its pages are faulted in ahead in one call;
  // a read that takes less than the step prepares it again, and the pages
  // already done are not asked for twice.
  void populate(std::size_t n) noexcept {
#ifdef MADV_POPULATE_WRITE
    const std::size_t start = size_ > populated_ ? size_ : populated_;
    const auto from = (reinterpret_cast<std::uintptr_t>(data_ + start) + kPage - 1) & ~(kPage - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(data_ + size_ + n) & ~(kPage - 1);
    // A kernel without it refuses; the pages then fault in as they are filled.
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
    populated_ = size_ + n;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t populated_ = 0;  // bytes from the start known to be faulted in
};

}  // namespace rescheck
