#pragma once
// The shared sequence of encoded events, from the encoder to every connection.
//
// The encoder (one thread) appends events in publication order, each with
// its frame already compressed and encoded once for all subscribers, and
// publishes them in batches. Every connection reads the sequence at its own
// pace through a `Cursor`; nothing is copied per connection: a connection
// sends the event's shared frame (`EncodedEvent::frame_for`).
//
// Memory: events live in segments chained oldest to newest. A cursor holds
// its segment, and each segment holds the next, so an event is freed once
// every cursor has passed it; the log itself holds the segment being written
// and the 64 full ones before it (at most 64 MiB of them, and an eighth of
// `max_behind_bytes`), so that it is the encoder, not a connection, that
// releases what every reader has passed (freed on the log's reclaiming
// thread while that keeps up, else on the encoder's); a reader that is
// further behind leaves the segments it passes to the reclaiming thread.
// `retained_bytes()` counts what is alive. Long chains are freed one
// segment at a time (never recursively), and whichever holder lets a
// segment go last (a cursor, a frame in flight, a connection that ends and
// hands its cursor to `dispose()`), the segment is freed on the log's
// reclaiming thread, so that freeing a large backlog stalls no connection.
// The frames a reader hands to its streams (`share_frame`) keep their
// segment, and so every later one, alive until the streams let them go;
// for the limits a reader is as far behind as the oldest frame its streams
// still hold (`in_flight_from`).
//
// Limits: every reader registers a `Reader`; after each batch the encoder
// drops (once, through the reader's drop callback) every reader that is more
// than `max_behind_events` events or `max_behind_bytes` bytes behind the
// newest event. The shapes of a transaction that readers build later count
// too: in `retained_bytes()` at once, and from the next batch on in how far
// behind a reader is that has not passed that batch.
//
// Threading: `append`, `publish` and `enforce_limits` belong to the encoder
// thread. A cursor is used by one thread at a time (its connection's strand).
// Everything else is thread-safe.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/channel_message.hpp"
#include "common/filters.hpp"
#include "common/message.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/types.hpp"
#include "quic/stream.hpp"
#include "runtime/waiter.hpp"
#include "server/frame_slab.hpp"

namespace zov_geyser_server {

using zov::quic::SharedBytes;

// The frame of `message` in one shared block; the codec's error when the
// message does not encode.
// Its heap is `frame_heap_bytes(size)` (frame_slab.hpp).
std::expected<SharedBytes, kelnor::codec::EncodeError> shared_frame(const zov_geyser_common::CompressedMessage& message);

// One published event, encoded. Immutable once published, except for the
// memoised shapes of a transaction, which are built on first use.
// What a log's events hold: `retained` bytes, and the bytes of shapes built
// since the last batch, charged to the next (see EventLog::publish()).
struct LogCounters {
  std::atomic<uint64_t> retained{0};
  std::atomic<uint64_t> uncharged_shape_bytes{0};
};

class EncodedEvent {
 public:
  EncodedEvent() = default;
  // A frame made by `shared_frame` (or empty) counts the heap of its block.
  EncodedEvent(zov_geyser_common::MessagePtr message,
               std::shared_ptr<const zov_geyser_common::PreparedDictionaries> dictionaries, SharedBytes frame);
  // A frame that counts `frame_heap` bytes of the heap (a slab's, say).
  EncodedEvent(zov_geyser_common::MessagePtr message,
               std::shared_ptr<const zov_geyser_common::PreparedDictionaries> dictionaries, SharedBytes frame,
               uint64_t frame_heap);

  const zov_geyser_common::Message& message() const { return *message_; }
  const zov_geyser_common::MessagePtr& message_ptr() const { return message_; }
  // What the filters ask of the message most (common/filters.hpp), kept
  // here beside the rest a connection reads of the event.
  const zov_geyser_common::MessageFacts& facts() const { return facts_; }
  // The set the payloads were compressed with.
  const std::shared_ptr<const zov_geyser_common::PreparedDictionaries>& dictionaries() const { return dictionaries_; }
  // The frame of the message as `filter` (one that allows it) shapes it;
  // empty when the message could not be encoded (it is then never sent).
  // It lives as long as the event.
  const SharedBytes& frame_for(const zov_geyser_common::Filter& filter) const;
  // The heap this event keeps alive (its message, its frame), as the
  // allocator counts it, without the shapes built later (and what holds them).
  uint64_t size() const { return size_; }
  // The heap of the shapes built so far.
  uint64_t shape_bytes() const;
  // Retained bytes of the log up to and including this event, counted from
  // the log's start.
  uint64_t end_bytes() const { return end_bytes_; }

