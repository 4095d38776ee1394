/*
 * Converts counters and histograms kept outside the prometheus-cpp registry into metric families
 * when a scrape asks for them. Collect loads the event counters, the node call histograms and the
 * compression totals, and the helpers above it attach labels and convert units. The families are
 * built anew on each call, so no converted value is carried from one scrape to the next.
 */
#include <limits>
#include <string>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include "metrics_set.hpp"

namespace zov::metrics::detail {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The position is the method index of the compression table, so the order here must match the one
// used by the code that fills it.
constexpr std::array<std::string_view, kMethodCount> kMethodLabels = {"none", "lz4", "zstd"};

// Indexes below kDictionaryTypeCount are dictionary types; anything above is labelled "none", for
// payloads without a category.
std::string_view category_label(std::size_t category) {
  if (category < zov_geyser_common::kDictionaryTypeCount)
    return zov_geyser_common::to_string(zov_geyser_common::dictionary_type_from_index(category));
  return "none";
}

ClientMetric labelled(std::string_view name, std::string_view value) {
  ClientMetric metric;
  metric.label.push_back({std::string(name), std::string(value)});
  return metric;
}

MetricFamily by_event_kind(std::string name, std::string help,
                           const std::array<StripedCounter, kEventKindCount>& counters) {
  MetricFamily family{std::move(name), std::move(help), MetricType::Counter, {}};
  // The cast relies on the enumerators running from 0 without gaps, so a new kind needs
  // kEventKindCount raised with it.
  for (std::size_t k = 0; k < kEventKindCount; ++k) {
    ClientMetric metric = labelled("kind", label_of(static_cast<EventKind>(k)));
    metric.counter.value = static_cast<double>(counters[k].load());
    family.metric.push_back(std::move(metric));
  }
  return family;
}

MetricFamily node_call_family(const std::array<LatencyHistogram, kNodeCallCount>& calls) {
  MetricFamily family{"zov_geyser_node_call_duration_seconds",
                      "Time the node's thread spent in one call into the plugin", MetricType::Histogram, {}};
  for (std::size_t c = 0; c < kNodeCallCount; ++c) {
    // Read once per call, so the buckets and the sum below come from the same copy.
    const LatencyHistogram::Snapshot snapshot = calls[c].read();
    ClientMetric metric = labelled("call", label_of(static_cast<NodeCall>(c)));
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b < LatencyHistogram::kBuckets; ++b) {
      // Prometheus buckets are cumulative: counts of 3, 2 and 1 are reported as 3, 5 and 6.
      cumulative += snapshot.counts[b];
      // Bounds are held in nanoseconds and reported in seconds, so 1000000 becomes 0.001. A bucket
      // past the last bound gets infinity, the closing bucket that the format requires.
      const double bound = b < LatencyHistogram::kUpperBoundsNs.size()
                               ? static_cast<double>(LatencyHistogram::kUpperBoundsNs[b]) / 1e9
                               : std::numeric_limits<double>::infinity();
      metric.histogram.bucket.push_back({cumulative, bound});
    }
    // Taken from the running total, so it always equals the infinity bucket.
    metric.histogram.sample_count = cumulative;
    metric.histogram.sample_sum = static_cast<double>(snapshot.sum_ns) / 1e9;
    family.metric.push_back(std::move(metric));
  }
  return family;
}

}  // namespace

std::vector<MetricFamily> DirectSeries::Collect() const {
  std::vector<MetricFamily> families;
  families.push_back(
      by_event_kind("zov_geyser_events_published_total", "Events the node handed to the plugin and it published",
                    published));
  families.push_back(by_event_kind("zov_geyser_events_dropped_total",
                                   "Events the node handed to the plugin that it dropped: its encoder was too far behind",
                                   dropped));
  families.push_back(node_call_family(node_calls));

  MetricFamily input{"zov_geyser_compression_input_bytes_total",
                     "Payload bytes before compression, by category and method", MetricType::Counter, {}};
  MetricFamily output{"zov_geyser_compression_output_bytes_total",
                      "Payload bytes after compression, by category and method", MetricType::Counter, {}};
  MetricFamily ratio{"zov_geyser_compression_ratio",
                     "Payload bytes before compression per byte after, since load, by category and method",
                     MetricType::Gauge, {}};
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    for (std::size_t m = 0; m < kMethodCount; ++m) {
      // The two loads are separate and relaxed, so an update between them can make this pair, and
      // the ratio from it, slightly uneven for one scrape.
      const uint64_t in = compression[c][m].input_bytes.load(std::memory_order_relaxed);
      const uint64_t out = compression[c][m].output_bytes.load(std::memory_order_relaxed);
      if (in == 0 && out == 0) continue;  // a pair only shows once it has been used
      ClientMetric metric = labelled("category", category_label(c));
      metric.label.push_back({"method", std::string(kMethodLabels[m])});
      metric.counter.value = static_cast<double>(in);
      // Copied, not moved, because the same labelled sample is reused for the output and ratio
      // families.
      input.metric.push_back(metric);
      metric.counter.value = static_cast<double>(out);
      output.metric.push_back(metric);
      // Avoids a division by zero: a pair with input but no output yet shows its byte counters and
      // no ratio.
      if (out > 0) {
        // Clears the output bytes left from the counter sample before the gauge is set. With 3000
        // bytes in and 1000 out, the gauge reads 3.
        metric.counter = {};
        metric.gauge.value = static_cast<double>(in) / static_cast<double>(out);
        ratio.metric.push_back(std::move(metric));
      }
    }
  }
  // Added even when no pair has been used; the families then carry no samples.
  families.push_back(std::move(input));
  families.push_back(std::move(output));
  families.push_back(std::move(ratio));
  return families;
}

}  // namespace zov::metrics::detail
