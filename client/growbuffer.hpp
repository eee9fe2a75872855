#pragma once

#include <boost/asio/buffer.hpp>
#include <cstdlib>
#include <cstring>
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
  const_buffers_type cdata() const noexcept { return data(); }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("message too large");
    if (size_ + n > capacity_) {
      std::size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
      if (grown < size_ + n) grown = size_ + n;
      void* p = std::realloc(data_, grown);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
      capacity_ = grown;
    }
    return {data_ + size_, n};
  }

  void commit(std::size_t n) noexcept { size_ += n < capacity_ - size_ ? n : capacity_ - size_; }

  void consume(std::size_t n) noexcept {
    if (n >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }

  void clear() noexcept { size_ = 0; }

  void release() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace rescheck
