#pragma once
// Publishes channel messages into a JetStream stream, asynchronously, with a
// bounded number of outstanding acknowledgements.
//
// `publish` encodes the event (see event_record.hpp), waits while
// `max_pending` publishes are outstanding, then hands the message to libnats
// with its deduplication id. The acknowledgement arrives on a libnats thread:
// a positive one counts the event as stored or as a duplicate; a failure (the
// server refused it, or no acknowledgement came within `ack_wait`, e.g.
// because the server was lost) puts the message on a retry list that the
// publisher's own retry thread sends again, with the same id, after
// `retry_delay`. A message stays outstanding until it is acknowledged, so a
// lost server stops the publishers instead of growing memory. An event larger
// than the server's maximum payload is logged and counted lost at once.
//
// Threads: `publish` may be called from any number of threads at once and
// blocks only its caller. The acknowledgement handler takes one mutex for a
// moment and never blocks on NATS. `finish` waits for the outstanding
// acknowledgements; whatever is still outstanding after it is counted lost.
// The destructor finishes with no wait, joins the retry thread and closes the
// connection; the shared state is freed by libnats's last callback of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/channel_message.hpp"
#include "relay/relay_stats.hpp"
#include "relay/stream_setup.hpp"

namespace zov::relay {

struct PublisherOptions {
  std::string nats_urls = "nats://127.0.0.1:4222";  // comma-separated
  StreamSettings stream;
  std::size_t max_pending = 4096;
  std::chrono::milliseconds ack_wait{5000};
  std::chrono::milliseconds retry_delay{250};
  std::chrono::milliseconds connect_timeout{10000};  // to reach a server and set the stream up
};

class JetStreamPublisher {
 public:
  // Connects, retrying until `connect_timeout`, and makes sure the stream exists.
  static std::expected<std::unique_ptr<JetStreamPublisher>, std::string> connect(PublisherOptions options,
                                                                                 std::shared_ptr<RelayStats> stats);
  ~JetStreamPublisher();
  JetStreamPublisher(const JetStreamPublisher&) = delete;
  JetStreamPublisher& operator=(const JetStreamPublisher&) = delete;

  // False only for an event the record encoding refuses (logged by the caller)
  // or once the publisher is closing.
  std::expected<void, std::string> publish(const zov_geyser_common::Message& message);
  // The same, but a wait for room among the outstanding ones also ends, with
  // the event not published, once `give_up` is set and `wake_waiting` called.
  std::expected<void, std::string> publish(const zov_geyser_common::Message& message,
                                           const std::atomic<bool>& give_up);
  // Wakes every publish waiting for room, so that those told to give up do.
  void wake_waiting();

  // Waits up to `timeout` until nothing is outstanding; true when nothing is.
  bool finish(std::chrono::milliseconds timeout);

  StreamOutcome stream_outcome() const;
  // The URL of the server the connection is on now, as `printable_urls`
  // shows it; empty while it has none.
  std::string connected_url() const;

  struct State;

 private:
  explicit JetStreamPublisher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zov::relay
