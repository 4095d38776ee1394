#include "runtime/staging_ring.hpp"

#include <algorithm>
#include <bit>

namespace zov::runtime {
namespace {

// Every position is below this, so a header that holds it was never committed.
constexpr uint8_t kCleared = 0xff;

std::size_t ring_capacity(std::size_t asked) { return std::bit_ceil(std::max<std::size_t>(asked, 4096)); }

}  // namespace

StagingRing::StagingRing(std::size_t capacity)
    : capacity_(ring_capacity(capacity)), mask_(capacity_ - 1), data_(new uint8_t[capacity_]) {
  std::memset(data_.get(), kCleared, capacity_);
}

void StagingRing::release(uint64_t from, uint64_t to) {
  if (to == from) return;
  const uint64_t begin = from & mask_;
  const uint64_t bytes = to - from;
  const uint64_t first = std::min<uint64_t>(bytes, capacity_ - begin);
  std::memset(data_.get() + begin, kCleared, first);
  if (bytes > first) std::memset(data_.get(), kCleared, bytes - first);
  read_.store(to, std::memory_order_release);
}

}  // namespace zov::runtime
