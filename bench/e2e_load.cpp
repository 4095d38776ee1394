// bench_e2e_load: the end-to-end load benchmark. For each round (1, 4 and 16
// subscribers by default) a node process loads the plugin and drives it with
// the synthetic workload at full speed while the subscribers, in this
// process, take every event over QUIC on loopback. Then the compression
// limit: compress_message alone on one core over the same workload's
// messages. Prints a Markdown table and writes NAME.json, NAME.md and
// NAME.png (NAME: e2e_load unless --name says otherwise) into the output
// folder, with the node processes' logs.
//
//   bench_e2e_load [--out DIR] [--subscribers 1,4,16] [--duration SECS] ...
//   bench_e2e_load node ...   (the node process; started by the driver)
//
// Exit status: 0 after a complete run, 1 when a round or the compression
// measurement could not be carried out.

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "common/dictionary.hpp"
#include "common/prepared_dictionaries.hpp"
#include "e2e_load_compression.hpp"
#include "e2e_load_node.hpp"
#include "e2e_load_report.hpp"
#include "e2e_load_round.hpp"
#include "runtime/thread_cpus.hpp"
#include "tools/synthetic_workload.hpp"

namespace {

namespace fs = std::filesystem;
namespace common = zov_geyser_common;

// Everything the driver's command line can set. `main` binds its options to these fields, so the
// initial values here are also the defaults shown by the help text.
struct DriverOptions {
  fs::path out = ZOV_BENCH_RESULTS_DIR;
  std::string name = "e2e_load";  // stem of the output files
  std::vector<std::size_t> subscribers{1, 4, 16};
  // When given, these replace `round.rate`, which then has no effect on the rounds.
  std::vector<double> rates;  // one round per rate and subscriber count; empty: the round's rate
  bool compression = true;
  // Built by a lambda called on the spot, so that only the plugin path is preset and the other
  // settings keep the defaults of `RoundOptions`.
  zov::bench::RoundOptions round = [] {  // the settings every round shares
    zov::bench::RoundOptions r;
    r.plugin = ZOV_PLUGIN_PATH;
    return r;
  }();
  double compression_seconds = 2;
  uint64_t compression_events = 20000;
  bool chart = true;
  std::string subscriber_cpus;  // empty: any
};

// Owns a fresh temporary folder and deletes it with its contents when it goes out of scope. If the
// folder could not be made, `path()` is empty, and the caller has to test for that.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the X's in place and so needs a writable buffer; `tmpl` holds the real
    // name only once the call has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "zov-e2e-load-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which would be fatal in
    // a destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the exit status 1, so that callers can report and leave in one statement.
int fail(const std::string& text) {
  std::cerr << "bench_e2e_load: " << text << std::endl;
  return 1;
}

int write_report(const DriverOptions& o, const zov::bench::BenchReport& report);

// Runs the rounds one after another, then the compression measurement, then writes the report. The
// options come by value because the node's CPU list may be filled in here. Any failure returns 1
// before `write_report`, so results of rounds already completed are not written in that case.
int run_driver(DriverOptions o) {
  // The subscribers' threads start from this one; the node, started from
  // them too, is given the CPUs this process had unless told others.
  if (o.round.node_cpus.empty() && !o.subscriber_cpus.empty())
    o.round.node_cpus = zov::runtime::cpu_list_text(zov::runtime::current_thread_cpus());
  // The CPU list above has to be read before this call, which may narrow the set it reports.
  // `confined` is kept to the end of the function, through every round and the compression
  // measurement.
  auto confined = zov::runtime::ConfinedThreads::enter_list(o.subscriber_cpus);
  if (!confined) return fail("--subscriber-cpus: " + confined.error());
  std::error_code ec;
  fs::create_directories(o.out, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", o.out.string(), ec.message()));
  // Holds the rounds' work folders, and with them the dictionary file read after the last round,
  // so it must live until that file is loaded. It is removed on every return path.
  TempDir temp;
  if (temp.path().empty()) return fail("cannot create a temporary folder");

  zov::bench::BenchReport report;
  // A reference, taken after the CPU list was settled, so the report records the list actually
  // used and not the one typed.
  const auto& shared = o.round;
  report.settings = {{"duration_s", shared.duration_secs},
                     {"threads", shared.node_threads},
                     {"seed", shared.seed},
                     {"rate", shared.rate},
                     {"sample_every", shared.sample_every},
                     {"training_interval_s", shared.training_interval_secs},
                     {"drain_idle_s", shared.drain_idle_secs},
                     {"drain_limit_s", shared.drain_limit_secs},
                     {"cores", std::thread::hardware_concurrency()},
                     {"stalled", shared.stalled_count},
                     {"idle", shared.idle_count},
                     {"sparse", shared.sparse_count},
                     {"malformed", shared.malformed_count},
                     {"churn", shared.churn},
                     {"max_backlog_bytes", shared.max_backlog_bytes},
                     {"transactions_per_mille", shared.transactions_per_mille},
                     {"node_cpus", shared.node_cpus},
                     {"plugin_cpus", shared.plugin_cpus},
                     {"node_preload", shared.node_preload},
                     {"subscriber_cpus", o.subscriber_cpus}};

  // The dictionary file of the latest round that left one; later rounds replace earlier ones.
  std::optional<fs::path> trained_file;
  // Without `--rates` the list holds the one shared rate, so a single loop serves both cases.
  // Rates 1000 and 5000 with subscribers 1 and 4 give four rounds: 1 and 4 at 1000, then 1 and 4
  // at 5000.
  const std::vector<double> rates = o.rates.empty() ? std::vector<double>{shared.rate} : o.rates;
  for (double rate : rates)
    for (std::size_t count : o.subscribers) {
      // A copy per round, so that rate, folders and subscriber count do not leak into the next
      // one.
      zov::bench::RoundOptions round = shared;
      round.rate = rate;
      // Names the work folder and the log: "4" for four subscribers, "4_at_5000" when rates are
      // listed, since the count alone would then repeat.
      const std::string tag = o.rates.empty() ? std::to_string(count) : fmt::format("{}_at_{:.0f}", count, rate);
      round.work_dir = temp.path() / ("round-" + tag);
      fs::create_directories(round.work_dir);
      // Logs go to the output folder, not the temporary one, so they are still there after a
      // failed round.
      round.log_file = o.out / fmt::format("{}_node_{}.log", o.name, tag);
      round.subscriber_count = count;
      std::cerr << fmt::format("round: {} subscriber(s), {} s, rate {}\n", count, round.duration_secs, rate);
      auto result = zov::bench::run_round(round);
      if (!result) return fail(fmt::format("round with {} subscriber(s): {}", count, result.error()));
      report.rounds.push_back(std::move(*result));
      // A round need not leave a dictionary file, so its existence is tested before it is
      // remembered.
      if (fs::exists(zov::bench::dictionary_file(round))) trained_file = zov::bench::dictionary_file(round);
    }
  if (!o.compression) return write_report(o, report);

  std::cerr << "compression limit\n";
  // The same seed and transaction share as in the rounds, so the compressed messages come from the
  // same workload the subscribers received.
  const zov::tools::SyntheticWorkload workload(shared.seed, shared.transactions_per_mille);
  const auto messages = zov::bench::published_messages(workload, o.compression_events);
  // The empty set comes first and gives the LZ4 baseline. The trained one follows only if a round
  // left a file and it loads; otherwise the baseline stands alone.
  std::vector<common::PreparedDictionaries> sets;
  sets.emplace_back(common::Dictionaries::create(0));
  if (trained_file)
    if (auto trained = common::Dictionaries::load_from_file(*trained_file)) sets.emplace_back(std::move(*trained));
  for (const auto& prepared : sets) {
    auto limit = zov::bench::measure_compression(messages, prepared, o.compression_seconds);
    if (!limit) return fail(limit.error());
    report.compression.push_back(std::move(*limit));
  }
  // A set without any dictionary is described just like the baseline, so its measurement would be
  // a duplicate row. The size test protects the baseline itself. The text must stay equal to what
  // `describe_dictionaries` returns.
  if (report.compression.size() > 1 && report.compression.back().dictionaries == "LZ4 only")
    report.compression.pop_back();  // the plugin's file held no usable dictionary
  return write_report(o, report);
}

// Returns 0 even when the chart fails: the chart is an extra, and its error goes to stderr while
// the table and the JSON are kept.
int write_report(const DriverOptions& o, const zov::bench::BenchReport& report) {
  // Rendered once, so the table on stdout and the one in the file are identical. The driver's
  // progress lines go to stderr and do not mix with it.
  const std::string table = zov::bench::markdown(report);
  std::cout << table << std::flush;
  // The temporary stream is closed at the end of the statement, so the file is flushed before the
  // next output is written.
  std::ofstream(o.out / (o.name + ".md")) << table;
  std::ofstream(o.out / (o.name + ".json")) << zov::bench::to_json(report).dump(2) << "\n";
  if (o.chart)
    if (auto chart = zov::bench::write_chart(report, o.out / (o.name + ".png")); !chart)
      std::cerr << "bench_e2e_load: no chart: " << chart.error() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, a write to a closed pipe returns an error instead of ending the
  // process. It is set before parsing and so holds for both roles.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"End-to-end load benchmark: the plugin in a node process at full speed, subscribers taking every event."};
  DriverOptions o;
  // `capture_default_str` copies the current value into the help text, so `o` must already hold
  // its defaults here. Options keep references to its fields, which are written during parsing.
  app.add_option("--out", o.out, "folder for NAME.json, .md, .png and the node logs")->capture_default_str();
  app.add_option("--name", o.name, "stem of the output files")->capture_default_str();
  // The delimiter allows "1,4,16" as a single argument. 0 is accepted too and gives a round with
  // no such subscriber.
  app.add_option("--subscribers", o.subscribers, "subscriber counts, one round each")
      ->delimiter(',')
      ->check(CLI::Range(std::size_t{0}, std::size_t{256}))
      ->capture_default_str();
  app.add_option("--duration", o.round.duration_secs, "seconds of workload per round")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--threads", o.round.node_threads, "node threads calling the plugin")
      ->check(CLI::Range(std::size_t{1}, std::size_t{64}))
      ->capture_default_str();
  app.add_option("--seed", o.round.seed, "seed of the synthetic workload")->capture_default_str();
  app.add_option("--rate", o.round.rate, "node events per second; 0: full speed")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // At least 1, since "1 in 0" has no meaning; 1 times every event.
  app.add_option("--sample-every", o.round.sample_every, "1 in N events is timed for latency")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 20))
      ->capture_default_str();
  app.add_option("--training-interval", o.round.training_interval_secs, "the plugin's update_interval_secs")
      ->check(CLI::Range(uint64_t{1}, uint64_t{3600}))
      ->capture_default_str();
  app.add_option("--drain-idle", o.round.drain_idle_secs, "after the workload, a subscriber stops when idle this long")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--drain-limit", o.round.drain_limit_secs, "after the workload, subscribers stop at the latest after SECS")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--compression-seconds", o.compression_seconds, "length of each compression measurement")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // `published_message` may yield nothing for an event, so fewer messages than events can result.
  // The lower bound keeps the list from being trivially short; `measure_compression` rejects an
  // empty one.
  app.add_option("--compression-events", o.compression_events, "workload events whose messages are compressed")
      ->check(CLI::Range(uint64_t{100}, uint64_t{10'000'000}))
      ->capture_default_str();
  app.add_option("--rates", o.rates, "node rates (events/s), one round per rate and subscriber count")
      ->delimiter(',')
      ->check(CLI::NonNegativeNumber);
  app.add_option("--stalled", o.round.stalled_count, "connections per round that subscribe to everything and never read")
      ->check(CLI::Range(std::size_t{0}, std::size_t{256}))
      ->capture_default_str();
  app.add_option("--idle", o.round.idle_count, "connections per round subscribed to slots only, never read")
      ->check(CLI::Range(std::size_t{0}, std::size_t{4000}))
      ->capture_default_str();
  app.add_option("--sparse", o.round.sparse_count, "subscribers per round taking block metadata only (about 1 %)")
      ->check(CLI::Range(std::size_t{0}, std::size_t{256}))
      ->capture_default_str();
  app.add_option("--malformed", o.round.malformed_count, "connections that send malformed filter frames, each churn cycle")
      ->check(CLI::Range(std::size_t{0}, std::size_t{64}))
      ->capture_default_str();
  app.add_flag("--churn", o.round.churn, "a full-feed subscriber comes and goes each churn cycle");
  app.add_option("--churn-interval", o.round.churn_interval_secs, "seconds between churn cycles")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-backlog-bytes", o.round.max_backlog_bytes, "the plugin's max_backlog_bytes; 0: its default")
      ->capture_default_str();
  // In thousandths: 48 means 4.8 % of the ordinary events, 1000 all of them.
  app.add_option("--transactions-per-mille", o.round.transactions_per_mille,
                 "transactions among the workload's ordinary events (48: the mainnet-peak mix)")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  app.add_option("--rss-interval", o.round.rss_interval_secs, "seconds between the node's RSS samples")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // The leading "!" makes the flag store false, so `compression` stays true unless the flag is
  // given.
  app.add_flag("!--no-compression", o.compression, "skip the compression limit");
  app.add_flag("!--no-chart", o.chart, "skip the PNG chart");
  app.add_option("--plugin", o.round.plugin, "plugin library")->capture_default_str();
  // Left empty while `--subscriber-cpus` is set, this is filled by `run_driver` with the CPUs the
  // process started with.
  app.add_option("--node-cpus", o.round.node_cpus, "CPUs of the node's threads that call the plugin (\"0-3\")");
  app.add_option("--plugin-cpus", o.round.plugin_cpus, "CPUs of the plugin's threads: its cpu_affinity");
  app.add_option("--subscriber-cpus", o.subscriber_cpus, "CPUs of the subscribers' process");
  app.add_option("--node-preload", o.round.node_preload,
                 "the node process's LD_PRELOAD in place of this one's (a malloc library, say)")
      ->check(CLI::ExistingFile);

  // Kept apart from the driver's options: the node process receives its settings only through the
  // subcommand's own arguments.
  zov::bench::NodeRoleOptions node;
  auto* node_cmd = app.add_subcommand("node", "the node process of a round (started by the driver)");
  // An empty group name hides the subcommand from the help text.
  node_cmd->group("");
  // `required` applies only when the subcommand is used, so a plain driver run is not asked for
  // these.
  node_cmd->add_option("--plugin", node.plugin)->required();
  node_cmd->add_option("--config", node.config)->required();
  node_cmd->add_option("--threads", node.threads);
  node_cmd->add_option("--seed", node.seed);
  node_cmd->add_option("--duration", node.duration_secs);
  node_cmd->add_option("--rate", node.rate);
  node_cmd->add_option("--sample-every", node.sample_every)->check(CLI::PositiveNumber);
  node_cmd->add_option("--samples-out", node.samples_out)->required();
  node_cmd->add_option("--transactions-per-mille", node.transactions_per_mille);
  node_cmd->add_option("--rss-interval", node.rss_interval_secs)->check(CLI::PositiveNumber);
  node_cmd->add_option("--cpus", node.cpus);
  // Returns from `main` after a parse error or `--help`, with the exit code CLI11 assigns, so
  // neither role starts on bad arguments.
  CLI11_PARSE(app, argc, argv);

  // One executable serves both roles; the subcommand alone decides which.
  if (node_cmd->parsed()) return zov::bench::run_node_role(node);
  return run_driver(o);
}
