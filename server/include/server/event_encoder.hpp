#pragma once
// The encoder: takes the node's messages and appends them, compressed and
// framed once, to the event log.
//
// `publish` is what the node's threads call: it appends the message to the
// intake under a short mutex and returns. It never waits for the encoder and
// wakes it only when the encoder has gone to sleep for lack of work; while
// events keep coming, the encoder finds them on its own, in batches.
//
// The encoder thread takes everything in the intake at once, compresses each
// message with the dictionary set current for that batch (one snapshot per
// batch), hands each categorised payload to the trainer once (whatever the
// number of subscribers), frames the result, appends it to the log, then
// publishes the batch and enforces the log's limits. When a batch is large
// (the encoder fell behind the node), up to two helper threads compress
// parts of it at the same time; the events are still appended in order.
//
// Lifetime: the thread starts with `start()` and is joined by `stop()` (or the
// destructor); a `start()` after `stop()` does nothing; messages published
// once stopped are refused.
//
// Threading: `publish` from any thread; `start`, `stop` from one owner thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/channel_message.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/message_compression.hpp"
#include "logger/repeat_limiter.hpp"
#include "metrics/plugin_metrics.hpp"
#include "runtime/atomic_holder.hpp"
#include "server/event_log.hpp"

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

  // False once the encoder is stopped for good or was never started.
  bool publish(zov_geyser_common::MessagePtr message);
  // Refuses messages from now on (a server that failed to start).
  void refuse();

  const std::shared_ptr<EventLog>& log() const { return log_; }

 private:
  enum class Sleep : int { Awake, Napping, Parked };

  void run();
  void encode_batch(std::vector<zov_geyser_common::MessagePtr>& batch);
  // The frame of `message`; null when it cannot be compressed or encoded
  // (logged). Thread-safe: helpers call it at once.
  SharedBytes encode(const zov_geyser_common::Message& message,
                     const zov_geyser_common::PreparedDictionaries& dictionaries);
  bool take_batch(std::vector<zov_geyser_common::MessagePtr>& batch);

  std::shared_ptr<EventLog> log_;
  std::shared_ptr<PreparedHolder> prepared_;
  std::optional<zov_geyser_common::SampleSender> samples_;
  zov::metrics::Metrics metrics_;

  std::mutex intake_mu_;
  std::vector<zov_geyser_common::MessagePtr> intake_;
  bool accepting_ = true;  // guarded by intake_mu_
  std::atomic<int> sleep_{static_cast<int>(Sleep::Awake)};
  std::atomic<bool> stopping_{false};
  std::mutex lifecycle_mu_;  // orders start() against stop()
  std::thread thread_;
  std::unique_ptr<EncodeHelpers> helpers_;
  std::vector<EncodedEvent> encoded_;  // encoder thread only
  // A message that cannot be compressed may be followed by many like it.
  zov::logger::RepeatLimiter compress_error_limiter_;
  zov::logger::RepeatLimiter encode_error_limiter_;
};

}  // namespace zov_geyser_server
