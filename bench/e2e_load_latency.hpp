#pragma once
// Latency of sampled events from the node's call to a subscriber's decode.
//
// Both sides stamp their samples with CLOCK_MONOTONIC, which every process on
// one machine shares. The node's samples are joined with a subscriber's by
// key; a subscriber sample without a node sample (none should exist) is
// counted, not guessed at.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zov::bench {

inline int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct TimedKey {
  uint64_t key = 0;
  int64_t ns = 0;
};

// The node's samples in a file: raw TimedKey records.
std::expected<void, std::string> write_samples(const std::filesystem::path& path, const std::vector<TimedKey>& samples);
std::expected<std::vector<TimedKey>, std::string> read_samples(const std::filesystem::path& path);

struct Percentiles {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, p999 = 0, max = 0;  // zero when count is 0
};

// Nearest-rank percentiles; sorts `values`.
Percentiles percentiles(std::vector<double>& values);

// The node's samples by key, for joining. A key stamped twice keeps its first time.
class NodeSampleIndex {
 public:
  explicit NodeSampleIndex(std::vector<TimedKey> samples);

  struct Joined {
    std::vector<double> latency_ms;
    std::size_t unmatched = 0;  // subscriber samples the node never stamped
  };
  Joined join(const std::vector<TimedKey>& decoded) const;
  std::size_t size() const { return sorted_.size(); }

 private:
  std::vector<TimedKey> sorted_;  // by key, one per key
};

}  // namespace zov::bench
