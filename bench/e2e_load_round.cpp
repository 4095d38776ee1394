/*
 * Runs one round of the load test: a node process with the plugin on one side, the subscribers in
 * this process on the other. run_round() leads the node through text lines ("ready", "probe",
 * "start", "done", "stop") and depends on their order: subscriptions must be in place before the
 * start, and the node must have exited before its log and samples are read. What subscribers
 * should have received is worked out here by generating the same workload again from its seed. The
 * received counts, the node's own figures and the joined latency samples then make up the
 * RoundReport.
 */
#include "e2e_load_round.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "e2e_load_latency.hpp"
#include "e2e_load_node.hpp"
#include "e2e_load_node_process.hpp"
#include "e2e_load_subscriber.hpp"
#include "client/subscriber.hpp"
#include "tools/node_event.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace common = zov_geyser_common;


// Binding to port 0 lets the system choose a free port, which is read back from the socket. The
// socket closes on return, leaving the port for the plugin to bind.
uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

std::expected<std::filesystem::path, std::string> write_config(const RoundOptions& o, uint16_t port) {
  const auto path = o.work_dir / "config.json";
  // count_drops() later searches the log for the reasons that these log levels let through.
  nlohmann::json config = {
      {"libpath", o.plugin},
      {"quic_plugin",
       {{"address", fmt::format("127.0.0.1:{}", port)},
        // The server loop's debug records say why a subscription ended; there are few of them.
        {"log_level", "info,zov_geyser_server::quinn_server_loop=debug"},
        {"dictionary_compression_config", {{"update_interval_secs", o.training_interval_secs}}}}}};
  // Zero, like an empty CPU list below, leaves the key out of the config instead of writing a
  // limit of 0.
  if (o.max_backlog_bytes > 0) config["quic_plugin"]["max_backlog_bytes"] = o.max_backlog_bytes;
  if (!o.plugin_cpus.empty()) config["quic_plugin"]["cpu_affinity"] = o.plugin_cpus;
  // The temporary stream is destroyed at the end of the statement, so the file is closed before
  // the node is started with it.
  std::ofstream(path) << config.dump(2) << "\n";
  if (!std::filesystem::exists(path)) return std::unexpected("cannot write " + path.string());
  return path;
}

// The entries of selected follow the order of the filter lists given to count_published(): index 0
// belongs to the first list, and so on.
struct PublishedCount {
  uint64_t published = 0;          // events the plugin publishes a message for
  std::vector<uint64_t> selected;  // of those, the ones each filter list selects
};

// Events 0 .. sent-1 of the workload, counted on several threads.
PublishedCount count_published(const zov::tools::SyntheticWorkload& workload, uint64_t sent,
                               const std::vector<std::vector<common::Filter>>& filter_lists) {
  // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of 1.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Each worker writes only to its own element, so no lock is needed. The vector has its final
  // size before the threads start and must not grow while they hold references to it.
  std::vector<PublishedCount> counts(threads, PublishedCount{0, std::vector<uint64_t>(filter_lists.size(), 0)});
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // The workers take turns over the numbers: with 4 threads, worker 1 counts events 1, 5, 9
      // and so on. Together they visit each number below sent exactly once. They share one
      // workload, so event() has to allow concurrent calls.
      for (uint64_t n = t; n < sent; n += threads) {
        // An event without a message is one the plugin does not publish, so it counts neither as
        // published nor as selected.
        auto message = zov::tools::published_message(workload.event(n));
        if (!message) continue;
        ++counts[t].published;
        for (std::size_t l = 0; l < filter_lists.size(); ++l) {
          const auto& filters = filter_lists[l];
          // An event counts once per list, even when several filters of that list allow it.
          if (std::any_of(filters.begin(), filters.end(), [&](const common::Filter& f) { return f.allows(*message); }))
            ++counts[t].selected[l];
        }
      }
    });
  // The partial counts may be read only after every worker has ended.
  for (auto& w : workers) w.join();
  PublishedCount total{0, std::vector<uint64_t>(filter_lists.size(), 0)};
  for (const auto& c : counts) {
    total.published += c.published;
    for (std::size_t l = 0; l < filter_lists.size(); ++l) total.selected[l] += c.selected[l];
  }
  return total;
}

std::vector<common::Filter> block_meta_filters() { return {common::Filter{common::filter_kind::BlockMeta{}}}; }
std::vector<common::Filter> slot_filters() { return {common::Filter{common::filter_kind::Slot{}}}; }

