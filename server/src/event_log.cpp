#include "server/event_log.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "common/filters.hpp"
#include "common/heap_bytes.hpp"
#include "common/message_compression.hpp"
#include "logger/log.hpp"
#include "server/connection_handler.hpp"
#include "server/server_startup.hpp"

namespace zov_geyser_server {

namespace common = zov_geyser_common;

// ---- segments ----

// The shaped frames of a transaction, built by the readers that need them.
// Their heap is added to the log's retained bytes and, as uncharged shape
// bytes, to what the readers that have not passed the event are behind by.
struct EncodedEvent::Shapes {
  explicit Shapes(LogCounters* log_counters) : counters(log_counters) {}

  std::mutex mu;
  std::array<SharedBytes, common::kShapeCount> frames;
  // Its own block (made by `new`) and the frames built.
  uint64_t bytes = own_bytes();  // guarded by mu
  // The log's counters, which the segment that holds the event keeps alive.
  LogCounters* const counters;

  static uint64_t own_bytes() { return common::allocated_bytes(sizeof(Shapes)); }
};

EncodedEvent::Shapes& EncodedEvent::LazyShapes::get_or_make(LogCounters* counters) const {
  if (Shapes* shapes = get()) return *shapes;
  auto* fresh = new Shapes(counters);
  Shapes* expected = nullptr;
  if (!shapes_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    delete fresh;  // another reader made them first
    return *expected;
  }
  charge_shape_bytes(*fresh, Shapes::own_bytes());
  return *fresh;
}

void EncodedEvent::LazyShapes::reset(Shapes* shapes) {
  delete shapes_.exchange(shapes, std::memory_order_relaxed);
}

class EventLog::Segment {
 public:
  Segment(uint64_t first, std::shared_ptr<Counters> counters) : first_seq(first), counters_(std::move(counters)) {}
  ~Segment() {
    // No reader is left to build a shape of these events.
    uint64_t shapes = 0;
    for (uint32_t i = 0; i < count; ++i) shapes += events[i].shape_bytes();
    counters_->retained.fetch_sub(bytes + shapes, std::memory_order_relaxed);
    // Free the chain behind this one a segment at a time: a recursive
    // release of a long backlog would overflow the stack.
    std::shared_ptr<Segment> rest = std::move(next);
    while (rest && rest.use_count() == 1) {
      std::shared_ptr<Segment> after = std::move(rest->next);
      rest.reset();
      rest = std::move(after);
    }
  }

  void add(EncodedEvent event) {
    bytes += event.size();
    counters_->retained.fetch_add(event.size(), std::memory_order_relaxed);
    event.counters_ = counters_.get();
    events[count++] = std::move(event);
  }

  uint64_t retained_bytes() const { return bytes; }

  const uint64_t first_seq;
  std::array<EncodedEvent, kSegmentSize> events;
  uint32_t count = 0;  // written by the encoder; readers go by the published sequence
  // Set by the encoder before the first event past this segment is published.
  std::shared_ptr<Segment> next;

 private:
  uint64_t bytes = 0;
  std::shared_ptr<Counters> counters_;
};

// Frees segments on a thread of its own. A segment's last reference may go
// on any thread (the encoder's, a connection's, this one's); the segment's
// deleter hands it here, so that freeing a long backlog stalls none of them,
// whichever of its holders happens to let go last.
class EventLog::Reclaimer {
 public:
  Reclaimer() : thread_([this] { run(); }) {}
  ~Reclaimer() { stop(); }
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  // Frees what waits, then ends the thread; what comes after is freed where
  // it is let go. Never called on the reclaimer's own thread: only the log
  // holds the reclaimer, and segments hold the log not at all.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void take(Segment* segment) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_ && (!t_frees_when_behind || waiting_.size() < kReclaimBacklog)) {
        waiting_.push_back(segment);
        cv_.notify_one();
        return;
      }
    }
    delete segment;
  }

  // While one lives, the thread that made it frees a segment itself when
  // this many already wait: the encoder's, so that what waits stays bounded.
  class FreeHereWhenBehind {
   public:
    FreeHereWhenBehind() { t_frees_when_behind = true; }
    ~FreeHereWhenBehind() { t_frees_when_behind = false; }
    FreeHereWhenBehind(const FreeHereWhenBehind&) = delete;
    FreeHereWhenBehind& operator=(const FreeHereWhenBehind&) = delete;
  };

 private:
  void run() {
    pthread_setname_np(pthread_self(), "zov-geyser-gc");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      Segment* segment = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      delete segment;
      lock.lock();
    }
  }

  static thread_local bool t_frees_when_behind;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Segment*> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

