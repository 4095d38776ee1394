#pragma once
// One round of the end-to-end load benchmark: a node process with the
// plugin on a free loopback port, `subscriber_count` subscribers in this
// process taking every event, the workload for the round's duration, a
// drain, then the accounting: what the node published against what each
// subscriber received, and the latency of the sampled events.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "e2e_load_report.hpp"

namespace zov::bench {

struct RoundOptions {
  std::string plugin;
  std::filesystem::path work_dir;  // this round's configuration, samples and dictionary file
  std::filesystem::path log_file;  // the node's standard error: the plugin's log
  std::size_t subscriber_count = 1;
  std::size_t node_threads = 4;
  uint64_t seed = 1;
  double duration_secs = 10;
  double rate = 0;
  uint64_t sample_every = 8;
  uint64_t training_interval_secs = 4;
  double drain_idle_secs = 2;
  double drain_limit_secs = 15;
};

std::expected<RoundReport, std::string> run_round(const RoundOptions& options);

// The dictionary file the plugin of a round writes.
inline std::filesystem::path dictionary_file(const RoundOptions& o) { return o.work_dir / "dictionaries.bin"; }

}  // namespace zov::bench
