// The event log's memory: what a reader alone keeps alive is freed off the
// reader's thread, whether the reader passes it, ends, or lets go of the
// frames it shared, and what no reader holds any more is freed off the
// encoder's.
#include "server/event_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/message_compression.hpp"

namespace zov_geyser_server {
namespace {

namespace common = zov_geyser_common;

// Where and when the messages of a test were destroyed.
struct Destructions {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() >= count; });
  }
};

common::MessagePtr traced_slot(uint64_t n, Destructions& destructions) {
  return common::MessagePtr(new common::Message{common::SlotMeta{n, n - 1, common::SlotStatus::Processed}},
                            [&destructions](const common::Message* message) {
                              delete message;
                              std::lock_guard lock(destructions.mu);
                              destructions.threads.push_back(std::this_thread::get_id());
                              destructions.cv.notify_all();
                            });
}

// The frame of `event`, a slot's, peeked at `cursor`, as a connection hands it to its streams.
SharedBytes share_slot_frame(EventLog& log, EventLog::Cursor& cursor, const EncodedEvent& event) {
  const common::Filter slots{common::filter_kind::Slot{}};
  return log.share_frame(cursor, event, event.frame_for(slots));
}

TEST(EventLogTest, WhatTheLogLetsGoIsFreedOnTheReclaimingThread) {
  enum class Leave { ByPassing, ByEnding, ByDroppingItsCursor, ByLettingGoOfItsFrames, Unread };
  struct Case {
    const char* what;
    Leave leave;
  };
  const Case cases[] = {{"a reader that passes a segment", Leave::ByPassing},
                        {"a reader that ends", Leave::ByEnding},
                        {"a reader whose cursor is destroyed, not disposed of", Leave::ByDroppingItsCursor},
                        {"a reader whose streams let go of a frame after it passed it",
                         Leave::ByLettingGoOfItsFrames},
                        {"no reader, past the log's recent segments", Leave::Unread}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Destructions destructions;
    {
      // A byte limit this small leaves the log no recent segments of its
      // own: the reader's cursor is the last holder of what it has read.
      // Unread, the log's own recent segments are the last holders of the
      // oldest events, and the encoder releases them as new ones come.
      auto log = std::make_shared<EventLog>(c.leave == Leave::Unread ? EventLog::Limits{}
                                                                      : EventLog::Limits{1'000'000, 64});
      EventLog::Cursor cursor = log->cursor_at_head();
      if (c.leave == Leave::Unread) log->dispose(std::move(cursor));
      const uint64_t events = c.leave == Leave::Unread ? 66 * EventLog::kSegmentSize + 1 : EventLog::kSegmentSize + 1;
      const std::vector<uint8_t> frame_bytes{1, 2, 3};
      for (uint64_t n = 1; n <= events; ++n) {
        log->append(EncodedEvent(traced_slot(n, destructions), nullptr, SharedBytes::copy_of(frame_bytes)));
        if (n % 64 == 0) log->publish();
      }
      log->publish();

      if (c.leave == Leave::ByPassing || c.leave == Leave::ByLettingGoOfItsFrames) {
        SharedBytes in_flight;
        for (uint64_t n = 0; n < events; ++n) {
          const EncodedEvent* event = log->peek(cursor);
          ASSERT_NE(event, nullptr) << "event " << n;
          if (n == 0 && c.leave == Leave::ByLettingGoOfItsFrames) in_flight = share_slot_frame(*log, cursor, *event);
          log->advance(cursor);
        }
        if (in_flight) {
          {
            std::lock_guard lock(destructions.mu);
            EXPECT_TRUE(destructions.threads.empty()) << "freed while a frame of it was in flight";
          }
          EXPECT_TRUE(std::ranges::equal(in_flight.span(), frame_bytes));
          in_flight = {};
          EXPECT_FALSE(log->in_flight_from(cursor));
        }
      } else if (c.leave == Leave::ByEnding) {
        log->dispose(std::move(cursor));
      } else if (c.leave == Leave::ByDroppingItsCursor) {
        EventLog::Cursor destroyed = std::move(cursor);
      }
      ASSERT_TRUE(destructions.wait_for(EventLog::kSegmentSize));
      std::lock_guard lock(destructions.mu);
      for (std::size_t i = 0; i < EventLog::kSegmentSize; ++i)
        ASSERT_NE(destructions.threads[i], std::this_thread::get_id()) << "message " << i;
    }
  }
}

