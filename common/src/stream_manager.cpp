/*
 * Keeps bytes in a fixed-size ring: append_bytes copies in at the tail, consume drops from the
 * head, and as_slices and as_buffer read what lies between. The tail is not stored but derived
 * from start_ and len_.
 */
#include "common/stream_manager.hpp"

#include <algorithm>
#include <cstring>

namespace zov_geyser_common {

StreamBuffer::StreamBuffer() : ring_(new uint8_t[kCapacity]) {}

bool StreamBuffer::append_bytes(std::span<const uint8_t> bytes) {
  // A write as long as capacity() is refused too, with nothing copied.
  if (bytes.size() >= capacity()) return false;
  if (bytes.empty()) return true;
  const std::size_t end = (start_ + len_) % kCapacity;
  const std::size_t first = std::min(bytes.size(), kCapacity - end);
  std::memcpy(ring_.get() + end, bytes.data(), first);
  // What does not fit before the ring's end wraps to its front; without a wrap this copies zero
  // bytes.
  std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  len_ += bytes.size();
  return true;
}

bool StreamBuffer::consume(std::size_t nb_bytes) {
  if (nb_bytes > len_) return false;
  len_ -= nb_bytes;
  // An emptied ring restarts at offset 0, so the next write begins unwrapped.
  start_ = len_ == 0 ? 0 : (start_ + nb_bytes) % kCapacity;
  return true;
}

std::pair<std::span<const uint8_t>, std::span<const uint8_t>> StreamBuffer::as_slices() const {
  const std::size_t first = std::min(len_, kCapacity - start_);
  return {std::span<const uint8_t>(ring_.get() + start_, first),
          std::span<const uint8_t>(ring_.get(), len_ - first)};
}

std::vector<uint8_t> StreamBuffer::as_buffer() const {
  auto [head, tail] = as_slices();
  std::vector<uint8_t> out;
  out.reserve(len_);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace zov_geyser_common
