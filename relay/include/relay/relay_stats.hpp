#pragma once
// The relay's counters. Every field is a relaxed atomic, written by the feed
// threads and the libnats callback threads, read by anyone; a `snapshot` is a
// plain copy for reports.
//
// An event counts as relayed (`acknowledged`) only once JetStream acknowledged
// it, as stored (`stored`) or as a duplicate it refused (`duplicates`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace zov::relay {

struct RelayCounts {
  uint64_t received = 0;           // events from the plugins
  uint64_t received_bytes = 0;     // their bodies
  uint64_t undecodable = 0;        // frames from a plugin the client could not decode
  uint64_t submitted = 0;          // handed to libnats for the first time
  uint64_t stored = 0;             // acknowledged as stored
  uint64_t duplicates = 0;         // acknowledged as a duplicate of a stored event
  uint64_t stored_bytes = 0;       // bodies acknowledged as stored
  uint64_t retries = 0;            // publishes repeated after a failure or a missing acknowledgement
  uint64_t outstanding = 0;        // submitted, not acknowledged yet (retries included)
  uint64_t lost = 0;               // never acknowledged: too large for the server, or left when the relay stopped
  uint64_t plugin_connects = 0;    // subscriptions to a plugin that succeeded
  uint64_t plugin_disconnects = 0; // subscriptions that ended
  uint64_t nats_disconnects = 0;
  uint64_t nats_reconnects = 0;

  uint64_t acknowledged() const { return stored + duplicates; }
};

class RelayStats {
 public:
  std::atomic<uint64_t> received{0}, received_bytes{0}, undecodable{0}, submitted{0}, stored{0}, duplicates{0},
      stored_bytes{0}, retries{0}, outstanding{0}, lost{0}, plugin_connects{0}, plugin_disconnects{0},
      nats_disconnects{0}, nats_reconnects{0};

  RelayCounts snapshot() const;
};

// One line: rates over `interval` between two snapshots, and the gauges.
std::string stats_line(const RelayCounts& now, const RelayCounts& before, std::chrono::duration<double> interval);
// The counters in the Prometheus text format, names prefixed with zov_relay_.
std::string metrics_text(const RelayCounts& now);

}  // namespace zov::relay