thread_local bool EventLog::Reclaimer::t_frees_when_behind = false;

std::shared_ptr<EventLog::Segment> EventLog::make_segment(uint64_t first) {
  // The deleter holds the reclaimer weakly: a segment that outlives the log
  // (held by a frame still in flight) is freed where it is let go.
  return std::shared_ptr<Segment>(new Segment(first, counters_),
                                  [reclaimer = std::weak_ptr<Reclaimer>(reclaimer_)](Segment* segment) {
                                    if (auto r = reclaimer.lock())
                                      r->take(segment);
                                    else
                                      delete segment;
                                  });
}

// ---- events ----

std::expected<SharedBytes, kelnor::codec::EncodeError> shared_frame(const common::CompressedMessage& message) {
  auto size = message.binary_stream_size();
  if (!size) return std::unexpected(std::move(size.error()));
  return SharedBytes::make(*size, [&](std::span<uint8_t> out) { message.write_binary_stream(out); });
}

EncodedEvent::EncodedEvent(common::MessagePtr message, std::shared_ptr<const common::PreparedDictionaries> dictionaries,
                           SharedBytes frame)
    : EncodedEvent(std::move(message), std::move(dictionaries), frame, frame ? frame_heap_bytes(frame.size()) : 0) {}

EncodedEvent::EncodedEvent(common::MessagePtr message, std::shared_ptr<const common::PreparedDictionaries> dictionaries,
                           SharedBytes frame, uint64_t frame_heap)
    : message_(std::move(message)),
      dictionaries_(std::move(dictionaries)),
      frame_(std::move(frame)),
      facts_(common::MessageFacts::of(*message_)) {
  size_ = sizeof(EncodedEvent) + common::heap_bytes(*message_) + frame_heap;
}

const SharedBytes& EncodedEvent::frame_for(const common::Filter& filter) const {
  static const SharedBytes none;
  // Only transactions have shapes: the others are sent without a look at
  // the message.
  if (!frame_ || !message_->transaction()) return frame_;
  const std::size_t shape = common::shape_of(filter, *message_);
  if (shape == 0) return frame_;
  Shapes& shapes = shapes_.get_or_make(counters_);
  std::lock_guard lock(shapes.mu);
  SharedBytes& frame = shapes.frames[shape];
  if (!frame) {
    // Built once, by the first connection that needs this shape, with the
    // event's own dictionary set; shaped copies are never sampled.
    auto shaped = filter.transform(message_);
    auto compressed = common::compress_message(*shaped, *dictionaries_);
    if (!compressed) return none;
    auto shaped_frame = shared_frame(*compressed);
    if (!shaped_frame) return none;
    frame = std::move(*shaped_frame);
    const uint64_t cost = frame_heap_bytes(frame.size());
    shapes.bytes += cost;
    charge_shape_bytes(shapes, cost);
  }
  return frame;
}