// Two readers on two threads pass the same segment at the same moment, many
// times over: whichever lets go last, the segment is freed on the reclaiming
// thread, never on either reader's.
TEST(EventLogTest, TwoReadersPassingASegmentAtOnceLeaveTheFreeingToTheReclaimingThread) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Destructions destructions;
    std::thread::id reader_threads[2];
    {
      auto log = std::make_shared<EventLog>(EventLog::Limits{1'000'000, 64});
      EventLog::Cursor cursors[2] = {log->cursor_at_head(), log->cursor_at_head()};
      const std::vector<uint8_t> frame_bytes{1, 2, 3};
      for (uint64_t n = 1; n <= EventLog::kSegmentSize + 1; ++n)
        log->append(EncodedEvent(traced_slot(n, destructions), nullptr, SharedBytes::copy_of(frame_bytes)));
      log->publish();
      // Both readers have passed every event of the first segment; the
      // next peek takes each onto the second.
      for (auto& cursor : cursors)
        for (uint64_t n = 0; n < EventLog::kSegmentSize; ++n) {
          ASSERT_NE(log->peek(cursor), nullptr);
          log->advance(cursor);
        }

      std::atomic<int> ready{0};
      std::vector<std::thread> readers;
      for (int r = 0; r < 2; ++r)
        readers.emplace_back([&, r] {
          reader_threads[r] = std::this_thread::get_id();
          ready.fetch_add(1);
          while (ready.load() < 2) {
          }
          (void)log->peek(cursors[r]);
        });
      for (auto& t : readers) t.join();
      ASSERT_TRUE(destructions.wait_for(EventLog::kSegmentSize));
      for (auto& cursor : cursors) log->dispose(std::move(cursor));
    }
    std::lock_guard lock(destructions.mu);
    for (std::size_t i = 0; i < EventLog::kSegmentSize; ++i)
      for (const auto& reader : reader_threads)
        ASSERT_NE(destructions.threads[i], reader) << "message " << i << " freed by a reader";
  }
}

// A connection's streams may hold a frame after the server and its log are
// gone; the frame stays whole, and letting go of it frees its events.
TEST(EventLogTest, ASharedFrameOutlivesTheLog) {
  Destructions destructions;
  const std::vector<uint8_t> frame_bytes{7, 8, 9};
  SharedBytes in_flight;
  {
    auto log = std::make_shared<EventLog>(EventLog::Limits{});
    EventLog::Cursor cursor = log->cursor_at_head();
    log->append(EncodedEvent(traced_slot(1, destructions), nullptr, SharedBytes::copy_of(frame_bytes)));
    log->publish();
    const EncodedEvent* event = log->peek(cursor);
    ASSERT_NE(event, nullptr);
    in_flight = share_slot_frame(*log, cursor, *event);
    log->advance(cursor);
    log->dispose(std::move(cursor));
  }
  EXPECT_TRUE(std::ranges::equal(in_flight.span(), frame_bytes));
  in_flight = {};
  EXPECT_TRUE(destructions.wait_for(1));
}

// A transaction whose message a filter that keeps no details strips: the
// shape it builds is smaller, but memory all the same.
common::MessagePtr transaction(uint64_t n) {
  common::Transaction t;
  t.slot_identifier = n;
  t.signatures = {kelnor::TypedSignature(std::vector<uint8_t>(64, 1))};
  kelnor::legacy::Message m;
  m.account_keys.resize(12);
  m.instructions.push_back({2, std::vector<uint8_t>(12, 1), std::vector<uint8_t>(400, 3)});
  t.message = kelnor::VersionedMessage{m};
  return common::make_message(common::Box<common::Transaction>(std::move(t)));
}

