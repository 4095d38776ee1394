#pragma once
// A small, fast, deterministic random generator (splitmix64) for workloads.
// The same seed gives the same sequence on every platform. Not thread-safe:
// each user keeps its own.

#include <cstddef>
#include <cstdint>

namespace zov::tools {

// Mixes two values into a well-spread seed.
constexpr uint64_t mix_seed(uint64_t a, uint64_t b) {
  uint64_t z = a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); 0 when n is 0.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : static_cast<uint64_t>((__uint128_t{next()} * n) >> 64); }
  // Uniform in [lo, hi].
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
  // True with probability per_mille / 1000.
  bool chance(uint32_t per_mille) { return below(1000) < per_mille; }
  // An index in [0, n) where low indexes are drawn far more often: a few hot
  // entries and a long tail, as with real account traffic.
  std::size_t skewed(std::size_t n) {
    double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    auto i = static_cast<std::size_t>(static_cast<double>(n) * u * u * u);
    return i < n ? i : n - 1;
  }

 private:
  uint64_t state_;
};

}  // namespace zov::tools
