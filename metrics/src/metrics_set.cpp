/*
 * Registers the metric families kept in a prometheus-cpp registry and manages the labelled series
 * of each connection. The constructor creates the families once and keeps references, so later
 * updates need no lookup by name. add_connection puts one series into each of six families and
 * remove_connection takes the same six out, while the totals over all connections stay. The
 * registry owns the families and the families own the series, so the references and raw pointers
 * kept here are valid only as long as those owners keep them.
 */
#include "metrics_set.hpp"

#include <string>

namespace zov::metrics::detail {
namespace {

// Training passes take from milliseconds (few samples) to tens of seconds.
const prometheus::Histogram::BucketBoundaries kTrainingSeconds = {0.01, 0.05, 0.1, 0.25, 0.5, 1,
                                                                  2.5,  5,    10,  30,   60};

// The returned reference points into the registry, so it must not be used once the registry is
// gone.
prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry, const std::string& name,
                                                        const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Gauge>& gauge_family(prometheus::Registry& registry, const std::string& name,
                                                    const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

// One counter per label value of `Enum`, all shown from the start (at zero).
template <typename Enum, std::size_t N>
void add_per_reason(prometheus::Family<prometheus::Counter>& family, std::array<prometheus::Counter*, N>& counters) {
  // The index is the enumerator's numeric value, and callers later index the array with the same
  // cast, so the enumerators must run from 0 to N - 1 without gaps. A value that label_of does not
  // know gets "unknown"; two such values would share one counter, because Add returns the existing
  // series for equal labels.
  for (std::size_t i = 0; i < N; ++i)
    counters[i] = &family.Add({{"reason", std::string(label_of(static_cast<Enum>(i)))}});
}

}  // namespace

// Members are initialized in the order the class declares them, not the order written here. The
// registry is declared before the references, so it exists when the first family is registered;
// moving it below them would make these initializers use an unconstructed pointer.
MetricsSet::MetricsSet()
    : events_delivered(counter_family(*registry, "zov_geyser_events_delivered_total",
                                      "Events written to subscribers, over every connection")
                           .Add({})),
      frames_sent(counter_family(*registry, "zov_geyser_frames_sent_total",
                                 "Frames written to subscribers' streams, over every connection")
                      .Add({})),
      bytes_sent(counter_family(*registry, "zov_geyser_bytes_sent_total",
                                "Frame bytes written to subscribers' streams, over every connection")
                     .Add({})),
      subscribers_connected(
          gauge_family(*registry, "zov_geyser_subscribers_connected", "Subscribers connected now").Add({})),
      handshakes_accepted(counter_family(*registry, "zov_geyser_handshakes_accepted_total",
                                         "Handshakes completed: connections that became subscribers")
                              .Add({})),
      dictionary_set_id(gauge_family(*registry, "zov_geyser_dictionary_set_id",
                                     "Id of the dictionary set payloads are compressed with")
                            .Add({})),
      training_passes(counter_family(*registry, "zov_geyser_dictionary_training_passes_total",
                                     "Dictionary training passes run")
                          .Add({})),
      training_duration(prometheus::BuildHistogram()
                            .Name("zov_geyser_dictionary_training_duration_seconds")
                            .Help("Duration of one dictionary training pass")
                            .Register(*registry)
                            .Add({}, kTrainingSeconds)),
      connection_events_delivered_(counter_family(*registry, "zov_geyser_connection_events_delivered_total",
                                                  "Events written to this connection")),
      connection_frames_sent_(counter_family(*registry, "zov_geyser_connection_frames_sent_total",
                                             "Frames written to this connection's streams")),
      connection_bytes_sent_(counter_family(*registry, "zov_geyser_connection_bytes_sent_total",
                                            "Frame bytes written to this connection's streams")),
      connection_backlog_messages_(gauge_family(*registry, "zov_geyser_connection_backlog_messages",
                                                "Messages queued to this connection and not yet written")),
      connection_backlog_bytes_(gauge_family(*registry, "zov_geyser_connection_backlog_bytes",
                                             "Bytes queued to this connection and not yet written")),
      connection_lag_events_(gauge_family(*registry, "zov_geyser_connection_lag_events",
                                          "Published events this connection has not yet passed")) {
  // Until this call the array holds null pointers, and the code that counts a refusal dereferences
  // them without a check.
  add_per_reason<HandshakeRefusal>(
      counter_family(*registry, "zov_geyser_handshakes_refused_total", "Handshakes refused, by reason"),
      handshakes_refused);
  add_per_reason<DropReason>(counter_family(*registry, "zov_geyser_subscribers_dropped_total",
                                            "Subscribers the server disconnected, by reason"),
                             subscribers_dropped);
}

// The number makes the label set unique even when one peer connects twice: the first connection
// gets "1", the next "2". With the peer alone, Add would return the same series to both, and
// removing one connection would delete the other's. The caller must hand the result to
// remove_connection exactly once.
std::unique_ptr<ConnectionSeries> MetricsSet::add_connection(const std::string& peer) {
  const prometheus::Labels labels = {{"connection", std::to_string(next_connection_.fetch_add(1))}, {"peer", peer}};
  auto series = std::make_unique<ConnectionSeries>();
  series->events_delivered = &connection_events_delivered_.Add(labels);
  series->frames_sent = &connection_frames_sent_.Add(labels);
  series->bytes_sent = &connection_bytes_sent_.Add(labels);
  series->backlog_messages = &connection_backlog_messages_.Add(labels);
  series->backlog_bytes = &connection_backlog_bytes_.Add(labels);
  series->lag_events = &connection_lag_events_.Add(labels);
  subscribers_connected.Increment();
  return series;
}

// Remove destroys each metric, so the pointers in the argument dangle afterwards and must not be
// used again. A second call for the same connection would also lower the gauge twice.
void MetricsSet::remove_connection(const ConnectionSeries& series) {
  connection_events_delivered_.Remove(series.events_delivered);
  connection_frames_sent_.Remove(series.frames_sent);
  connection_bytes_sent_.Remove(series.bytes_sent);
  connection_backlog_messages_.Remove(series.backlog_messages);
  connection_backlog_bytes_.Remove(series.backlog_bytes);
  connection_lag_events_.Remove(series.lag_events);
  subscribers_connected.Decrement();
}

}  // namespace zov::metrics::detail
