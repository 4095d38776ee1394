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
#include "tools/node_event.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace common = zov_geyser_common;


uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

std::expected<std::filesystem::path, std::string> write_config(const RoundOptions& o, uint16_t port) {
  const auto path = o.work_dir / "config.json";
  nlohmann::json config = {
      {"libpath", o.plugin},
      {"quic_plugin",
       {{"address", fmt::format("127.0.0.1:{}", port)},
        // The server loop's debug records say why a subscription ended; there are few of them.
        {"log_level", "info,zov_geyser_server::quinn_server_loop=debug"},
        {"dictionary_compression_config", {{"update_interval_secs", o.training_interval_secs}}}}}};
  std::ofstream(path) << config.dump(2) << "\n";
  if (!std::filesystem::exists(path)) return std::unexpected("cannot write " + path.string());
  return path;
}

struct PublishedCount {
  uint64_t published = 0;  // events the plugin publishes a message for
  uint64_t selected = 0;   // of those, the ones the filters select
};

// Events 0 .. sent-1 of the workload, counted on several threads.
PublishedCount count_published(const zov::tools::SyntheticWorkload& workload, uint64_t sent,
                               const std::vector<common::Filter>& filters) {
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<PublishedCount> counts(threads);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (uint64_t n = t; n < sent; n += threads) {
        auto message = zov::tools::published_message(workload.event(n));
        if (!message) continue;
        ++counts[t].published;
        if (std::any_of(filters.begin(), filters.end(), [&](const common::Filter& f) { return f.allows(*message); }))
          ++counts[t].selected;
      }
    });
  for (auto& w : workers) w.join();
  PublishedCount total;
  for (const auto& c : counts) {
    total.published += c.published;
    total.selected += c.selected;
  }
  return total;
}

// Has the node publish probe statuses until every subscriber received one:
// their filters are then in place and their dispatchers reading.
std::expected<void, std::string> probe_subscriptions(NodeProcess& node,
                                                     const std::vector<std::unique_ptr<LoadSubscriber>>& subscribers) {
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
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == kUnloadMarker) break;
    if (line.find("MAX_NB_OF_MESSAGES reached") != std::string::npos) ++node.dropped_backlog;
    if (line.find("] data channel closed") != std::string::npos) ++node.dropped_lagged;
  }
}

std::expected<nlohmann::json, std::string> parse_done(const std::string& line) {
  constexpr std::string_view prefix = "done ";
  if (!line.starts_with(prefix)) return std::unexpected("the node said: " + line);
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

  auto node = NodeProcess::spawn({"bench_e2e_load", "node", "--plugin", o.plugin, "--config", config->string(),
                                  "--threads", std::to_string(o.node_threads), "--seed", std::to_string(o.seed),
                                  "--duration", fmt::format("{}", o.duration_secs), "--rate",
                                  fmt::format("{}", o.rate), "--sample-every", std::to_string(o.sample_every),
                                  "--samples-out", samples_file.string()},
                                 o.log_file);
  if (!node) return std::unexpected(node.error());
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
  if (auto probed = probe_subscriptions(*node, subscribers); !probed) return std::unexpected(probed.error());

  const int64_t start_ns = monotonic_ns();
  if (auto sent = node->send_line("start"); !sent) return std::unexpected(sent.error());
  auto done_line = node->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(o.duration_secs + 120)));
  if (!done_line) return std::unexpected(done_line.error());
  auto done = parse_done(*done_line);
  if (!done) return std::unexpected(done.error());

  const auto drain_deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.drain_limit_secs));
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(o.drain_idle_secs));
  for (auto& s : subscribers) s->drain(idle, drain_deadline);
  std::vector<SubscriberResult> received;
  for (auto& s : subscribers) received.push_back(s->finish());
  subscribers.clear();

  (void)node->send_line("stop");
  auto exit = node->finish(30s);
  if (!exit) return std::unexpected(exit.error());

  RoundReport round;
  round.subscriber_count = o.subscriber_count;
  NodeReport& n = round.node;
  n.sent = done->value("sent", uint64_t{0});
  n.errors = done->value("errors", uint64_t{0});
  n.run_secs = done->value("elapsed_s", 0.0);
  n.cpu_run_secs = done->value("cpu_run_s", 0.0);
  n.events_per_sec = n.run_secs > 0 ? static_cast<double>(n.sent) / n.run_secs : 0;
  n.cpu_user_secs = exit->user_secs;
  n.cpu_system_secs = exit->system_secs;
  n.max_rss_kib = exit->max_rss_kib;
  n.exit = describe_status(exit->status);
  if (n.exit != "exit 0") return std::unexpected(fmt::format("the node process ended with {} (log: {})", n.exit,
                                                             o.log_file.string()));
  if (const auto error = done->value("samples_error", std::string()); !error.empty()) return std::unexpected(error);
  count_drops(o.log_file, n);

  const zov::tools::SyntheticWorkload workload(o.seed);
  const PublishedCount count = count_published(workload, n.sent, filters);
  // A call the plugin refused published nothing.
  n.published = count.published - std::min(count.published, n.errors);
  const uint64_t expected = count.selected - std::min(count.selected, n.errors);

  auto node_samples = read_samples(samples_file);
  if (!node_samples) return std::unexpected(node_samples.error());
  const NodeSampleIndex index(std::move(*node_samples));
  std::vector<double> all_latencies;
  for (auto& r : received) {
    SubscriberReport s;
    s.events = r.events;
    s.wire_bytes = r.wire_bytes;
    s.expected = expected;
    s.gap = static_cast<int64_t>(expected) - static_cast<int64_t>(r.events);
    s.active_secs = r.last_event_ns > start_ns ? static_cast<double>(r.last_event_ns - start_ns) / 1e9 : 0;
    s.events_per_sec = s.active_secs > 0 ? static_cast<double>(r.events) / s.active_secs : 0;
    s.wire_bytes_per_sec = s.active_secs > 0 ? static_cast<double>(r.wire_bytes) / s.active_secs : 0;
    s.end = r.end;
    s.dictionary_updates = r.dictionary_updates;
    s.undecodable = r.undecodable;
    auto joined = index.join(r.samples);
    s.unmatched_samples = joined.unmatched;
    all_latencies.insert(all_latencies.end(), joined.latency_ms.begin(), joined.latency_ms.end());
    s.latency_ms = percentiles(joined.latency_ms);
    round.subscribers.push_back(std::move(s));
  }
  round.latency_ms = percentiles(all_latencies);
  return round;
}

}  // namespace zov::bench
