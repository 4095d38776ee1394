#pragma once
// Internal: the series behind a `Metrics` handle.
//
// Two sources feed a scrape: a prometheus-cpp registry for everything that
// is updated off the node's threads (its counters and gauges are atomics;
// its families take a lock only to add or remove a labelled series), and
// `DirectSeries` for what node threads and encoders update (striped or plain
// atomics of our own, turned into metric families when scraped).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "common/dictionary_type.hpp"
#include "metrics/plugin_metrics.hpp"
#include "striped.hpp"

namespace zov::metrics::detail {

// Payload categories as counted: the five dictionary categories, then "none".
inline constexpr std::size_t kCategoryCount = zov_geyser_common::kDictionaryTypeCount + 1;
// Compression methods as counted: none, lz4, zstd (the CompressionType variants in order).
inline constexpr std::size_t kMethodCount = 3;

class DirectSeries final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;

  std::array<StripedCounter, kEventKindCount> published;
  std::array<StripedCounter, kEventKindCount> dropped;
  std::array<LatencyHistogram, kNodeCallCount> node_calls;

  struct CompressionTotals {
    std::atomic<uint64_t> input_bytes{0};
    std::atomic<uint64_t> output_bytes{0};
  };
  std::array<std::array<CompressionTotals, kMethodCount>, kCategoryCount> compression;
};

struct ConnectionSeries {
  prometheus::Counter* events_delivered = nullptr;
  prometheus::Counter* frames_sent = nullptr;
  prometheus::Counter* bytes_sent = nullptr;
  prometheus::Gauge* backlog_messages = nullptr;
  prometheus::Gauge* backlog_bytes = nullptr;
  prometheus::Gauge* lag_events = nullptr;
};

class MetricsSet {
 public:
  MetricsSet();
  MetricsSet(const MetricsSet&) = delete;
  MetricsSet& operator=(const MetricsSet&) = delete;

  std::unique_ptr<ConnectionSeries> add_connection(const std::string& peer);
  void remove_connection(const ConnectionSeries& series);

  const std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  const std::shared_ptr<DirectSeries> direct = std::make_shared<DirectSeries>();

  // Totals over every connection, past and present.
  prometheus::Counter& events_delivered;
  prometheus::Counter& frames_sent;
  prometheus::Counter& bytes_sent;
  prometheus::Gauge& subscribers_connected;
  prometheus::Counter& handshakes_accepted;
  std::array<prometheus::Counter*, kHandshakeRefusalCount> handshakes_refused{};
  std::array<prometheus::Counter*, kDropReasonCount> subscribers_dropped{};
  prometheus::Gauge& dictionary_set_id;
  prometheus::Counter& training_passes;
  prometheus::Histogram& training_duration;

 private:
  // Per connection, labelled {connection, peer}.
  prometheus::Family<prometheus::Counter>& connection_events_delivered_;
  prometheus::Family<prometheus::Counter>& connection_frames_sent_;
  prometheus::Family<prometheus::Counter>& connection_bytes_sent_;
  prometheus::Family<prometheus::Gauge>& connection_backlog_messages_;
  prometheus::Family<prometheus::Gauge>& connection_backlog_bytes_;
  prometheus::Family<prometheus::Gauge>& connection_lag_events_;
  std::atomic<uint64_t> next_connection_{1};
};

}  // namespace zov::metrics::detail
