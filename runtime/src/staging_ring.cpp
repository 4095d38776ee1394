#include "runtime/staging_ring.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

namespace zov::runtime {
namespace {

// Every position is below this, so a header that holds it was never committed.
constexpr uint8_t kCleared = 0xff;

std::size_t ring_capacity(std::size_t asked) { return std::bit_ceil(std::max<std::size_t>(asked, 4096)); }

// Huge pages where the system gives them on request: writers then rarely
// miss the TLB, however far round the ring they are. The node's call at
// 5,000 events/s with no subscriber took p50 0.92 µs against 1.19 with
// 4 KiB pages (medians of 11 interleaved pairs of runs, bench_e2e_load),
// less in 9 of the 11 pairs.
uint8_t* allocate_ring(std::size_t bytes) {
  constexpr std::size_t kHugePage = 2u << 20;
  const std::size_t alignment = std::min(bytes, kHugePage);  // both powers of two
  void* data = std::aligned_alloc(alignment, bytes);
  if (!data) throw std::bad_alloc();
  if (bytes >= kHugePage) (void)madvise(data, bytes, MADV_HUGEPAGE);
  return static_cast<uint8_t*>(data);
}

}  // namespace

StagingRing::StagingRing(std::size_t capacity)
    : capacity_(ring_capacity(capacity)), mask_(capacity_ - 1), data_(allocate_ring(capacity_)) {
  std::memset(data_.get(), kCleared, capacity_);
}

void StagingRing::Free::operator()(uint8_t* data) const { std::free(data); }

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
