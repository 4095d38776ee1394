/*
 * Counts events and plugin errors by kind, in one shard for each sender thread, and formats the
 * sums as progress lines and a closing summary. record touches only the caller's shard, and
 * snapshot adds the shards up even while senders are running. The text functions work on such
 * snapshots alone. A mutex guards just the text of the first error, so successful events take no
 * lock.
 */
#include "tools/sim_stats.hpp"

#include <fmt/format.h>

namespace zov::tools {
namespace {

std::string per_kind(const std::array<uint64_t, kEventKindCount>& counts) {
  std::string out;
  for (std::size_t k = 0; k < kEventKindCount; ++k)
    out += fmt::format("{}{} {}", k ? ", " : "", kind_name(static_cast<EventKind>(k)), counts[k]);
  return out;
}

// A span of zero gives a rate of 0 instead of a division by zero.
double per_second(uint64_t events, double secs) { return secs > 0 ? static_cast<double>(events) / secs : 0.0; }

}  // namespace

uint64_t SimStats::Snapshot::total_events() const {
  uint64_t n = 0;
  for (uint64_t e : events) n += e;
  return n;
}

uint64_t SimStats::Snapshot::total_errors() const {
  uint64_t n = 0;
  for (uint64_t e : errors) n += e;
  return n;
}

// The thread numbers passed to record must be below this count; they index the shards unchecked.
SimStats::SimStats(std::size_t threads) : threads_(threads), shards_(std::make_unique<Shard[]>(threads)) {}

void SimStats::record(std::size_t thread, EventKind kind, bool is_startup, const geyser::Result& result) {
  Shard& s = shards_[thread];
  const auto k = static_cast<std::size_t>(kind);
  // Only this thread writes its shard: a relaxed load and store is enough.
  s.events[k].store(s.events[k].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (is_startup) s.startup_accounts.store(s.startup_accounts.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!result) {
    s.errors[k].store(s.errors[k].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::lock_guard lock(first_error_mutex_);
    // An empty string means that no error has been kept yet. Later errors are counted, but their
    // text is dropped.
    if (first_error_.empty()) first_error_ = fmt::format("{}: {}", kind_name(kind), result.error().to_string());
  }
}

// The counters are read one by one, so the result is not a picture of a single instant. Each
// counter only grows, though, so a later snapshot by the same thread never shows less, and
// progress_line can subtract two of them without wrapping below zero.
SimStats::Snapshot SimStats::snapshot() const {
  Snapshot out;
  for (std::size_t t = 0; t < threads_; ++t) {
    for (std::size_t k = 0; k < kEventKindCount; ++k) {
      out.events[k] += shards_[t].events[k].load(std::memory_order_relaxed);
      out.errors[k] += shards_[t].errors[k].load(std::memory_order_relaxed);
    }
    out.startup_accounts += shards_[t].startup_accounts.load(std::memory_order_relaxed);
  }
  std::lock_guard lock(first_error_mutex_);
  out.first_error = first_error_;
  return out;
}

std::string progress_line(const SimStats::Snapshot& now, const SimStats::Snapshot& before, double elapsed_secs,
                          double interval_secs) {
  // Counts cover the whole run, while the rate covers only the last interval: 1500 events now,
  // 1000 before and an interval of 2 s print 1500 events at 250/s.
  const uint64_t total = now.total_events();
  return fmt::format("[{:8.1f}s] {} events ({:.0f}/s): {}; errors {}", elapsed_secs, total,
                     per_second(total - before.total_events(), interval_secs), per_kind(now.events),
                     now.total_errors());
}

std::string summary_text(const SimStats::Snapshot& stats, double elapsed_secs) {
  const uint64_t total = stats.total_events();
  std::string out = fmt::format("events: {} in {:.3f}s ({:.0f}/s)\n", total, elapsed_secs,
                                per_second(total, elapsed_secs));
  out += fmt::format("  per kind: {}\n", per_kind(stats.events));
  out += fmt::format("  start-up accounts: {}\n", stats.startup_accounts);
  out += fmt::format("errors returned by the plugin: {}\n", stats.total_errors());
  if (stats.total_errors() > 0) {
    out += fmt::format("  per kind: {}\n", per_kind(stats.errors));
    out += fmt::format("  first: {}\n", stats.first_error);
  }
  return out;
}

}  // namespace zov::tools