void EncodedEvent::charge_shape_bytes(const Shapes& shapes, uint64_t bytes) {
  if (!shapes.counters) return;
  shapes.counters->retained.fetch_add(bytes, std::memory_order_relaxed);
  shapes.counters->uncharged_shape_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t EncodedEvent::shape_bytes() const {
  Shapes* shapes = shapes_.get();
  if (!shapes) return 0;
  std::lock_guard lock(shapes->mu);
  return shapes->bytes;
}

// ---- the log ----

EventLog::EventLog(Limits limits) : limits_(limits), reclaimer_(std::make_shared<Reclaimer>()) {
  head_ = make_segment(0);
  published_head_ = head_;
}

EventLog::~EventLog() {
  // What waits is freed first; the segments the log holds, after.
  reclaimer_->stop();
}

void EventLog::append(EncodedEvent event) {
  if (head_->count == kSegmentSize) {
    auto next = make_segment(next_seq_);
    head_->next = next;
    keep_recent(std::move(head_));
    head_ = std::move(next);
  }
  end_bytes_ += event.size();
  unpublished_kinds_ |= zov_geyser_common::kind_of(event.message());
  event.end_bytes_ = end_bytes_;
  head_->add(std::move(event));
  ++next_seq_;
}

void EventLog::keep_recent(std::shared_ptr<Segment> full) {
  recent_bytes_ += full->retained_bytes();
  recent_.push_back(std::move(full));
  while (recent_.size() > kRecentSegments || recent_bytes_ > recent_bytes_limit_) {
    recent_bytes_ -= recent_.front()->retained_bytes();
    // Unless a reader is still on it, it is freed now: on the reclaiming
    // thread while that keeps up, so that the encoder's own time goes to
    // encoding, and here when it does not, so that what waits to be freed
    // stays bounded.
    Reclaimer::FreeHereWhenBehind bounded;
    recent_.pop_front();
  }
}

void EventLog::publish() {
  // Half of what the encoder keeps, so that a reader that moves on releases
  // nothing itself; less when the limits are tight.
  const uint64_t catch_up_events =
      std::min<uint64_t>(limits_.max_behind_events / 16, kRecentSegments * kSegmentSize / 2);
  const uint64_t catch_up_bytes = std::min<uint64_t>(limits_.max_behind_bytes / 16, recent_bytes_limit_ / 2);
  // Shapes built since the last batch count as if they came with it: every
  // reader that has not passed their events is behind by them, and one that
  // has is behind by a little more than it is, for a batch.
  end_bytes_ += counters_->uncharged_shape_bytes.exchange(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    published_end_bytes_.store(end_bytes_, std::memory_order_relaxed);
    if (published_seq_.load(std::memory_order_relaxed) == next_seq_) return;
    published_head_ = head_;
    published_seq_.store(next_seq_, std::memory_order_release);
    const auto kinds = std::exchange(unpublished_kinds_, 0);
    std::erase_if(parked_, [&](Parked& p) {
      if (!p.waiter.active()) return true;  // cancelled
      const bool wanted = (p.kinds & kinds) != 0 || next_seq_ - p.since_seq >= catch_up_events ||
                          end_bytes_ - p.since_end_bytes >= catch_up_bytes;
      if (wanted) to_wake_.push_back(std::move(p.waiter));
      return wanted;
    });
  }
  for (auto& w : to_wake_) w.complete(zov::runtime::WakeReason::Notified);
  to_wake_.clear();
}

void EventLog::enforce_limits() {
  const uint64_t head_seq = published_seq_.load(std::memory_order_relaxed);
  const uint64_t head_bytes = published_end_bytes_.load(std::memory_order_relaxed);
  std::vector<std::shared_ptr<Reader>> laggards;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : readers_) {
      if (r->dropped.load(std::memory_order_relaxed)) continue;
      const uint64_t behind = head_seq - std::min(head_seq, r->seq.load(std::memory_order_relaxed));
      const uint64_t behind_bytes = head_bytes - std::min(head_bytes, r->end_bytes.load(std::memory_order_relaxed));
      if (behind > limits_.max_behind_events || behind_bytes > limits_.max_behind_bytes) {
        r->dropped.store(true, std::memory_order_release);
        laggards.push_back(r);
      }
    }
  }
  for (auto& r : laggards)
    if (r->on_drop) r->on_drop();
}

EventLog::Cursor EventLog::cursor_at_head() {
  std::lock_guard lock(mu_);
  const uint64_t seq = published_seq_.load(std::memory_order_relaxed);
  return Cursor{published_head_, static_cast<uint32_t>(seq - published_head_->first_seq), seq,
                published_end_bytes_.load(std::memory_order_relaxed), {}};
}

const EncodedEvent* EventLog::peek(Cursor& cursor) {
  if (cursor.seq >= published_seq_.load(std::memory_order_acquire)) return nullptr;
  if (cursor.index == kSegmentSize) {
    // Left alone holding the segment, the cursor lets it go to the
    // reclaiming thread (the segment's deleter hands it there).
    cursor.segment = cursor.segment->next;
    cursor.index = 0;
  }
  return &cursor.segment->events[cursor.index];
}

