#pragma once
// The results of an end-to-end load run and their three forms: a Markdown
// table, a JSON document and a PNG chart drawn by gnuplot.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_load_compression.hpp"
#include "e2e_load_latency.hpp"

namespace zov::bench {

struct SubscriberReport {
  uint64_t events = 0;
  uint64_t wire_bytes = 0;
  uint64_t expected = 0;  // events published that its filters select
  int64_t gap = 0;        // expected - events
  double active_secs = 0;  // from the start of the workload to its last event
  double events_per_sec = 0;
  double wire_bytes_per_sec = 0;
  std::string end;
  uint64_t dictionary_updates = 0;
  uint64_t undecodable = 0;
  Percentiles latency_ms;
  std::size_t unmatched_samples = 0;
};

struct NodeReport {
  uint64_t sent = 0;       // calls made
  uint64_t published = 0;  // calls for which the plugin publishes a message
  uint64_t errors = 0;     // calls the plugin refused
  double run_secs = 0;
  double events_per_sec = 0;  // calls per second
  double cpu_user_secs = 0, cpu_system_secs = 0;  // whole process, from wait4
  double cpu_run_secs = 0;                        // user+sys during the run alone
  long max_rss_kib = 0;
  std::string exit;
  // Subscriptions the server ended while the node ran, by reason (from its log).
  uint64_t dropped_backlog = 0;  // "MAX_NB_OF_MESSAGES reached"
  uint64_t dropped_lagged = 0;   // "data channel closed": the dispatcher fell behind the event channel
};

struct RoundReport {
  std::size_t subscriber_count = 0;
  NodeReport node;
  std::vector<SubscriberReport> subscribers;  // the full-feed ones
  std::vector<SubscriberReport> sparse;       // block metadata only
  // What else the round measured, as is: the node's call_ns, context_switches
  // and rss_kib (e2e_load_node.hpp), the stalled / idle / misbehaving
  // connections and the churn.
  nlohmann::json extra = nlohmann::json::object();
  Percentiles latency_ms;  // every subscriber's samples together
  double mean_events_per_sec() const;
  double min_events_per_sec() const;
  double mean_wire_bytes_per_sec() const;
  uint64_t total_gap() const;
  uint64_t total_expected() const;

 private:
  double mean_of(double SubscriberReport::*field) const;
};

struct BenchReport {
  nlohmann::json settings;
  std::vector<CompressionLimit> compression;  // LZ4 only first, then the trained set if there was one
  std::vector<RoundReport> rounds;

  // The limit the delivered throughput is compared with: the trained set when there is one.
  const CompressionLimit* reference_limit() const;
};

std::string markdown(const BenchReport& report);
nlohmann::json to_json(const BenchReport& report);
// Writes the chart's data and script beside `png` and runs gnuplot.
std::expected<void, std::string> write_chart(const BenchReport& report, const std::filesystem::path& png);

}  // namespace zov::bench
