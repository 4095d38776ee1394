#pragma once
// Reads relayed events back out of the JetStream stream, with a subscriber's
// filters, as the channel messages a subscriber of the plugin receives.
//
// Filters: `subject_filter_for` gives the narrowest one subject that still
// covers every filter (NATS 2.9 consumers take a single filter subject):
//   only slots -> P.slot.>, only blocks -> P.block, only transactions ->
//   P.tx.>, an account filter by one owner alone -> P.account.<owner>.>, by
//   one address alone -> P.account.*.<address> (a filter with both selects
//   either, so it needs P.account.>), other account filters -> P.account.>,
//   a mix of kinds -> P.>.
// Every message is then checked locally with the filters (the first that
// allows it, then its `transform`), exactly as the plugin would, so what the
// subject cannot express (memcmp, data size, transaction accounts, details)
// is applied here.
//
// Start: the newest events only (the default), everything kept, a stream
// sequence, a time (to the second), or the first event whose slot is at least S (found by
// bisection over the stream, whose slots grow along it). With a durable name
// the consumer is kept by the server: opened again with the same name it
// resumes after the last event handed out, and the start is ignored.
//
// A pull consumer: `next` fetches batches, hands out one event at a time and
// acknowledges each as it is handed out; `close` gives the fetched but not
// handed out ones back (so a durable consumer gets them next time at once).
// One thread at a time.
//
// The server removes an ephemeral consumer once no fetch of ours has waited
// on it for `inactive_threshold` (a reader that stopped calling `next`, or
// one slower than that between batches). When no fetch has brought messages
// for a quarter of that, `next` looks the consumer up before it fetches (so an
// idle reader asks every quarter threshold), and one the server removed is
// created again at the stream sequence after the last event it handed out or
// passed over: no event lost, none handed out twice.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel_message.hpp"
#include "common/types.hpp"

namespace zov::relay {

struct SourceStart {
  enum class Kind { Newest, All, Sequence, Time, Slot };
  Kind kind = Kind::Newest;
  uint64_t value = 0;  // the sequence, the slot, or the time in nanoseconds since the epoch
};

// "new", "all", "seq:N", "time:RFC3339 (UTC, Z)" or "slot:S".
std::expected<SourceStart, std::string> parse_source_start(std::string_view text);

std::string subject_filter_for(const std::vector<zov_geyser_common::Filter>& filters, std::string_view prefix);

struct SourceOptions {
  std::string nats_urls = "nats://127.0.0.1:4222";
  std::string stream = "KELNOR";
  std::string subject_prefix = "kelnor";
  std::vector<zov_geyser_common::Filter> filters;
  SourceStart start;
  std::string durable;  // empty: an ephemeral consumer
  int batch = 256;
  std::chrono::milliseconds inactive_threshold{30000};  // ephemeral consumers only
  std::chrono::milliseconds connect_timeout{10000};
};

struct SourcedEvent {
  zov_geyser_common::Message message;
  uint64_t stream_sequence = 0;
  std::string subject;
  std::size_t body_size = 0;
};

struct SourceError {
  enum class Kind {
    Timeout,  // nothing new in time
    Skipped,  // a message that is no event of ours (`message` says why); reading goes on
    Failed,   // the connection or the consumer failed
  };
  Kind kind;
  std::string message;
};

class JetStreamSource {
 public:
  static std::expected<std::unique_ptr<JetStreamSource>, std::string> open(SourceOptions options);
  ~JetStreamSource();
  JetStreamSource(const JetStreamSource&) = delete;
  JetStreamSource& operator=(const JetStreamSource&) = delete;

  std::expected<SourcedEvent, SourceError> next(std::chrono::milliseconds timeout);
  // Returns what was fetched but not handed out, flushes the acknowledgements
  // and closes; the destructor does it too.
  void close();

  const std::string& subject_filter() const;

  struct Impl;

 private:
  explicit JetStreamSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zov::relay
