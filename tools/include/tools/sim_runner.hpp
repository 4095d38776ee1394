#pragma once
// Drives a plugin with the events of a source from several threads at once,
// as a node's threads do.
//
// Sender threads take event numbers from a shared counter, pull an event from
// the source, optionally write it to a dump, deliver it to the plugin and
// record the result. With a rate, event number i is not sent before
// start + i / rate; without one they go as fast as the plugin takes them.
// The run ends when the source is used up or fails, `count` events were
// sent, the deadline passes, or `stop` becomes true (from a signal handler,
// say). The calling thread waits and writes a progress line every
// `stats_interval_secs` to `progress` when one is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "geyser_plugin_interface.hpp"
#include "tools/event_dump.hpp"
#include "tools/event_source.hpp"
#include "tools/sim_stats.hpp"

namespace zov::tools {

struct RunOptions {
  std::size_t threads = 4;
  double rate = 0;  // events per second over all threads; 0: as fast as possible
  std::optional<uint64_t> count;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  double stats_interval_secs = 5;
};

struct RunResult {
  uint64_t sent = 0;
  std::optional<std::string> source_error;  // the first one; the run stopped there
};

// `secs` seconds after `from`, or the clock's last time point when that is
// within a second of it or past it (or `secs` is not a number).
std::chrono::steady_clock::time_point time_after(std::chrono::steady_clock::time_point from, double secs);

// `stats` must have been made for at least `options.threads` threads; the
// elapsed time of progress lines counts from `started`.
RunResult run_events(geyser::GeyserPlugin& plugin, EventSource& source, const RunOptions& options, SimStats& stats,
                     const std::atomic<bool>& stop, EventDump* dump, std::ostream* progress,
                     std::chrono::steady_clock::time_point started);

}  // namespace zov::tools
