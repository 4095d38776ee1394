// zov-geyser-relay: subscribes to one or more plugins (each a full feed) and
// publishes every event into a JetStream stream; prints its statistics.
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "client/filter_options.hpp"
#include "relay/jetstream_publisher.hpp"
#include "relay/nats_handles.hpp"
#include "relay/plugin_feed.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void write_metrics(const std::string& path, const zov::relay::RelayCounts& counts) {
  const std::string temporary = path + ".tmp";
  std::ofstream(temporary) << zov::relay::metrics_text(counts);
  std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Relay the full feed of zov-geyser plugins into a NATS JetStream stream."};
  std::vector<std::string> plugins;
  zov::relay::PublisherOptions options;
  int64_t max_age_secs = options.stream.max_age.count();
  int64_t duplicate_window_secs = options.stream.duplicate_window.count();
  int64_t ack_wait_ms = options.ack_wait.count();
  double stats_interval = 1;
  double duration = 0;
  double drain_secs = 10;
  std::string metrics_file;
  app.add_option("-p,--plugin", plugins, "plugin address, ip:port or [ipv6]:port; repeatable")->required();
  app.add_option("--nats", options.nats_urls, "NATS server URLs, comma-separated")->capture_default_str();
  app.add_option("--stream", options.stream.name, "JetStream stream name")->capture_default_str();
  app.add_option("--subject-prefix", options.stream.subject_prefix, "first subject token")->capture_default_str();
  app.add_option("--max-age", max_age_secs, "a stream created here keeps events this many seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-bytes", options.stream.max_bytes, "a stream created here keeps at most this many bytes (-1: no limit)")
      ->check(CLI::Range(int64_t{-1}, INT64_MAX))
      ->capture_default_str();
  app.add_option("--replicas", options.stream.replicas, "replicas of a stream created here")
      ->check(CLI::Range(1, 5))
      ->capture_default_str();
  app.add_option("--duplicate-window", duplicate_window_secs, "deduplication window of a stream created here, seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_flag("--memory-storage", options.stream.memory_storage, "a stream created here is kept in memory");
  app.add_option("--max-pending", options.max_pending, "publishes awaiting their acknowledgement at most")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--ack-wait", ack_wait_ms, "milliseconds to wait for an acknowledgement before publishing again")
      ->check(CLI::Range(100, 600000))
      ->capture_default_str();
  app.add_option("--stats-interval", stats_interval, "seconds between statistics lines on stderr (0: none)")
      ->capture_default_str();
  app.add_option("--metrics-file", metrics_file, "rewrite this file with the counters (Prometheus text) each interval");
  app.add_option("--duration", duration, "stop after this many seconds");
  app.add_option("--drain", drain_secs, "at the end, seconds to wait for the outstanding acknowledgements")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  options.stream.max_age = std::chrono::seconds(max_age_secs);
  options.stream.duplicate_window = std::chrono::seconds(duplicate_window_secs);
  options.ack_wait = std::chrono::milliseconds(ack_wait_ms);

  std::vector<zov::relay::FeedOptions> feeds;
  for (const auto& p : plugins) {
    auto endpoint = zov::client::parse_socket_address(p);
    if (!endpoint) {
      std::cerr << "error: invalid plugin address '" << p << "': " << endpoint.error() << "\n";
      return 2;
    }
    feeds.push_back({.plugin = *endpoint});
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  auto stats = std::make_shared<zov::relay::RelayStats>();
  auto publisher = zov::relay::JetStreamPublisher::connect(options, stats);
  if (!publisher) {
    std::cerr << "error: " << publisher.error() << "\n";
    return 1;
  }
  fmt::print(stderr, "zov-geyser-relay: stream {} {} on {}\n", options.stream.name,
             (*publisher)->stream_outcome() == zov::relay::StreamOutcome::Created ? "created" : "exists, kept as it is",
             zov::relay::printable_urls(options.nats_urls));

  int status = 0;
  {
    std::vector<std::unique_ptr<zov::relay::PluginFeed>> running;
    for (auto& f : feeds) running.push_back(std::make_unique<zov::relay::PluginFeed>(f, **publisher, stats));
    const auto start = Clock::now();
    auto last = start;
    auto reported = stats->snapshot();
    while (!g_stop) {
      std::this_thread::sleep_for(50ms);
      const auto now = Clock::now();
      if (duration > 0 && now - start >= std::chrono::duration<double>(duration)) break;
      if (stats_interval > 0 && now - last >= std::chrono::duration<double>(stats_interval)) {
        auto counts = stats->snapshot();
        std::cerr << zov::relay::stats_line(counts, reported, now - last) << std::endl;
        if (!metrics_file.empty()) write_metrics(metrics_file, counts);
        reported = counts;
        last = now;
      }
    }
    for (auto& f : running) f->stop();
  }
  if (!(*publisher)->finish(std::chrono::milliseconds(static_cast<int64_t>(drain_secs * 1000)))) status = 1;
  publisher->reset();
  auto counts = stats->snapshot();
  std::cerr << "total: " << zov::relay::stats_line(counts, {}, 1s) << std::endl;
  if (!metrics_file.empty()) write_metrics(metrics_file, counts);
  return status;
}