 private:
  friend class EventLog;
  struct Shapes;
  // A transaction's shapes, made by the first reader that needs one other
  // than the whole: most events are only ever sent whole. Moved with the
  // event before it is published; made at most once, and freed with it.
  class LazyShapes {
   public:
    LazyShapes() = default;
    LazyShapes(LazyShapes&& other) noexcept : shapes_(other.shapes_.exchange(nullptr, std::memory_order_relaxed)) {}
    LazyShapes& operator=(LazyShapes&& other) noexcept {
      reset(other.shapes_.exchange(nullptr, std::memory_order_relaxed));
      return *this;
    }
    ~LazyShapes() { reset(nullptr); }
    Shapes* get() const { return shapes_.load(std::memory_order_acquire); }
    // The shapes, made now (and charged to `counters`) if nobody has.
    Shapes& get_or_make(LogCounters* counters) const;

   private:
    void reset(Shapes* shapes);
    mutable std::atomic<Shapes*> shapes_{nullptr};
  };

  zov_geyser_common::MessagePtr message_;
  std::shared_ptr<const zov_geyser_common::PreparedDictionaries> dictionaries_;
  SharedBytes frame_;
  LazyShapes shapes_;
  // Adds `bytes` of `shapes` to the log's retained and uncharged bytes.
  static void charge_shape_bytes(const Shapes& shapes, uint64_t bytes);

  LogCounters* counters_ = nullptr;  // of the log that holds the event
  uint64_t size_ = 0;
  uint64_t end_bytes_ = 0;
  zov_geyser_common::MessageFacts facts_;
};

class EventLog {
 public:
  static constexpr uint32_t kSegmentSize = 512;

  class Segment;
  class SegmentPin;
  class Reclaimer;
  using Counters = LogCounters;
  // A reader's position: the next event it will read.
  struct Cursor {
    std::shared_ptr<Segment> segment;
    uint32_t index = 0;
    uint64_t seq = 0;
    uint64_t end_bytes = 0;  // EncodedEvent::end_bytes() of the event before it, when taken
    // The reader's own holders of the segments its shared frames come
    // from, oldest first.
    std::vector<std::shared_ptr<SegmentPin>> pins;
  };
  // Where a reader stands, for the limits.
  struct Position {
    uint64_t seq = 0;
    uint64_t end_bytes = 0;
  };

  // What the encoder knows of a reader, to enforce the limits.
  struct Reader {
    std::atomic<uint64_t> seq{0};        // its cursor's sequence number
    std::atomic<uint64_t> end_bytes{0};  // end_bytes() of the last event it passed
    std::atomic<bool> dropped{false};
    std::function<void()> on_drop;  // called once, on the encoder thread
  };

  struct Limits {
    uint64_t max_behind_events = 1'000'000;
    uint64_t max_behind_bytes = 1ull << 30;
  };

  explicit EventLog(Limits limits);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // ---- encoder side ----
  void append(EncodedEvent event);
  // Makes the appended events visible and wakes the parked readers.
  void publish();
  void enforce_limits();

