/*
 * Runs the plugin under a synthetic load and reports what the run cost. run_node_role loads the
 * plugin, answers probes until it is told to start, and lets run_events pull events from a
 * SampledSource and pass them to the plugin through a timing wrapper. Counters that only grow are
 * read just before and just after the run, and their differences go into the report. Meanwhile
 * RssSampler records memory on its own thread. Standard output belongs to the line protocol with
 * the driver, so other text must not be written there.
 */
#include "e2e_load_node.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_load_call_timer.hpp"
#include "e2e_load_keys.hpp"
#include "e2e_load_latency.hpp"
#include "runtime/thread_cpus.hpp"
#include "tools/event_source.hpp"
#include "tools/plugin_library.hpp"
#include "tools/sim_runner.hpp"
#include "tools/sim_stats.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Events 0, 1, 2, ... of the workload; stamps the sampled ones as they are
// handed to a sender thread, which calls the plugin right after.
class SampledSource final : public zov::tools::EventSource {
 public:
  // Keeps a reference to the workload, which must outlive the source.
  SampledSource(const zov::tools::SyntheticWorkload& workload, uint64_t every, std::size_t expected_samples)
      : workload_(workload), every_(every) {
    samples_.reserve(expected_samples);
  }

  // Called from several sender threads at once. It always hands out an event, so the source never
  // ends a run; the deadline does.
  Pull next(zov::tools::NodeEvent& event, std::string&) override {
    // The counter only has to give each caller a different index, and no other data is published
    // through it, so relaxed order is enough.
    event = workload_.event(next_.fetch_add(1, std::memory_order_relaxed));
    if (auto key = event_key(event); key && is_sampled(*key, every_)) {
      // Read after the key is computed, so hashing is not counted as latency, and before the lock,
      // so a wait for the mutex is.
      const int64_t now = monotonic_ns();
      std::lock_guard lock(mutex_);
      samples_.push_back({*key, now});
    }
    return Pull::Event;
  }

  // Moves the samples out, so it is meant to be called once, after the run.
  std::vector<TimedKey> take_samples() {
    std::lock_guard lock(mutex_);
    return std::move(samples_);
  }

 private:
  const zov::tools::SyntheticWorkload& workload_;
  const uint64_t every_;
  std::atomic<uint64_t> next_{0};
  std::mutex mutex_;  // guards samples_
  std::vector<TimedKey> samples_;
};

struct ContextSwitches {
  long voluntary = 0, involuntary = 0;
};

// Totals since the process started; a caller subtracts two readings to get those of a run.
ContextSwitches process_context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_nvcsw, usage.ru_nivcsw};
}

// The switches of the plugin's own threads (named "zov-geyser-..."), from
// /proc/self/task/*/status; they live from on_load to on_unload.
ContextSwitches plugin_context_switches() {
  ContextSwitches total;
  // With an error code, a task directory that cannot be opened gives an empty loop and zero totals
  // instead of an exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    // A thread that ended after it was listed leaves comm empty and is skipped here too.
    if (!comm.starts_with("zov-geyser")) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // 24 and 27 are the lengths of the two labels, colon included; std::stol skips the blanks
      // before the number. The labels are matched from the start of the line, so the first test
      // does not also take the "nonvoluntary" line.
      if (line.starts_with("voluntary_ctxt_switches:")) total.voluntary += std::stol(line.substr(24));
      if (line.starts_with("nonvoluntary_ctxt_switches:")) total.involuntary += std::stol(line.substr(27));
    }
  }
  return total;
}

// CPU seconds of the plugin's own threads, from /proc/self/task/*/stat
// (utime and stime, in clock ticks): the plugin's cost without the
// simulator's, whose pacing and event building vary from run to run.
double plugin_cpu_secs() {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // "tid (comm) state ..."; comm may hold spaces, so fields count from its ")".
    const auto open = stat.find('(');
    // The last ")" is the right one, because comm may itself contain parentheses.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (!stat.substr(open + 1, close - open - 1).starts_with("zov-geyser")) continue;
    // Skips the ")" and the blank after it, so the first field read is the state, which is field 3
    // of the line.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    // With 100 ticks a second, a utime of 150 and a stime of 50 add 2 seconds.
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

// statm counts in pages, total size first and resident second. With pages of 4096 bytes, 1000
// resident pages give 4000 KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the resident set on a thread of its own until destroyed.
class RssSampler {
 public:
  // `start` is the zero of the recorded times, so the series lines up with the run that begins at
  // the same moment.
  RssSampler(double interval_secs, Clock::time_point start) : start_(start) {
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_secs));
    thread_ = std::thread([this, interval] {
      std::unique_lock lock(mutex_);
      // Samples before it waits, so even a run shorter than one interval has a sample. The
      // predicate ends the wait as soon as stop() sets the flag, not at the end of the interval.
      do {
        samples_.push_back({std::chrono::duration<double>(Clock::now() - start_).count(), resident_kib()});
      } while (!wake_.wait_for(lock, interval, [this] { return stopped_; }));
    });
  }
  ~RssSampler() { (void)stop(); }
  // Ends the sampling and returns the series as [seconds, KiB] pairs. The destructor calls it
  // again; the thread is then no longer joinable and only the array is rebuilt.
  nlohmann::json stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The thread has been joined, so samples_ can be read without the lock.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [t, kib] : samples_) out.push_back({t, kib});
    return out;
  }

 private:
  const Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
  std::vector<std::pair<double, long>> samples_;
  std::thread thread_;
};

