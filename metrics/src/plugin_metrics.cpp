/*
 * Implements the handles through which the rest of the program reports what it does. A Metrics
 * handle points to a shared MetricsSet, and register_connection derives a ConnectionMetrics from
 * it that shares the set and owns the series of one connection until it is released or destroyed.
 * A handle without a set, or a connection handle without series, ignores every report, so callers
 * need not check. Reports go either to prometheus-cpp metrics or to the direct atomics, and
 * collectables returns both sources for a scrape.
 */
#include "metrics/plugin_metrics.hpp"

#include "metrics_set.hpp"

namespace zov::metrics {

// on_compressed uses the variant's index as an array subscript, so a further alternative without a
// larger kMethodCount would write past the end.
static_assert(std::variant_size_v<zov_geyser_common::CompressionType> == detail::kMethodCount,
              "one method label per compression kind");

std::string_view label_of(EventKind kind) {
  switch (kind) {
    case EventKind::Account: return "account";
    case EventKind::Slot: return "slot";
    case EventKind::Transaction: return "transaction";
    case EventKind::BlockMeta: return "block_meta";
  }
  return "unknown";
}

std::string_view label_of(NodeCall call) {
  switch (call) {
    case NodeCall::UpdateAccount: return "update_account";
    case NodeCall::UpdateSlotStatus: return "update_slot_status";
    case NodeCall::NotifyTransaction: return "notify_transaction";
    case NodeCall::NotifyBlockMetadata: return "notify_block_metadata";
  }
  return "unknown";
}

// The text becomes the value of the "reason" label when the set is constructed, so changing it
// renames a series that queries may select.
std::string_view label_of(HandshakeRefusal refusal) {
  switch (refusal) {
    case HandshakeRefusal::HandshakeFailed: return "handshake_failed";
    case HandshakeRefusal::PeerKeyNotAllowed: return "peer_key_not_allowed";
    case HandshakeRefusal::TooManySubscribers: return "too_many_subscribers";
  }
  return "unknown";
}

std::string_view label_of(DropReason reason) {
  switch (reason) {
    case DropReason::BacklogLimit: return "backlog_limit";
    case DropReason::Lagged: return "lagged";
    case DropReason::WriteFailed: return "write_failed";
    case DropReason::InvalidFilters: return "invalid_filters";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------

ConnectionMetrics::ConnectionMetrics(std::shared_ptr<detail::MetricsSet> set,
                                     std::unique_ptr<detail::ConnectionSeries> series)
    : set_(std::move(set)), series_(std::move(series)) {}

// Both pointers stay null, which is the state every report method ignores.
ConnectionMetrics::ConnectionMetrics() noexcept = default;
// The source is left with null pointers, so its destructor removes nothing and the series is
// unregistered only once.
ConnectionMetrics::ConnectionMetrics(ConnectionMetrics&&) noexcept = default;

// The handle's current series must be released before being overwritten, or it would stay in the
// registry and the connected gauge would stay one too high. Without the self-check, release would
// drop the very series about to be kept.
ConnectionMetrics& ConnectionMetrics::operator=(ConnectionMetrics&& other) noexcept {
  if (this != &other) {
    release();
    set_ = std::move(other.set_);
    series_ = std::move(other.series_);
  }
  return *this;
}

ConnectionMetrics::~ConnectionMetrics() { release(); }

// The set goes last because removing the series needs it, and this handle may be its last owner. A
// second call does nothing, since the series pointer is null by then.
void ConnectionMetrics::release() noexcept {
  if (series_) set_->remove_connection(*series_);
  series_.reset();
  set_.reset();
}

// Everything is counted twice, for the connection and in the totals, because the connection's
// series vanish on release. A frame of 1200 bytes with 3 events adds 1, 1200 and 3 to both; one
// without events still counts as a frame with its bytes.
void ConnectionMetrics::on_frame_sent(std::size_t bytes, std::size_t events) const noexcept {
  if (!series_) return;
  series_->frames_sent->Increment();
  series_->bytes_sent->Increment(static_cast<double>(bytes));
  set_->frames_sent.Increment();
  set_->bytes_sent.Increment(static_cast<double>(bytes));
  if (events > 0) {
    series_->events_delivered->Increment(static_cast<double>(events));
    set_->events_delivered.Increment(static_cast<double>(events));
  }
}

// Takes current levels, not changes: each call replaces the previous values.
void ConnectionMetrics::set_backlog(uint64_t messages, uint64_t bytes) const noexcept {
  if (!series_) return;
  series_->backlog_messages->Set(static_cast<double>(messages));
  series_->backlog_bytes->Set(static_cast<double>(bytes));
}

void ConnectionMetrics::set_lag(uint64_t events) const noexcept {
  if (series_) series_->lag_events->Set(static_cast<double>(events));
}

// Must be called before the handle is released or moved from, or the drop goes uncounted. It only
// counts; the series stay until release.
void ConnectionMetrics::on_dropped(DropReason reason) const noexcept {
  if (series_) set_->subscribers_dropped[static_cast<std::size_t>(reason)]->Increment();
}

// ---------------------------------------------------------------------------

Metrics Metrics::create() { return Metrics(std::make_shared<detail::MetricsSet>()); }

void Metrics::on_published(EventKind kind) const noexcept {
  if (set_) set_->direct->published[static_cast<std::size_t>(kind)].add();
}

void Metrics::on_dropped(EventKind kind) const noexcept {
  if (set_) set_->direct->dropped[static_cast<std::size_t>(kind)].add();
}

// A call of 3 µs lands in bucket 2, above the 2'500 ns bound and within 5'000. Negative durations
// count as zero.
void Metrics::observe_node_call(NodeCall call, std::chrono::nanoseconds duration) const noexcept {
  if (set_) set_->direct->node_calls[static_cast<std::size_t>(call)].observe(duration);
}

void Metrics::on_handshake_accepted() const noexcept {
  if (set_) set_->handshakes_accepted.Increment();
}

void Metrics::on_handshake_refused(HandshakeRefusal refusal) const noexcept {
  if (set_) set_->handshakes_refused[static_cast<std::size_t>(refusal)]->Increment();
}

void Metrics::on_compressed(std::optional<zov_geyser_common::DictionaryType> category,
                            const zov_geyser_common::CompressionType& method, std::size_t input_bytes,
                            std::size_t output_bytes) const noexcept {
  if (!set_) return;
  // A payload without a category goes to the last row, index 5 after the five dictionary
  // categories.
  const std::size_t c = category ? zov_geyser_common::index_of(*category) : detail::kCategoryCount - 1;
  auto& totals = set_->direct->compression[c][method.index()];
  totals.input_bytes.fetch_add(input_bytes, std::memory_order_relaxed);
  totals.output_bytes.fetch_add(output_bytes, std::memory_order_relaxed);
}

void Metrics::set_dictionary_set_id(uint64_t id) const noexcept {
  if (set_) set_->dictionary_set_id.Set(static_cast<double>(id));
}

void Metrics::on_training_pass(std::chrono::nanoseconds duration) const {
  if (!set_) return;
  set_->training_passes.Increment();
  // The bucket bounds are in seconds: 250 ms becomes 0.25 and falls in the bucket whose upper
  // bound is 0.25.
  set_->training_duration.Observe(std::chrono::duration<double>(duration).count());
}

ConnectionMetrics Metrics::register_connection(const std::string& peer) const {
  if (!set_) return {};
  // The new handle shares ownership of the set, so it stays usable after this Metrics is
  // destroyed.
  return ConnectionMetrics(set_, set_->add_connection(peer));
}

// The returned pointers share ownership, so a scrape can finish even if the handle goes away
// meanwhile.
std::vector<std::shared_ptr<prometheus::Collectable>> Metrics::collectables() const {
  if (!set_) return {};
  return {set_->registry, set_->direct};
}

}  // namespace zov::metrics
