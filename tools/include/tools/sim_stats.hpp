#pragma once
// Counters of a simulator run: events sent per kind, start-up accounts, and
// errors the plugin returned per kind with the text of the first one.
//
// Each sender thread records into its own shard (no shared cache lines on the
// hot path); `snapshot` may be taken from any thread at any time.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "geyser_plugin_interface.hpp"
#include "tools/node_event.hpp"

namespace zov::tools {

class SimStats {
 public:
  struct Snapshot {
    std::array<uint64_t, kEventKindCount> events{};  // by EventKind, start-up accounts included
    std::array<uint64_t, kEventKindCount> errors{};
    uint64_t startup_accounts = 0;
    std::string first_error;  // empty while there is none

    uint64_t total_events() const;
    uint64_t total_errors() const;
  };

  explicit SimStats(std::size_t threads);

  // `thread` is the recording sender's number, below the count given at construction.
  void record(std::size_t thread, EventKind kind, bool is_startup, const geyser::Result& result);
  Snapshot snapshot() const;

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, kEventKindCount> events{};
    std::array<std::atomic<uint64_t>, kEventKindCount> errors{};
    std::atomic<uint64_t> startup_accounts{0};
  };
  std::size_t threads_;
  std::unique_ptr<Shard[]> shards_;
  mutable std::mutex first_error_mutex_;
  std::string first_error_;
};

// One progress line: elapsed time, totals, the rate since `before` (taken
// `interval_secs` earlier), events per kind and errors.
std::string progress_line(const SimStats::Snapshot& now, const SimStats::Snapshot& before, double elapsed_secs,
                          double interval_secs);
// The final report, several lines.
std::string summary_text(const SimStats::Snapshot& stats, double elapsed_secs);

}  // namespace zov::tools
