#pragma once
// Internal: counters and a histogram that node threads update without a lock.
//
// Each is split into kStripes cache-line-sized stripes; a thread adds to the
// stripe its thread handle hashes to (no thread-local storage, which a
// library loaded with dlopen should not depend on), so threads that call at
// once rarely write the same line. Readers sum the stripes: a reading is
// the sum of values each read atomically, not one instant's snapshot.
// prometheus-cpp's own Histogram::Observe takes a mutex, hence this one.

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zov::metrics::detail {

inline constexpr std::size_t kStripes = 16;
inline constexpr std::size_t kCacheLine = 64;

inline std::size_t this_thread_stripe() noexcept {
  const auto handle = static_cast<uint64_t>(::pthread_self());
  return static_cast<std::size_t>((handle * 0x9E3779B97F4A7C15ull) >> 60);  // the top 4 bits: 0..15
}
static_assert(kStripes == 16, "this_thread_stripe yields 4 bits");

class StripedCounter {
 public:
  void add(uint64_t n = 1) noexcept { stripes_[this_thread_stripe()].value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t load() const noexcept {
    uint64_t sum = 0;
    for (const auto& s : stripes_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(kCacheLine) Stripe {
    std::atomic<uint64_t> value{0};
  };
  std::array<Stripe, kStripes> stripes_{};
};

// Durations in nanoseconds, counted in fixed buckets from 1 µs to 100 ms.
class LatencyHistogram {
 public:
  static constexpr std::array<uint64_t, 16> kUpperBoundsNs = {
      1'000,     2'500,     5'000,      10'000,     25'000,     50'000,     100'000,    250'000,
      500'000,   1'000'000, 2'500'000,  5'000'000,  10'000'000, 25'000'000, 50'000'000, 100'000'000};
  static constexpr std::size_t kBuckets = kUpperBoundsNs.size() + 1;  // the last one: above every bound

  struct Snapshot {
    std::array<uint64_t, kBuckets> counts{};  // per bucket, not cumulative
    uint64_t sum_ns = 0;
  };

  void observe(std::chrono::nanoseconds duration) noexcept {
    const uint64_t ns = duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
    std::size_t bucket = 0;
    while (bucket < kUpperBoundsNs.size() && ns > kUpperBoundsNs[bucket]) ++bucket;
    Stripe& stripe = stripes_[this_thread_stripe()];
    stripe.counts[bucket].fetch_add(1, std::memory_order_relaxed);
    stripe.sum_ns.fetch_add(ns, std::memory_order_relaxed);
  }

  Snapshot read() const noexcept {
    Snapshot snapshot;
    for (const auto& stripe : stripes_) {
      for (std::size_t b = 0; b < kBuckets; ++b) snapshot.counts[b] += stripe.counts[b].load(std::memory_order_relaxed);
      snapshot.sum_ns += stripe.sum_ns.load(std::memory_order_relaxed);
    }
    return snapshot;
  }

 private:
  struct alignas(kCacheLine) Stripe {
    std::array<std::atomic<uint64_t>, kBuckets> counts{};
    std::atomic<uint64_t> sum_ns{0};
  };
  std::array<Stripe, kStripes> stripes_{};
};

}  // namespace zov::metrics::detail
