/*
 * Carries time stamps from the node process to the driver and turns them into latencies.
 * write_samples and read_samples pass TimedKey records through a file as they lie in memory, so
 * writer and reader must share the struct's layout. NodeSampleIndex sorts the node's records once,
 * join looks up each decoded record in it, and percentiles sums up the resulting milliseconds.
 */
#include "e2e_load_latency.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace zov::bench {

std::expected<void, std::string> write_samples(const std::filesystem::path& path,
                                               const std::vector<TimedKey>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(TimedKey)));
  // Closing flushes the buffer, so the check below also sees a failure of the last write; a failed
  // open shows there too.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

std::expected<std::vector<TimedKey>, std::string> read_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  // A size that is no multiple of the record's means a cut or foreign file. An empty file passes
  // and gives no samples.
  if (ec || bytes % sizeof(TimedKey) != 0) return std::unexpected(path.string() + " is not a sample file");
  std::vector<TimedKey> samples(bytes / sizeof(TimedKey));
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(bytes));
  if (!in) return std::unexpected("cannot read " + path.string());
  return samples;
}

Percentiles percentiles(std::vector<double>& values) {
  Percentiles p;
  p.count = values.size();
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  // The value at rank ceil(q * n), counted from 1. With 10 values p50 is rank 5, index 4, while
  // p99 gives ceil(9.9) = 10, index 9, the same as the maximum.
  auto rank = [&](double q) {
    auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(i, 1, values.size()) - 1];
  };
  p.p50 = rank(0.50);
  p.p99 = rank(0.99);
  p.p999 = rank(0.999);
  p.max = values.back();
  return p;
}

NodeSampleIndex::NodeSampleIndex(std::vector<TimedKey> samples) : sorted_(std::move(samples)) {
  // Ordering equal keys by time puts the earliest first, and that is the one std::unique keeps.
  std::stable_sort(sorted_.begin(), sorted_.end(), [](const TimedKey& a, const TimedKey& b) {
    return a.key != b.key ? a.key < b.key : a.ns < b.ns;
  });
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end(),
                            [](const TimedKey& a, const TimedKey& b) { return a.key == b.key; }),
                sorted_.end());
}

NodeSampleIndex::Joined NodeSampleIndex::join(const std::vector<TimedKey>& decoded) const {
  Joined joined;
  joined.latency_ms.reserve(decoded.size());
  for (const TimedKey& d : decoded) {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), d.key,
                               [](const TimedKey& s, uint64_t key) { return s.key < key; });
    if (it == sorted_.end() || it->key != d.key) {
      ++joined.unmatched;
      continue;
    }
    // Nanoseconds to milliseconds: a difference of 2'500'000 becomes 2.5.
    joined.latency_ms.push_back(static_cast<double>(d.ns - it->ns) / 1e6);
  }
  return joined;
}

}  // namespace zov::bench
