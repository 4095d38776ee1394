#include "relay/relay_stats.hpp"

#include <fmt/format.h>

namespace zov::relay {

RelayCounts RelayStats::snapshot() const {
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  RelayCounts c;
  c.received = get(received);
  c.received_bytes = get(received_bytes);
  c.undecodable = get(undecodable);
  c.submitted = get(submitted);
  c.stored = get(stored);
  c.duplicates = get(duplicates);
  c.stored_bytes = get(stored_bytes);
  c.retries = get(retries);
  c.outstanding = get(outstanding);
  c.lost = get(lost);
  c.plugin_connects = get(plugin_connects);
  c.plugin_disconnects = get(plugin_disconnects);
  c.nats_disconnects = get(nats_disconnects);
  c.nats_reconnects = get(nats_reconnects);
  return c;
}

std::string stats_line(const RelayCounts& now, const RelayCounts& before, std::chrono::duration<double> interval) {
  const double secs = interval.count() > 0 ? interval.count() : 1.0;
  auto rate = [secs](uint64_t a, uint64_t b) { return static_cast<double>(a - b) / secs; };
  return fmt::format(
      "in={:.0f}/s out={:.0f}/s out_bytes={:.2f}MB/s outstanding={} stored={} duplicates={} retries={} lost={} "
      "plugin_connects={} plugin_disconnects={} nats_disconnects={} nats_reconnects={}",
      rate(now.received, before.received), rate(now.acknowledged(), before.acknowledged()),
      rate(now.stored_bytes, before.stored_bytes) / 1e6, now.outstanding, now.stored, now.duplicates, now.retries,
      now.lost, now.plugin_connects, now.plugin_disconnects, now.nats_disconnects, now.nats_reconnects);
}

std::string metrics_text(const RelayCounts& c) {
  std::string out;
  auto counter = [&out](const char* name, const char* help, uint64_t v) {
    out += fmt::format("# HELP zov_relay_{0} {1}\n# TYPE zov_relay_{0} counter\nzov_relay_{0} {2}\n", name, help, v);
  };
  counter("events_received_total", "Events received from the plugins.", c.received);
  counter("received_bytes_total", "Bytes of the event bodies received.", c.received_bytes);
  counter("undecodable_total", "Frames from a plugin that could not be decoded.", c.undecodable);
  counter("events_stored_total", "Events JetStream acknowledged as stored.", c.stored);
  counter("events_duplicate_total", "Events JetStream refused as duplicates.", c.duplicates);
  counter("stored_bytes_total", "Bytes of the event bodies acknowledged as stored.", c.stored_bytes);
  counter("publish_retries_total", "Publishes repeated after a failure.", c.retries);
  counter("events_lost_total", "Events never acknowledged before the relay stopped.", c.lost);
  counter("plugin_connects_total", "Subscriptions to a plugin that succeeded.", c.plugin_connects);
  counter("plugin_disconnects_total", "Subscriptions to a plugin that ended.", c.plugin_disconnects);
  counter("nats_disconnects_total", "Connections to NATS lost.", c.nats_disconnects);
  counter("nats_reconnects_total", "Connections to NATS restored.", c.nats_reconnects);
  out += fmt::format(
      "# HELP zov_relay_outstanding_acks Publishes waiting for their acknowledgement.\n"
      "# TYPE zov_relay_outstanding_acks gauge\nzov_relay_outstanding_acks {}\n",
      c.outstanding);
  return out;
}

}  // namespace zov::relay