// Shapes are built by the readers that need them, after the event was
// appended; a reader that has not passed them is behind by them too, so
// that the byte limit bounds the memory they hold.
TEST(EventLogTest, ShapesBuiltByReadersCountAgainstTheByteLimit) {
  auto set = std::make_shared<const common::PreparedDictionaries>(common::Dictionaries::create(0));
  std::vector<EncodedEvent> events;
  uint64_t event_bytes = 0;
  for (uint64_t n = 1; n <= 20; ++n) {
    common::MessagePtr message = transaction(n);
    auto frame = common::compress_message(*message, *set)->to_binary_stream();
    ASSERT_TRUE(frame);
    events.emplace_back(message, set, SharedBytes::copy_of(*frame));
    event_bytes += events.back().size();
  }
  // Exactly the events' bytes: a reader behind by them alone is within it.
  auto log = std::make_shared<EventLog>(EventLog::Limits{1'000'000, event_bytes});
  EventLog::Cursor stalled_at = log->cursor_at_head();
  EventLog::Cursor reading = log->cursor_at_head();
  bool stalled_dropped = false, reader_dropped = false;
  auto stalled = log->add_reader(stalled_at, [&] { stalled_dropped = true; });
  auto reader = log->add_reader(reading, [&] { reader_dropped = true; });
  for (EncodedEvent& event : events) log->append(std::move(event));
  log->publish();
  log->enforce_limits();
  ASSERT_FALSE(stalled_dropped);

  const common::Filter keep_no_details{common::filter_kind::FilterTransaction{}};
  uint64_t shape_bytes = 0;
  while (const EncodedEvent* event = log->peek(reading)) {
    const SharedBytes shaped = event->frame_for(keep_no_details);
    ASSERT_TRUE(shaped);
    EXPECT_LT(shaped.size(), event->frame_for(common::Filter{common::filter_kind::AccountsExcluding{}}).size());
    shape_bytes += event->shape_bytes();
    reader->seq.store(reading.seq + 1);
    reader->end_bytes.store(event->end_bytes());
    log->advance(reading);
  }
  ASSERT_GT(shape_bytes, 0u);
  EXPECT_EQ(log->retained_bytes(), event_bytes + shape_bytes);

  log->publish();
  log->enforce_limits();
  EXPECT_TRUE(stalled_dropped) << "behind by " << event_bytes << " bytes of events and " << shape_bytes
                               << " of shapes";
  EXPECT_FALSE(reader_dropped);
  log->dispose(std::move(stalled_at));
  log->dispose(std::move(reading));
}

// A reader is registered with a cursor taken earlier (a connection holds the
// log from where it was accepted while its streams open): it is behind by
// everything published since, in bytes as in events.
TEST(EventLogTest, AReaderRegisteredLateIsBehindFromItsCursor) {
  Destructions destructions;
  constexpr uint64_t kEvents = 20;
  auto slots = [&] {
    std::vector<EncodedEvent> events;
    for (uint64_t n = 1; n <= kEvents; ++n) events.emplace_back(traced_slot(n, destructions), nullptr, SharedBytes{});
    return events;
  };
  uint64_t event_bytes = 0;
  for (const EncodedEvent& event : slots()) event_bytes += event.size();
  struct Case {
    const char* what;
    EventLog::Limits limits;
  };
  const Case cases[] = {{"past the byte limit", {1'000'000, event_bytes - 1}},
                        {"past the event limit", {kEvents - 1, 1ull << 30}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<EventLog>(c.limits);
    EventLog::Cursor accepted_at = log->cursor_at_head();
    for (EncodedEvent& event : slots()) log->append(std::move(event));
    log->publish();
    bool dropped = false;
    auto reader = log->add_reader(accepted_at, [&] { dropped = true; });
    log->enforce_limits();
    EXPECT_TRUE(dropped);
    log->remove_reader(reader);
    log->dispose(std::move(accepted_at));
  }
}

}  // namespace
}  // namespace zov_geyser_server
