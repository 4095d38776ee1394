#pragma once
// The plugin's metrics: the series that `/metrics` shows, and the handles
// through which the plugin updates them.
//
// `Metrics` is a value handle on one set of series. A default-constructed
// handle is off: every call on it, and on every `ConnectionMetrics` it hands
// out, does nothing and reads no clock, so code updates its handle whether or
// not the operator asked for metrics. `Metrics::create()` makes a live set;
// copies share it, and it lives as long as its last copy (the plugin, the
// server's tasks and the endpoint each hold one).
//
// Threading: every member may be called from any thread at once.
//   - node threads (`on_published`, `on_dropped`, `NodeCallTimer`) touch only striped atomic
//     counters: no lock, no allocation, no wait;
//   - `on_compressed`, the `ConnectionMetrics` updates and the dictionary set
//     id are atomic updates as well (any pool thread, any strand);
//   - `register_connection`, the end of a `ConnectionMetrics` and
//     `on_training_pass` take a lock of prometheus-cpp's for a moment (never
//     across a suspension point).
//
// Who reports what: the plugin's event operations (published, node calls);
// the accept loop (handshakes accepted; it registers each connection and
// keeps the handle while the connection is handled); the training task and
// server start-up (passes, set id); the send path, through the connection's
// handle and `on_compressed` (frames, bytes, events, backlog, lag, drops,
// compression); the QUIC endpoint (handshakes refused).
// A scrape (see metrics_endpoint.hpp) reads every series on the endpoint's own
// threads; counters are read one by one, not as one snapshot.
//
// Series (all names start with `zov_geyser_`; README.md lists them):
//   events_published_total{kind}, events_dropped_total{kind},
//   node_call_duration_seconds{call} (histogram),
//   events_delivered_total, frames_sent_total, bytes_sent_total and the same
//   per connection as connection_*{connection, peer}, connection_backlog_messages,
//   connection_backlog_bytes, connection_lag_events, subscribers_connected,
//   handshakes_accepted_total, handshakes_refused_total{reason},
//   subscribers_dropped_total{reason}, compression_input_bytes_total,
//   compression_output_bytes_total and compression_ratio{category, method},
//   dictionary_set_id, dictionary_training_passes_total,
//   dictionary_training_duration_seconds (histogram).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/compression.hpp"
#include "common/dictionary_type.hpp"

namespace prometheus {
class Collectable;
}

namespace zov::metrics {

namespace detail {
class MetricsSet;
struct ConnectionSeries;
}  // namespace detail

// What the node published, by channel message kind (label `kind`).
enum class EventKind : uint8_t { Account, Slot, Transaction, BlockMeta };
inline constexpr std::size_t kEventKindCount = 4;

// The node's calls into the plugin that are timed (label `call`).
enum class NodeCall : uint8_t { UpdateAccount, UpdateSlotStatus, NotifyTransaction, NotifyBlockMetadata };
inline constexpr std::size_t kNodeCallCount = 4;

// Why a handshake did not become a subscriber (label `reason`).
enum class HandshakeRefusal : uint8_t {
  HandshakeFailed,     // TLS or QUIC failure before the connection was established
  PeerKeyNotAllowed,   // the client certificate's key is not on the allow-list
  TooManySubscribers,  // completed while max_subscribers were connected, and closed
};
inline constexpr std::size_t kHandshakeRefusalCount = 3;

// Why the server ended a subscriber's connection (label `reason`).
enum class DropReason : uint8_t {
  BacklogLimit,    // more unwritten messages or bytes than a connection may hold
  Lagged,          // fell behind what the shared event sequence retains
  WriteFailed,     // writing to one of its streams failed
  InvalidFilters,  // its filter stream carried what cannot be decoded or is too large
};
inline constexpr std::size_t kDropReasonCount = 4;

std::string_view label_of(EventKind kind);
std::string_view label_of(NodeCall call);
std::string_view label_of(HandshakeRefusal refusal);
std::string_view label_of(DropReason reason);

// One subscriber connection's series, registered by `Metrics::register_connection`
// and removed when the handle is destroyed (or assigned over), so that a
// connection's labels do not outlive it. Move-only; a default-constructed or
// moved-from handle does nothing. The connection's owner (its strand) updates
// it; each update is one or two relaxed atomic operations.
class ConnectionMetrics {
 public:
  ConnectionMetrics() noexcept;
  ConnectionMetrics(ConnectionMetrics&&) noexcept;
  ConnectionMetrics& operator=(ConnectionMetrics&&) noexcept;
  ~ConnectionMetrics();