// A subscriber nobody reads: after `queue_limit` events its stream readers
// stop, and flow control holds the server back.
std::expected<std::unique_ptr<zov::client::Subscriber>, std::string> connect_unread(
    const asio::ip::udp::endpoint& server, std::vector<common::Filter> filters, std::size_t queue_limit) {
  zov::client::SubscriberOptions options;
  options.server = server;
  options.connect_timeout = 5s;
  options.queue_limit = queue_limit;
  options.worker_threads = 1;
  auto s = zov::client::Subscriber::connect(options);
  if (!s) return std::unexpected(s.error());
  if (auto sent = (*s)->send_filters(std::move(filters)); !sent) return std::unexpected(sent.error());
  // The pointer inside the expected has to be moved out, as a unique_ptr cannot be copied.
  return std::move(*s);
}

// Bytes that are no valid frame on the filter stream: a length far over any
// frame's bound, then noise.
std::vector<uint8_t> malformed_bytes(uint64_t n) {
  // Read as a little-endian number, these four bytes are 0x7fffffff, or 2147483647.
  std::vector<uint8_t> bytes = {0xff, 0xff, 0xff, 0x7f};
  // The shifts below would turn a zero state into zeros for good; n + 1 keeps the state nonzero
  // for n = 0. The same n gives the same 64 bytes each time, 4 of length and 60 of noise.
  uint64_t x = 0x9e3779b97f4a7c15ULL * (n + 1);
  for (int i = 0; i < 60; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes.push_back(static_cast<uint8_t>(x));
  }
  return bytes;
}

// Connections that misbehave or come and go while the workload runs (see
// the header); counts what it did. Runs on a thread of its own until stopped.
class Churner {
 public:
  // Starts no thread when neither kind of traffic is wanted; stop() then returns zero counts. The
  // server address and options are copied, so the thread does not depend on the caller's objects.
  Churner(const asio::ip::udp::endpoint& server, const RoundOptions& o) : server_(server), o_(o) {
    if (o.malformed_count > 0 || o.churn) thread_ = std::thread([this] { run(); });
  }
  // Joins the thread when run_round() returns early. Destroying a std::thread that is still
  // joinable would end the program.
  ~Churner() { (void)stop(); }
  // May be called twice, as happens when the destructor follows an explicit call: the second time
  // there is nothing left to join. The counters are plain integers, so they are read only after
  // the join.
  nlohmann::json stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return {{"malformed_sent", malformed_sent_}, {"churn_connections", churned_},
            {"churn_events", churn_events_}, {"connect_failures", connect_failures_}, {"cycles", cycles_}};
  }

 private:
  // Sleeps in slices of 20 ms so that stop() does not have to wait for a long churn interval to
  // pass.
  void pause(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (!stop_.load() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  void run() {
    uint64_t n = 0;
    while (!stop_.load()) {
      ++cycles_;
      for (std::size_t i = 0; i < o_.malformed_count && !stop_.load(); ++i) {
        // The connection first sends a valid slot filter, so the malformed bytes arrive on a
        // subscription that was set up normally.
        auto s = connect_unread(server_, slot_filters(), 64);
        if (!s) {
          ++connect_failures_;
          continue;
        }
        // The number advances even when sending fails, so no two attempts repeat a payload; the
        // counter grows only when send_raw() reports success.
        if ((*s)->send_raw(malformed_bytes(n++))) ++malformed_sent_;
        // Leaves the bytes some time to reach the server before the connection closes.
        pause(100ms);
        (*s)->close();
      }
      if (o_.churn && !stop_.load()) {
        auto s = connect_unread(server_, every_event_filters(), 1 << 16);
        if (s) {
          ++churned_;
          // This connection is read for a full second and does not look at stop_, so stop() may
          // have to wait about that long. An error other than Closed does not end the loop; it
          // just tries again.
          const auto until = Clock::now() + 1s;
          while (Clock::now() < until)
            if (auto e = (*s)->next(100ms); e) ++churn_events_;
            else if (e.error().kind == zov::client::SubscriberError::Kind::Closed) break;
          (*s)->close();
        } else {
          ++connect_failures_;
        }
      }
      // The interval is given in seconds and cut to whole milliseconds: 0.25 becomes 250 ms.
      pause(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(o_.churn_interval_secs)));
    }
  }

  const asio::ip::udp::endpoint server_;
  const RoundOptions o_;
  std::atomic<bool> stop_{false};
  uint64_t malformed_sent_ = 0, churned_ = 0, churn_events_ = 0, connect_failures_ = 0, cycles_ = 0;  // run() only, until joined
  std::thread thread_;
};