// Waits for `word` on standard input; false on end of input or another word.
bool wait_for_line(const std::string& word) {
  std::string line;
  return static_cast<bool>(std::getline(std::cin, line)) && line == word;
}

// Answers probes until "start"; false on end of input or an unknown line.
bool wait_for_start(geyser::GeyserPlugin& plugin) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "start") return true;
    if (line != "probe") return false;
    (void)plugin.update_slot_status(kProbeSlot, std::nullopt, geyser::SlotStatus{geyser::SlotStatus::Kind::Processed, ""});
  }
  return false;
}

}  // namespace

// Sums user and system time; 2 s and 500'000 us count as 2.5.
double process_cpu_secs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

int run_node_role(const NodeRoleOptions& o) {
  // Every thread of the node starts from this one.
  auto confined = zov::runtime::ConfinedThreads::enter_list(o.cpus);
  // Each failure up to "ready" is reported as a "failed" line on standard output, where the driver
  // waits for its answer, and std::endl flushes it at once.
  if (!confined) {
    std::cout << "failed --cpus " << o.cpus << ": " << confined.error() << std::endl;
    return 1;
  }
  auto library = zov::tools::PluginLibrary::open(o.plugin);
  if (!library) {
    std::cout << "failed cannot load the plugin: " << library.error() << std::endl;
    return 1;
  }
  if (auto loaded = library->load(o.config); !loaded) {
    std::cout << "failed on_load: " << loaded.error().to_string() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  // Without a "start" there is no run: the process leaves with status 0 and writes no "done" line.
  if (!wait_for_start(library->plugin())) return 0;

  zov::tools::SyntheticWorkload workload(o.seed, o.transactions_per_mille);
  // Room for a fast node's samples, so that the vector never grows mid-run.
  const auto expected = static_cast<std::size_t>(o.duration_secs * 600'000 / static_cast<double>(o.sample_every));
  SampledSource source(workload, o.sample_every, expected);
  zov::tools::SimStats stats(o.threads);
  zov::tools::RunOptions run;
  run.threads = o.threads;
  run.rate = o.rate;
  run.stats_interval_secs = 0;
  std::atomic<bool> stop{false};

  CallTimes call_times;
  TimedPlugin timed(library->plugin(), call_times);

  // These first readings come after on_load, so the cost of loading the plugin stays out of the
  // differences.
  const double cpu_before = process_cpu_secs();
  const ContextSwitches switches_before = process_context_switches();
  const ContextSwitches plugin_switches_before = plugin_context_switches();
  const double plugin_cpu_before = plugin_cpu_secs();
  const auto started = Clock::now();
  RssSampler rss(o.rss_interval_secs, started);
  run.deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration_secs));
  const auto result = zov::tools::run_events(timed, source, run, stats, stop, nullptr, nullptr, started);
  // Taken first after the run, so that reading /proc and stopping the sampler do not lengthen it.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu_run = process_cpu_secs() - cpu_before;
  const ContextSwitches switches_after = process_context_switches();
  const ContextSwitches plugin_switches_after = plugin_context_switches();
  const double plugin_cpu_run = plugin_cpu_secs() - plugin_cpu_before;
  const nlohmann::json rss_series = rss.stop();

  auto samples = source.take_samples();
  std::string samples_error;
  // A failed write does not end the role: the text goes into the report as samples_error, which is
  // empty on success.
  if (auto written = write_samples(o.samples_out, samples); !written) samples_error = written.error();
  const auto snapshot = stats.snapshot();
  nlohmann::json done = {{"sent", result.sent},
                         {"elapsed_s", elapsed},
                         {"errors", snapshot.total_errors()},
                         {"first_error", snapshot.first_error},
                         {"cpu_run_s", cpu_run},
                         {"plugin_cpu_run_s", plugin_cpu_run},
                         {"samples", samples.size()},
                         {"samples_error", samples_error},
                         {"call_ns", call_times.summary()},
                         {"context_switches",
                          {{"voluntary", switches_after.voluntary - switches_before.voluntary},
                           {"involuntary", switches_after.involuntary - switches_before.involuntary}}},
                         {"plugin_context_switches",
                          {{"voluntary", plugin_switches_after.voluntary - plugin_switches_before.voluntary},
                           {"involuntary", plugin_switches_after.involuntary - plugin_switches_before.involuntary}}},
                         {"rss_kib", rss_series}};
  std::cout << "done " << done.dump() << std::endl;
  // The result is ignored because end of input, or another line, leads to the same shutdown.
  wait_for_line("stop");
  // Must come before the return, since the plugin is unloaded when `library` goes out of scope.
  std::cerr << kUnloadMarker << std::endl;
  return 0;  // the library's destructor unloads the plugin
}

}  // namespace zov::bench