  // ---- reader side ----
  // A cursor at the newest end: it reads what is published from now on.
  Cursor cursor_at_head();
  // The event at `cursor`, or nullptr when it has read everything published.
  // A segment the cursor leaves and alone kept alive goes to the reclaiming
  // thread: a reader that lags behind the recent segments would otherwise
  // free every event it passes, and fall further behind for it.
  const EncodedEvent* peek(Cursor& cursor);
  void advance(Cursor& cursor) const;
  // `frame`, a frame of `event` (the one just peeked at `cursor`), as a
  // handle for the reader's streams to keep until the peer has it. The
  // handle keeps the event's segment alive through a holder of the reader's
  // own, made once per segment, and not through the frame's count: every
  // connection that sends the frame would otherwise write to that one
  // count, twice per frame.
  SharedBytes share_frame(Cursor& cursor, const EncodedEvent& event, const SharedBytes& frame);
  // The position of the oldest event whose segment the cursor's shared
  // frames still hold, once they have left the cursor's segment; nullopt
  // when none is held but the cursor's own. Lets go of the holders of
  // segments whose frames are all let go.
  std::optional<Position> in_flight_from(Cursor& cursor);
  // Arranges for `waiter` to be woken once an event of one of `kinds` is
  // published past `cursor` (at once if one already is), or once so much of
  // other kinds has been published (16,384 events or 32 MiB, a sixteenth of a
  // limit if that is less) that the reader should move its position on, so
  // that it neither holds memory nor comes near the limits. A reader is thus
  // not woken for batches it has no use for.
  void wake_when_published(const Cursor& cursor, zov_geyser_common::KindMask kinds,
                           zov::runtime::Waiter<zov::runtime::WakeReason> waiter);
  std::shared_ptr<Reader> add_reader(const Cursor& at, std::function<void()> on_drop);
  void remove_reader(const std::shared_ptr<Reader>& reader);
  // Frees what `cursor` alone keeps alive, on the reclaiming thread (and
  // what its shared frames keep alive, once they are let go).
  void dispose(Cursor cursor);

  // The `DictionaryUpdate` frame of `set`, built once per set.
  SharedBytes dictionary_frame(const std::shared_ptr<const zov_geyser_common::PreparedDictionaries>& set);

  uint64_t published_seq() const { return published_seq_.load(std::memory_order_acquire); }
  uint64_t published_end_bytes() const { return published_end_bytes_.load(std::memory_order_relaxed); }
  uint64_t retained_bytes() const { return counters_->retained.load(std::memory_order_relaxed); }
  std::size_t reader_count() const;

 private:
  // Drops the cursor's pins of segments it has left whose frames are all let go.
  static void let_go_of_passed_pins(Cursor& cursor);
  // A segment whose last holder, whoever that is, hands it to the reclaimer.
  std::shared_ptr<Segment> make_segment(uint64_t first);
  // Segments waiting for the reclaimer beyond which the encoder frees the
  // ones it lets go itself.
  static constexpr std::size_t kReclaimBacklog = 16;

  const Limits limits_;
  // Shared with the segments, which may outlive the log, and through them
  // with the shapes their events build.
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  // Frees the segments let go (see make_segment); only the log holds it.
  std::shared_ptr<Reclaimer> reclaimer_;

  // The encoder keeps the segments readers have most likely just left, so
  // that it releases them rather than the connection that passes them last:
  // freeing memory another thread allocated costs a connection's thread far
  // more than the encoder's or the reclaiming thread's.
  static constexpr std::size_t kRecentSegments = 64;
  // At most 64 MiB, and an eighth of the byte limit, which the memory
  // budget is made of.
  const uint64_t recent_bytes_limit_ = std::min<uint64_t>(64ull << 20, limits_.max_behind_bytes / 8);
  void keep_recent(std::shared_ptr<Segment> full);

  // Encoder thread only.
  std::shared_ptr<Segment> head_;
  std::deque<std::shared_ptr<Segment>> recent_;
  uint64_t recent_bytes_ = 0;
  uint64_t next_seq_ = 0;
  uint64_t end_bytes_ = 0;
  zov_geyser_common::KindMask unpublished_kinds_ = 0;
  std::vector<zov::runtime::Waiter<zov::runtime::WakeReason>> to_wake_;

  std::atomic<uint64_t> published_seq_{0};      // events [0, published_seq_) are readable
  std::atomic<uint64_t> published_end_bytes_{0};

  mutable std::mutex mu_;  // guards head_ for cursor_at_head, the waiters and the readers
  std::shared_ptr<Segment> published_head_;
  struct Parked {
    zov::runtime::Waiter<zov::runtime::WakeReason> waiter;
    zov_geyser_common::KindMask kinds;
    uint64_t since_seq;
    uint64_t since_end_bytes;
  };
  std::vector<Parked> parked_;
  std::vector<std::shared_ptr<Reader>> readers_;

  struct DictionaryFrame {
    std::weak_ptr<const zov_geyser_common::PreparedDictionaries> set;
    const zov_geyser_common::PreparedDictionaries* address = nullptr;
    SharedBytes frame;
  };
  std::mutex dictionary_mu_;
  std::vector<DictionaryFrame> dictionary_frames_;  // the last few sets
};

}  // namespace zov_geyser_server
