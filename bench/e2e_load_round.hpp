#pragma once
// One round of the end-to-end load benchmark: a node process with the
// plugin on a free loopback port, `subscriber_count` subscribers in this
// process taking every event, the workload for the round's duration, a
// drain, then the accounting: what the node published against what each
// subscriber received, and the latency of the sampled events.
//
// Beside the full-feed subscribers a round may have:
//   * stalled ones: they subscribe to every event and never read, so their
//     connection's flow control stops the server's sends to them;
//   * idle ones: subscribed to slot statuses only and never read (cheap
//     connections, for the cost of many of them);
//   * sparse ones: block metadata only, about 1 % of the events, read and
//     counted like the full-feed ones (reported apart);
//   * misbehaving ones and churn, while the workload runs: every
//     `churn_interval_secs`, `malformed_count` connections send bytes that
//     are no valid filter frame and go, and (with `churn`) one full-feed
//     subscriber comes, reads for a second and goes.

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
  std::size_t stalled_count = 0;
  std::size_t idle_count = 0;
  std::size_t sparse_count = 0;
  std::size_t malformed_count = 0;
  bool churn = false;
  double churn_interval_secs = 2;
  uint64_t max_backlog_bytes = 0;  // 0: the plugin's default
  uint32_t transactions_per_mille = 450;
  double rss_interval_secs = 0.25;
  std::size_t node_threads = 4;
  uint64_t seed = 1;
  double duration_secs = 10;
  double rate = 0;
  uint64_t sample_every = 8;
  uint64_t training_interval_secs = 4;
  double drain_idle_secs = 2;
  double drain_limit_secs = 15;
  // CPU lists ("0-3"); empty: wherever the kernel puts them. The node's own
  // threads (those calling the plugin) and the plugin's (its cpu_affinity).
  std::string node_cpus;
  std::string plugin_cpus;
  // The node process's LD_PRELOAD (an allocator, say); empty: the driver's.
  std::string node_preload;
};

std::expected<RoundReport, std::string> run_round(const RoundOptions& options);

// The dictionary file the plugin of a round writes.
inline std::filesystem::path dictionary_file(const RoundOptions& o) { return o.work_dir / "dictionaries.bin"; }

}  // namespace zov::bench
