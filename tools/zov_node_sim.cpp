// zov-node-sim: loads a Geyser plugin library the way a node does and feeds it
// events from several threads: a synthetic workload or a replayed JSON-lines
// file. Prints progress to stderr and a summary to stdout.
//
// Exit status: 0 when every event was accepted, 1 when the run could not
// start (bad options, library, configuration or files), 2 when the plugin
// returned errors or a replayed line was bad.

#include <csignal>
#include <ctime>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tools/event_dump.hpp"
#include "tools/event_source.hpp"
#include "tools/plugin_library.hpp"
#include "tools/sim_runner.hpp"
#include "tools/sim_stats.hpp"
#include "tools/synthetic_workload.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
std::atomic<int64_t> g_first_stop_ns{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

// The first stop signal asks for a clean stop. The same signal often arrives
// twice at once (sent to the process and to its process group, as `timeout`
// and some supervisors do); only a second one a moment later means "stop now"
// and ends the process with the signal's default action.
extern "C" void on_stop_signal(int signo) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  int64_t first = 0;
  if (g_first_stop_ns.compare_exchange_strong(first, now)) {
    g_stop.store(true);
    return;
  }
  if (now - first > 500'000'000) {
    signal(signo, SIG_DFL);
    raise(signo);
  }
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void fail_line(const std::string& text) { std::cerr << "zov-node-sim: " << text << std::endl; }

struct Options {
  std::string plugin;
  std::string config;
  std::string workload = "synthetic";
  std::string replay;
  uint64_t seed = 1;
  uint32_t transactions_per_mille = zov::tools::SyntheticWorkload::kDefaultTransactionsPerMille;
  double rate = 0;
  std::size_t threads = 4;
  std::optional<double> duration;
  std::optional<uint64_t> count;
  double stats_interval = 5;
  uint64_t startup_accounts = 0;
  std::string dump;
};

}  // namespace

int main(int argc, char** argv) {
  // A stop signal ends the run cleanly from the start, even one that arrives
  // while the workload is built or the plugin loads: the run then sends nothing.
  install_stop_handlers();
  Options o;
  CLI::App app{"Loads a Geyser plugin library as a node does and feeds it node events from several threads."};
  auto* plugin_opt = app.add_option("--plugin", o.plugin, "plugin library to load");
#ifdef ZOV_DEFAULT_PLUGIN_PATH
  o.plugin = ZOV_DEFAULT_PLUGIN_PATH;
  plugin_opt->capture_default_str();
#else
  plugin_opt->required();
#endif
  app.add_option("--config", o.config, "configuration file passed to on_load")->required();
  auto* workload_opt = app.add_option("--workload", o.workload, "where events come from")
                           ->check(CLI::IsMember({"synthetic", "replay"}))
                           ->capture_default_str();
  auto* replay_opt = app.add_option("--replay", o.replay, "JSON-lines file of events to replay (implies replay)");
  app.add_option("--seed", o.seed, "seed of the synthetic workload and start-up accounts")->capture_default_str();
  app.add_option("--transactions-per-mille", o.transactions_per_mille,
                 "transactions among the synthetic workload's ordinary events (48: the mainnet-peak mix)")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  app.add_option("--rate", o.rate, "events per second over all threads; 0: as fast as possible")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--threads", o.threads, "sender threads calling the plugin at once")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1024}))
      ->capture_default_str();
  app.add_option("--duration", o.duration, "stop after SECS seconds")->check(CLI::NonNegativeNumber);
  app.add_option("--count", o.count, "stop after N events (start-up accounts not included)");
  app.add_option("--stats-interval", o.stats_interval, "seconds between progress lines on stderr; 0: none")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--startup-accounts", o.startup_accounts,
                 "accounts sent with is_startup before the run, then notify_end_of_startup")
      ->capture_default_str();
  app.add_option("--dump", o.dump, "write the events sent as JSON lines to FILE, for replay");
  CLI11_PARSE(app, argc, argv);

  if (replay_opt->count() > 0 && workload_opt->count() == 0) o.workload = "replay";
  if (o.workload == "replay" && o.replay.empty()) {
    fail_line("--workload replay needs --replay FILE");
    return 1;
  }
  if (o.workload == "synthetic" && !o.replay.empty()) {
    fail_line("--replay is only read by --workload replay");
    return 1;
  }

  // Inputs and outputs first, so that a bad path does not cost a plugin load.
  zov::tools::SyntheticWorkload workload(o.seed, o.transactions_per_mille);
  std::unique_ptr<zov::tools::EventSource> source;
  if (o.workload == "replay") {
    auto replay = zov::tools::ReplaySource::open(o.replay);
    if (!replay) {
      fail_line(replay.error());
      return 1;
    }
    source = std::move(*replay);
  } else {
    source = std::make_unique<zov::tools::SyntheticSource>(workload);
  }
  std::unique_ptr<zov::tools::EventDump> dump;
  if (!o.dump.empty()) {
    // Creating the dump empties its file: over the replay file, nothing would be replayed.
    std::error_code ec;
    if (o.workload == "replay" && std::filesystem::equivalent(o.replay, o.dump, ec)) {
      fail_line("--dump names the replay file");
      return 1;
    }
    auto created = zov::tools::EventDump::create(o.dump);
    if (!created) {
      fail_line(created.error());
      return 1;
    }
    dump = std::move(*created);
  }

  auto library = zov::tools::PluginLibrary::open(o.plugin);
  if (!library) {
    fail_line(fmt::format("cannot load the plugin: {}", library.error()));
    return 1;
  }
  if (auto loaded = library->load(o.config); !loaded) {
    fail_line(fmt::format("on_load failed: {}", loaded.error().to_string()));
    return 1;  // the library's destructor still unloads, deletes and closes
  }

  const auto started = Clock::now();
  zov::tools::RunOptions run;
  run.threads = o.threads;
  run.stats_interval_secs = o.stats_interval;
  if (o.duration) run.deadline = zov::tools::time_after(started, *o.duration);
  zov::tools::SimStats stats(o.threads);
  std::optional<std::string> source_error;
  auto& plugin = library->plugin();

  if (o.startup_accounts > 0) {
    zov::tools::StartupSource startup(workload, o.startup_accounts);
    zov::tools::RunOptions startup_run = run;  // as fast as possible, every start-up account
    startup_run.rate = 0;
    zov::tools::run_events(plugin, startup, startup_run, stats, g_stop, dump.get(), &std::cerr, started);
  }
  bool failed = false;
  if (auto r = plugin.notify_end_of_startup(); !r) {
    fail_line("notify_end_of_startup: " + r.error().to_string());
    failed = true;
  }

  run.rate = o.rate;
  run.count = o.count;
  source_error = zov::tools::run_events(plugin, *source, run, stats, g_stop, dump.get(), &std::cerr, started)
                     .source_error;
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  const auto final_stats = stats.snapshot();
  std::cout << zov::tools::summary_text(final_stats, elapsed);
  if (g_stop.load()) std::cout << "stopped by a signal\n";
  if (final_stats.total_errors() > 0) failed = true;
  if (source_error) {
    fail_line(*source_error);
    failed = true;
  }
  if (dump) {
    auto written = dump->finish();
    if (written) {
      std::cout << fmt::format("dump: {} events written to {}\n", *written, o.dump);
    } else {
      fail_line(written.error());
      failed = true;
    }
  }
  std::cout.flush();
  return failed ? 2 : 0;
}