void EventLog::advance(Cursor& cursor) const {
  ++cursor.index;
  ++cursor.seq;
}

// Held by a reader's shared frames and its cursor; the segment it keeps
// goes to the reclaiming thread if the pin is its last holder.
class EventLog::SegmentPin {
 public:
  SegmentPin(std::shared_ptr<Segment> segment, Position first_shared)
      : first_shared(first_shared), segment_(std::move(segment)) {}
  SegmentPin(const SegmentPin&) = delete;
  SegmentPin& operator=(const SegmentPin&) = delete;

  const Segment* segment() const { return segment_.get(); }

  // The first event whose frame was shared through this pin.
  const Position first_shared;

 private:
  std::shared_ptr<Segment> segment_;
};

SharedBytes EventLog::share_frame(Cursor& cursor, const EncodedEvent& event, const SharedBytes& frame) {
  if (cursor.pins.empty() || cursor.pins.back()->segment() != cursor.segment.get()) {
    let_go_of_passed_pins(cursor);
    const Position first{cursor.seq, event.end_bytes() - event.size()};
    cursor.pins.push_back(std::make_shared<SegmentPin>(cursor.segment, first));
  }
  return SharedBytes::owned_by(cursor.pins.back(), frame.span());
}

void EventLog::let_go_of_passed_pins(Cursor& cursor) {
  // A pin only the cursor holds has no frame in flight.
  std::erase_if(cursor.pins, [&](const std::shared_ptr<SegmentPin>& pin) {
    return pin.use_count() == 1 && pin->segment() != cursor.segment.get();
  });
}

std::optional<EventLog::Position> EventLog::in_flight_from(Cursor& cursor) {
  let_go_of_passed_pins(cursor);
  for (const auto& pin : cursor.pins)
    if (pin->segment() != cursor.segment.get()) return pin->first_shared;
  return std::nullopt;
}

void EventLog::wake_when_published(const Cursor& cursor, zov_geyser_common::KindMask kinds,
                                   zov::runtime::Waiter<zov::runtime::WakeReason> waiter) {
  {
    std::lock_guard lock(mu_);
    if (cursor.seq >= published_seq_.load(std::memory_order_relaxed)) {
      parked_.push_back(Parked{std::move(waiter), kinds, cursor.seq,
                               published_end_bytes_.load(std::memory_order_relaxed)});
      return;
    }
  }
  waiter.complete(zov::runtime::WakeReason::Notified);
}

std::shared_ptr<EventLog::Reader> EventLog::add_reader(const Cursor& at, std::function<void()> on_drop) {
  auto reader = std::make_shared<Reader>();
  reader->seq.store(at.seq, std::memory_order_relaxed);
  // Where the cursor was taken, like its sequence number: what was published
  // since counts as not read.
  reader->end_bytes.store(at.end_bytes, std::memory_order_relaxed);
  reader->on_drop = std::move(on_drop);
  std::lock_guard lock(mu_);
  readers_.push_back(reader);
  return reader;
}

void EventLog::remove_reader(const std::shared_ptr<Reader>& reader) {
  std::lock_guard lock(mu_);
  std::erase(readers_, reader);
}

std::size_t EventLog::reader_count() const {
  std::lock_guard lock(mu_);
  return readers_.size();
}

SharedBytes EventLog::dictionary_frame(const std::shared_ptr<const common::PreparedDictionaries>& set) {
  std::lock_guard lock(dictionary_mu_);
  // A set still alive cannot share its address with another.
  std::erase_if(dictionary_frames_, [](const DictionaryFrame& f) { return f.set.expired(); });
  for (const auto& f : dictionary_frames_)
    if (f.address == set.get()) return f.frame;
  auto frame = SharedBytes::copy_of(dictionary_update_frame(set->dictionaries()));
  dictionary_frames_.push_back({set, set.get(), frame});
  return frame;
}

void EventLog::dispose(Cursor cursor) {
  // What it alone holds goes to the reclaiming thread as it is let go.
  cursor.pins.clear();
  cursor.segment.reset();
}

}  // namespace zov_geyser_server
