#pragma once
// The encoder: takes the node's messages and appends them, compressed and
// framed once, to the event log.
//
// `stage` is what the node's threads call: it writes the staged form of an
// event (common/staged_event.hpp) into the encoder's staging ring, without a
// lock or an allocation, and returns; `publish` stages a message already
// built (one too large for the ring). Neither waits for the encoder; they
// wake it only when it has gone to sleep for lack of work; while events keep
// coming, the encoder finds them on its own, in batches. When the ring is
// full (the encoder is 64 MiB of staged events behind), events are dropped,
// and that is logged once a second; so are published messages beyond 64 MiB
// (counted as their record encodings) that the encoder has not taken yet.
//
// The encoder thread takes every event staged so far, in the order of the
// node's calls, builds each message (into one the log let go, when it can),
// compresses each
// message with the dictionary set current for that batch (one snapshot per
// batch), hands each categorised payload to the trainer once (whatever the
// number of subscribers), frames the result, appends it to the log, then
// publishes the batch and enforces the log's limits. When a batch is large
// (the encoder fell behind the node), up to two helper threads encode it
// beside the encoder a few events at a time, and the encoder appends what is
// done in order while the rest is encoded.
//
// Lifetime: the thread starts with `start()` and is joined by `stop()` (or the
// destructor); a `start()` after `stop()` does nothing; messages published
// once stopped are refused.
//
// Threading: `stage` and `publish` from any thread; `start`, `stop` from one
// owner thread, with no `stage` or `publish` running.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/channel_message.hpp"
#include "common/message_pool.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/staged_event.hpp"
#include "common/message_compression.hpp"
#include "logger/repeat_limiter.hpp"
#include "metrics/plugin_metrics.hpp"
#include "runtime/atomic_holder.hpp"
#include "runtime/staging_ring.hpp"
#include "server/event_log.hpp"
#include "server/frame_slab.hpp"

namespace zov_geyser_server {

class EncodeHelpers;

class EventEncoder {
 public:
  using PreparedHolder = zov::runtime::AtomicHolder<zov_geyser_common::PreparedDictionaries>;

  explicit EventEncoder(std::shared_ptr<EventLog> log);
  ~EventEncoder();
  EventEncoder(const EventEncoder&) = delete;
  EventEncoder& operator=(const EventEncoder&) = delete;

  // Starts encoding with the dictionary sets of `prepared`, sampling into
  // `samples` when given; every compressed payload is counted in `metrics`.
  void start(std::shared_ptr<PreparedHolder> prepared, std::optional<zov_geyser_common::SampleSender> samples,
             zov::metrics::Metrics metrics = {});
  void stop();

  enum class Staged { Taken, Dropped, Refused, TooLarge };

  // Hands over a message built whole. Refused once the encoder is stopped or
  // refuses (`refuse()`); Dropped (logged) when the messages waiting for the
  // encoder already hold too many bytes or its ring is full.
  Staged publish(zov_geyser_common::MessagePtr message);

  // Writes `size` bytes of the staged form of an event of `kind` through
  // `fill(std::span<uint8_t>)`. Refused once stopped; TooLarge when the ring
  // cannot hold it (the caller then builds the message and publishes it);
  // Dropped (logged) when the ring is full: the encoder is that far behind.
  template <class Fill>
  Staged stage(zov_geyser_common::StagedKind kind, std::size_t size, Fill&& fill) {
    if (!accepting_.load(std::memory_order_acquire)) return Staged::Refused;
    if (size > staging_.max_entry()) return Staged::TooLarge;
    return write_entry(static_cast<uint32_t>(kind), size, fill) ? Staged::Taken : Staged::Dropped;
  }
  // Refuses messages from now on (a server that failed to start).
  void refuse();

  const std::shared_ptr<EventLog>& log() const { return log_; }

 private:
  enum class Sleep : int { Awake, Napping, Parked };
  // Messages that wait to be built again, and the most heap one may keep to
  // wait: with the usual transaction of a few KiB, some 10 MiB.
  static constexpr std::size_t kPooledMessages = 4096;
  static constexpr uint64_t kPooledHeapEach = 16u << 10;

  void run();
  // Writes one entry into the ring; false (logged: the event is dropped)
  // when the ring is full.
  template <class Fill>
  bool write_entry(uint32_t tag, std::size_t size, Fill&& fill) {
    if (!staging_.try_write(tag, size, fill)) {
      report_drop();
      return false;
    }
    on_staged();
    return true;
  }
  // After an event is staged: counts it and wakes a parked encoder.
  void on_staged();
  void report_drop();
  // Builds the message of one staged entry (a built one's bytes are no longer
  // held for the encoder), from `pool` when one is given. Thread-safe:
  // helpers call it at once, each with its own taker.
  zov_geyser_common::MessagePtr build_entry(uint32_t tag, std::span<const uint8_t> bytes,
                                            zov_geyser_common::MessagePool::Taker* pool = nullptr);
  // An event staged and not built yet: its bytes in the ring.
  struct StagedRef {
    uint32_t tag;
    std::span<const uint8_t> bytes;
  };
  // The events staged so far (up to a quarter of the ring), for
  // `encode_batch`, which builds them; their space is handed back after it.
  uint64_t take_staged(std::vector<StagedRef>& batch);
  void encode_batch(std::vector<StagedRef>& batch);
  // Encodes events [0, n) with the helpers, a chunk at a time, and appends
  // them in order on this thread while the rest are encoded.
  void encode_in_chunks(std::size_t n, const std::function<void(std::size_t, std::size_t, std::size_t)>& encode_range,
                        const std::function<void(std::size_t, std::size_t)>& append_range);
  // The frame of `message`, written into `slab`; empty when it cannot be
  // compressed or encoded (logged). Thread-safe: helpers call it at once,
  // each with its own slab.
  FrameSlab::Frame encode(const zov_geyser_common::Message& message,
                          const zov_geyser_common::PreparedDictionaries& dictionaries, FrameSlab& slab);

  std::shared_ptr<EventLog> log_;
  std::shared_ptr<PreparedHolder> prepared_;
  std::optional<zov_geyser_common::SampleSender> samples_;
  zov::metrics::Metrics metrics_;

  zov::runtime::StagingRing staging_;
  std::atomic<bool> accepting_{true};
  alignas(64) std::atomic<uint64_t> staged_{0};  // events staged
  alignas(64) std::atomic<uint64_t> built_{0};   // of them, taken by the encoder
  alignas(64) std::atomic<uint64_t> built_bytes_{0};  // held by published messages not taken yet
  std::atomic<int> sleep_{static_cast<int>(Sleep::Awake)};
  std::atomic<bool> stopping_{false};
  std::mutex lifecycle_mu_;  // orders start() against stop()
  std::thread thread_;
  std::unique_ptr<EncodeHelpers> helpers_;
  // Messages come back here when the log lets them go, and are built again
  // (see message_pool.hpp); one taker per encoding thread, the encoder's first.
  zov_geyser_common::MessagePool pool_{kPooledMessages, kPooledHeapEach};
  std::vector<std::unique_ptr<zov_geyser_common::MessagePool::Taker>> takers_;
  // The blocks the frames are written into, one slab per encoding thread.
  std::vector<FrameSlab> slabs_;
  std::vector<EncodedEvent> encoded_;  // encoder thread only
  std::vector<std::atomic<bool>> chunk_done_;  // per chunk of a shared batch: encoded
  // A message that cannot be compressed may be followed by many like it.
  zov::logger::RepeatLimiter compress_error_limiter_;
  zov::logger::RepeatLimiter encode_error_limiter_;
};

}  // namespace zov_geyser_server