// Has the node publish probe statuses until every subscriber received one:
// their filters are then in place and their dispatchers reading.
std::expected<void, std::string> probe_subscriptions(NodeProcess& node,
                                                     const std::vector<std::unique_ptr<LoadSubscriber>>& subscribers) {
  // Sends a new probe in each pass, about every 100 ms, because a subscriber whose filters were
  // not yet in place misses the earlier ones. The deadline is tested after the check for success,
  // so a probe seen in the last pass still counts. With no subscribers it returns after one probe.
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    if (auto sent = node.send_line("probe"); !sent) return std::unexpected(sent.error());
    std::this_thread::sleep_for(100ms);
    if (std::all_of(subscribers.begin(), subscribers.end(), [](const auto& s) { return s->saw_probe(); }))
      return {};
    if (Clock::now() >= deadline) return std::unexpected(std::string("the subscriptions did not start in 30 s"));
  }
}

// Counts the server's reasons for ending subscriptions in the node's log,
// up to the unload marker.
void count_drops(const std::filesystem::path& log, NodeReport& node) {
  // A log that cannot be opened yields no lines and leaves both counts as they were.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Subscriptions that end because the plugin is unloaded are not drops, so everything after the
    // marker is ignored.
    if (line == kUnloadMarker) break;
    if (line.find("MAX_NB_OF_MESSAGES reached") != std::string::npos) ++node.dropped_backlog;
    if (line.find("] data channel closed") != std::string::npos) ++node.dropped_lagged;
  }
}

// Splits "done {...}" into its prefix and the JSON after it. A line without the prefix is handed
// back in the error, so whatever the node said instead reaches the user.
std::expected<nlohmann::json, std::string> parse_done(const std::string& line) {
  constexpr std::string_view prefix = "done ";
  if (!line.starts_with(prefix)) return std::unexpected("the node said: " + line);
  // The last argument turns exceptions off, so bad input comes back as a discarded value that the
  // next line tests.
  auto j = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
  if (j.is_discarded()) return std::unexpected("unreadable report from the node: " + line);
  return j;
}

}  // namespace

