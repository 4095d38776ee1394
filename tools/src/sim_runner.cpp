/*
 * Feeds events from a source to a plugin on one or more sender threads until the count, the
 * deadline, a stop request, the end of the source or a source error ends the run. A sender claims
 * an event number, waits for that number's due time, pulls an event, delivers it and records the
 * result. Meanwhile the calling thread prints progress and waits for the senders to finish. The
 * threads meet in SharedRun, whose counters hand out numbers and spread a source error to all
 * senders.
 */
#include "tools/sim_runner.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace zov::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single sleep, so that a stop request is noticed promptly.
constexpr auto kMaxNap = std::chrono::milliseconds(20);

// claimed may end above sent: a sender takes a number first and can then stop without delivering
// anything for it.
struct SharedRun {
  std::atomic<uint64_t> claimed{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> done{false};  // the source failed: every sender stops
  std::atomic<std::size_t> running{0};
  std::mutex error_mutex;
  std::optional<std::string> source_error;
};

bool should_stop(const std::atomic<bool>& stop, const SharedRun& run, const RunOptions& options) {
  if (stop.load(std::memory_order_relaxed) || run.done.load(std::memory_order_relaxed)) return true;
  return options.deadline && Clock::now() >= *options.deadline;
}

// Sleeps until `due`, in naps, unless the run stops first. False when it stopped,
// or will have stopped by then: a nap that ends at `due` may end past the deadline.
bool wait_until(Clock::time_point due, const std::atomic<bool>& stop, const SharedRun& run,
                const RunOptions& options) {
  // Waiting here keeps the sender counted as running until the deadline, instead of ending the run
  // early.
  if (options.deadline && due > *options.deadline) {
    while (!should_stop(stop, run, options)) std::this_thread::sleep_for(kMaxNap);
    return false;
  }
  for (auto now = Clock::now(); now < due; now = Clock::now()) {
    if (should_stop(stop, run, options)) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kMaxNap));
  }
  return true;
}

void send_loop(std::size_t thread, geyser::GeyserPlugin& plugin, EventSource& source, const RunOptions& options,
               SimStats& stats, const std::atomic<bool>& stop, EventDump* dump, SharedRun& run,
               Clock::time_point start) {
  NodeEvent event;
  std::string error;
  while (!should_stop(stop, run, options)) {
    const uint64_t i = run.claimed.fetch_add(1, std::memory_order_relaxed);
    if (options.count && i >= *options.count) break;
    if (options.rate > 0) {
      // Due times count from the common start, not from the previous event, so time lost in a slow
      // delivery is caught up. At a rate of 50, number 100 is due 2 s after the start, whichever
      // thread holds it.
      const auto due = time_after(start, static_cast<double>(i) / options.rate);
      if (!wait_until(due, stop, run, options)) break;
    }
    // The number sets pace and count only; it does not choose the event. No lock is held here, so
    // with several threads the source has to cope with concurrent calls.
    const auto pulled = source.next(event, error);
    if (pulled == EventSource::Pull::End) break;
    if (pulled == EventSource::Pull::Error) {
      std::lock_guard lock(run.error_mutex);
      if (!run.source_error) run.source_error = error;
      run.done.store(true);
      break;
    }
    if (dump) dump->write(event);
    const auto result = deliver(plugin, event);
    const bool startup = std::holds_alternative<NodeAccountUpdate>(event) && std::get<0>(event).is_startup;
    stats.record(thread, kind_of(event), startup, result);
    run.sent.fetch_add(1, std::memory_order_relaxed);
  }
  // Reached on each way out of the loop. run_events polls this count, so a return that skipped it
  // would keep that loop running for good.
  run.running.fetch_sub(1);
}

}  // namespace

Clock::time_point time_after(Clock::time_point from, double secs) {
  // The comparison is negated so that NaN also gives the maximum. Without this limit a tiny rate
  // would overflow the cast to clock ticks.
  const std::chrono::duration<double> left = Clock::time_point::max() - from;
  // A second to spare for the rounding of doubles this large.
  if (!(secs + 1 < left.count())) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

RunResult run_events(geyser::GeyserPlugin& plugin, EventSource& source, const RunOptions& options, SimStats& stats,
                     const std::atomic<bool>& stop, EventDump* dump, std::ostream* progress,
                     Clock::time_point started) {
  SharedRun run;
  const std::size_t threads = std::max<std::size_t>(1, options.threads);
  const auto start = Clock::now();
  // Set before the first thread starts, so that a sender that ends at once cannot bring the count
  // below zero.
  run.running = threads;
  std::vector<std::thread> senders;
  senders.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t)
    senders.emplace_back(send_loop, t, std::ref(plugin), std::ref(source), std::cref(options), std::ref(stats),
                         std::cref(stop), dump, std::ref(run), start);

  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.stats_interval_secs > 0 ? options.stats_interval_secs : 1e9));
  auto next_report = Clock::now() + interval;
  auto last = stats.snapshot();
  auto last_time = Clock::now();
  while (run.running.load() > 0) {
    std::this_thread::sleep_for(kMaxNap);
    const auto now = Clock::now();
    if (progress && options.stats_interval_secs > 0 && now >= next_report) {
      auto snap = stats.snapshot();
      *progress << progress_line(snap, last, std::chrono::duration<double>(now - started).count(),
                                 std::chrono::duration<double>(now - last_time).count())
                << std::endl;
      last = std::move(snap);
      last_time = now;
      // Advances from the planned time, not from now, so delays from the naps do not add up: with
      // 5 s intervals, a report at 5.02 s is still followed by one due at 10 s.
      next_report += interval;
    }
  }
  for (auto& s : senders) s.join();

  RunResult result;
  result.sent = run.sent.load();
  result.source_error = run.source_error;
  return result;
}

}  // namespace zov::tools