  // One frame of `bytes` bytes written to one of the connection's streams,
  // carrying `events` events (0 for a dictionary update). Adds to the
  // connection's counters and to the totals.
  void on_frame_sent(std::size_t bytes, std::size_t events = 1) const noexcept;
  // What is queued to the connection and not yet written.
  void set_backlog(uint64_t messages, uint64_t bytes) const noexcept;
  // How many published events the connection has not yet passed.
  void set_lag(uint64_t events) const noexcept;
  // The server is ending the connection for `reason`; counted in
  // subscribers_dropped_total. Call once, before the handle goes.
  void on_dropped(DropReason reason) const noexcept;

  bool enabled() const { return series_ != nullptr; }

 private:
  friend class Metrics;
  ConnectionMetrics(std::shared_ptr<detail::MetricsSet> set, std::unique_ptr<detail::ConnectionSeries> series);
  void release() noexcept;

  std::shared_ptr<detail::MetricsSet> set_;
  std::unique_ptr<detail::ConnectionSeries> series_;
};

class Metrics {
 public:
  // Off: nothing is recorded.
  Metrics() = default;
  // A live set of series, every counter at zero.
  static Metrics create();

  bool enabled() const { return set_ != nullptr; }

  // Node threads. One message of `kind` was published on the event channel.
  void on_published(EventKind kind) const noexcept;
  // Node threads. One event of `kind` was dropped instead: the encoder was
  // too far behind to take it.
  void on_dropped(EventKind kind) const noexcept;
  // Node threads. One node call took `duration`.
  void observe_node_call(NodeCall call, std::chrono::nanoseconds duration) const noexcept;

  // A connection completed its handshake and became a subscriber.
  void on_handshake_accepted() const noexcept;
  void on_handshake_refused(HandshakeRefusal refusal) const noexcept;

  // One payload of `category` (none: an uncategorised payload) compressed as
  // `method` from `input_bytes` to `output_bytes`.
  void on_compressed(std::optional<zov_geyser_common::DictionaryType> category,
                     const zov_geyser_common::CompressionType& method, std::size_t input_bytes,
                     std::size_t output_bytes) const noexcept;

  // The dictionary set that payloads are now compressed with.
  void set_dictionary_set_id(uint64_t id) const noexcept;
  // One training pass ended after `duration`.
  void on_training_pass(std::chrono::nanoseconds duration) const;

  // The series of one new connection from `peer` (its address, shown as the
  // `peer` label beside a `connection` number unique within this set). Counts
  // the subscriber as connected until the returned handle goes. Off: a no-op handle.
  ConnectionMetrics register_connection(const std::string& peer) const;

  // What a scrape reads: the registry and the node-thread series. Empty when off.
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables() const;

 private:
  explicit Metrics(std::shared_ptr<detail::MetricsSet> set) : set_(std::move(set)) {}

  std::shared_ptr<detail::MetricsSet> set_;
};

// Times one node call: reads the clock when made and when destroyed, and
// records the difference. Reads no clock when `metrics` is off. Keep it on
// the node thread's stack; `metrics` must outlive it.
class NodeCallTimer {
 public:
  NodeCallTimer(const Metrics& metrics, NodeCall call) noexcept
      : metrics_(metrics), call_(call),
        start_(metrics.enabled() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  ~NodeCallTimer() {
    if (metrics_.enabled()) metrics_.observe_node_call(call_, std::chrono::steady_clock::now() - start_);
  }
  NodeCallTimer(const NodeCallTimer&) = delete;
  NodeCallTimer& operator=(const NodeCallTimer&) = delete;

 private:
  const Metrics& metrics_;
  NodeCall call_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zov::metrics