std::expected<RoundReport, std::string> run_round(const RoundOptions& o) {
  const uint16_t port = free_udp_port();
  auto config = write_config(o, port);
  if (!config) return std::unexpected(config.error());
  const auto samples_file = o.work_dir / "node_samples.bin";

  // The seed and the transaction share passed here must be the ones used for the workload below,
  // or the expected counts would describe other events than the node sent.
  std::vector<std::string> args{"bench_e2e_load", "node", "--plugin", o.plugin, "--config", config->string(),
                                "--threads", std::to_string(o.node_threads), "--seed", std::to_string(o.seed),
                                "--duration", fmt::format("{}", o.duration_secs), "--rate",
                                fmt::format("{}", o.rate), "--sample-every", std::to_string(o.sample_every),
                                "--samples-out", samples_file.string(), "--transactions-per-mille",
                                std::to_string(o.transactions_per_mille), "--rss-interval",
                                fmt::format("{}", o.rss_interval_secs)};
  if (!o.node_cpus.empty()) {
    args.push_back("--cpus");
    args.push_back(o.node_cpus);
  }
  auto node = NodeProcess::spawn(args, o.log_file, o.node_preload);
  if (!node) return std::unexpected(node.error());
  // The node reports "ready" before anything connects; another line in its place is taken as the
  // reason it failed to start.
  auto ready = node->read_line(30s);
  if (!ready) return std::unexpected(ready.error() + " (log: " + o.log_file.string() + ")");
  if (*ready != "ready") return std::unexpected("the node did not start: " + *ready);

  const auto filters = every_event_filters();
  const asio::ip::udp::endpoint server(asio::ip::address_v4::loopback(), port);
  std::vector<std::unique_ptr<LoadSubscriber>> subscribers;
  for (std::size_t i = 0; i < o.subscriber_count; ++i) {
    auto s = LoadSubscriber::connect(server, filters, o.sample_every);
    if (!s) return std::unexpected(fmt::format("subscriber {}: {}", i + 1, s.error()));
    subscribers.push_back(std::move(*s));
  }
  std::vector<std::unique_ptr<LoadSubscriber>> sparse;
  for (std::size_t i = 0; i < o.sparse_count; ++i) {
    auto s = LoadSubscriber::connect(server, block_meta_filters(), o.sample_every);
    if (!s) return std::unexpected(fmt::format("sparse subscriber {}: {}", i + 1, s.error()));
    sparse.push_back(std::move(*s));
  }
  std::vector<std::unique_ptr<zov::client::Subscriber>> unread;  // stalled, then idle
  // One index runs over both kinds, stalled first: with 2 stalled and 3 idle, 0 and 1 are stalled
  // and 2 to 4 idle. Stalled ones ask for every event with a queue of 16, so they fill up quickly;
  // idle ones ask only for slots and have room for 65536.
  for (std::size_t i = 0; i < o.stalled_count + o.idle_count; ++i) {
    const bool stalled = i < o.stalled_count;
    auto s = connect_unread(server, stalled ? every_event_filters() : slot_filters(), stalled ? 16 : 1 << 16);
    if (!s) return std::unexpected(fmt::format("{} connection {}: {}", stalled ? "stalled" : "idle", i + 1, s.error()));
    unread.push_back(std::move(*s));
  }
  // Without this wait the workload could begin before a subscription is active, and the events it
  // missed would show up as a gap.
  if (auto probed = probe_subscriptions(*node, subscribers); !probed) return std::unexpected(probed.error());
  // Sparse subscribers see no probe; their filters went out before the probes' last round.
  if (!sparse.empty() || !unread.empty()) std::this_thread::sleep_for(1s);

  // Taken before "start" is sent, so no event of the workload can precede it. The subscribers'
  // active time is measured from here.
  const int64_t start_ns = monotonic_ns();
  const double driver_cpu_before = process_cpu_secs();
  if (auto sent = node->send_line("start"); !sent) return std::unexpected(sent.error());
  // Created after the start so that its connections fall into the measured run. If a step below
  // fails, its destructor ends the thread.
  Churner churner(server, o);
  // The node gets two minutes beyond the workload to report: a 60 s round waits up to 180 s.
  auto done_line = node->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(o.duration_secs + 120)));
  if (!done_line) return std::unexpected(done_line.error());
  auto done = parse_done(*done_line);
  if (!done) return std::unexpected(done.error());
  nlohmann::json churn = churner.stop();
  // The subscribers' side (this process) during the workload: on one machine it competes with the node.
  const double driver_cpu_run = process_cpu_secs() - driver_cpu_before;

  // The deadline is set once and passed to every drain() below, so the limit applies to all
  // subscribers together and not to each in turn.
  const auto drain_deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.drain_limit_secs));
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(o.drain_idle_secs));
  // All subscribers are drained before the first is finished, and the node is told to stop only
  // after that. Stopping it earlier would cut off events still on their way and count them as
  // lost.
  for (auto& s : subscribers) s->drain(idle, drain_deadline);
  for (auto& s : sparse) s->drain(idle, drain_deadline);
  std::vector<SubscriberResult> received;
  for (auto& s : subscribers) received.push_back(s->finish());
  subscribers.clear();
  std::vector<SubscriberResult> received_sparse;
  for (auto& s : sparse) received_sparse.push_back(s->finish());
  sparse.clear();
  for (auto& s : unread) s->close();
  unread.clear();

  (void)node->send_line("stop");
  // The node has to be gone before its log and samples are read below, so that neither is still
  // growing.
  auto exit = node->finish(30s);
  if (!exit) return std::unexpected(exit.error());

  RoundReport round;
  round.subscriber_count = o.subscriber_count;
  NodeReport& n = round.node;
  n.sent = done->value("sent", uint64_t{0});
  n.errors = done->value("errors", uint64_t{0});
  n.run_secs = done->value("elapsed_s", 0.0);
  n.cpu_run_secs = done->value("cpu_run_s", 0.0);
  // Counts calls made, refused ones included, and not messages published.
  n.events_per_sec = n.run_secs > 0 ? static_cast<double>(n.sent) / n.run_secs : 0;
  n.cpu_user_secs = exit->user_secs;
  n.cpu_system_secs = exit->system_secs;
  n.max_rss_kib = exit->max_rss_kib;
  n.exit = describe_status(exit->status);
  // A crash or a nonzero exit fails the whole round, even though the node had already sent its
  // report.
  if (n.exit != "exit 0") return std::unexpected(fmt::format("the node process ended with {} (log: {})", n.exit,
                                                             o.log_file.string()));
  if (const auto error = done->value("samples_error", std::string()); !error.empty()) return std::unexpected(error);
  count_drops(o.log_file, n);

  const zov::tools::SyntheticWorkload workload(o.seed, o.transactions_per_mille);
  // The order of the two lists fixes the meaning of selected below: 0 is the full feed, 1 is block
  // metadata.
  const PublishedCount count = count_published(workload, n.sent, {filters, block_meta_filters()});
  // A call the plugin refused published nothing.
  n.published = count.published - std::min(count.published, n.errors);
  // Takes the refused calls off the full feed: 1000 selected and 4 errors leave 996. The min()
  // stops the unsigned subtraction from wrapping when there are more errors than selected events.
  const uint64_t expected = count.selected[0] - std::min(count.selected[0], n.errors);
  // The error count does not say which kinds of event were refused, so it is not taken off here. A
  // refused block metadata event therefore appears in the sparse subscribers' gap.
  const uint64_t expected_sparse = count.selected[1];
  // Figures the node did not report become null, or an empty array for rss_kib. The core counts
  // divide CPU seconds by the run's length: 5 s over a 10 s run is 0.5 of a core.
  round.extra = {{"call_ns", done->value("call_ns", nlohmann::json())},
                 {"context_switches", done->value("context_switches", nlohmann::json())},
                 {"plugin_context_switches", done->value("plugin_context_switches", nlohmann::json())},
                 {"rss_kib", done->value("rss_kib", nlohmann::json::array())},
                 {"stalled", o.stalled_count},
                 {"idle", o.idle_count},
                 {"sparse", o.sparse_count},
                 {"malformed", o.malformed_count},
                 {"churn", churn},
                 {"max_backlog_bytes", o.max_backlog_bytes},
                 {"transactions_per_mille", o.transactions_per_mille},
                 {"rate", o.rate},
                 {"cpu_cores_run", n.run_secs > 0 ? n.cpu_run_secs / n.run_secs : 0.0},
                 {"plugin_cpu_cores_run", n.run_secs > 0 ? done->value("plugin_cpu_run_s", 0.0) / n.run_secs : 0.0},
                 {"subscribers_cpu_cores_run", n.run_secs > 0 ? driver_cpu_run / n.run_secs : 0.0}};

  auto node_samples = read_samples(samples_file);
  if (!node_samples) return std::unexpected(node_samples.error());
  const NodeSampleIndex index(std::move(*node_samples));
  std::vector<double> all_latencies;
  // Used for both kinds of subscriber, so the parameter expected hides the outer variable of the
  // same name on purpose of passing either count. Returns the latencies beside the report because
  // the round pools them.
  auto report_of = [&](SubscriberResult& r, uint64_t expected) {
    SubscriberReport s;
    s.events = r.events;
    s.wire_bytes = r.wire_bytes;
    s.expected = expected;
    // Both sides are made signed before the subtraction, so a subscriber with more events than
    // expected gets a negative gap instead of a wrapped one: 1000 expected and 1003 received give
    // -3.
    s.gap = static_cast<int64_t>(expected) - static_cast<int64_t>(r.events);
    // A subscriber whose last event is not after the start has no active time, and its rates below
    // stay 0. With a last event 10 s after the start, 5000000 events make 500000 per second.
    s.active_secs = r.last_event_ns > start_ns ? static_cast<double>(r.last_event_ns - start_ns) / 1e9 : 0;
    s.events_per_sec = s.active_secs > 0 ? static_cast<double>(r.events) / s.active_secs : 0;
    s.wire_bytes_per_sec = s.active_secs > 0 ? static_cast<double>(r.wire_bytes) / s.active_secs : 0;
    s.end = r.end;
    s.dictionary_updates = r.dictionary_updates;
    s.undecodable = r.undecodable;
    auto joined = index.join(r.samples);
    s.unmatched_samples = joined.unmatched;
    // Must come before the return, which moves the latencies out of joined.
    s.latency_ms = percentiles(joined.latency_ms);
    return std::pair{std::move(s), std::move(joined.latency_ms)};
  };
  for (auto& r : received) {
    auto [s, latencies] = report_of(r, expected);
    all_latencies.insert(all_latencies.end(), latencies.begin(), latencies.end());
    round.subscribers.push_back(std::move(s));
  }
  // Only the report is kept; the sparse subscribers' latencies stay out of the round's pooled
  // figure.
  for (auto& r : received_sparse) round.sparse.push_back(report_of(r, expected_sparse).first);
  // Percentiles of several subscribers cannot be averaged into a common one, so they are computed
  // afresh from all the samples. A subscriber with more matched samples weighs more.
  round.latency_ms = percentiles(all_latencies);
  return round;
}

}  // namespace zov::bench
