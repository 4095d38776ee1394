// The encoder: whether a batch is compressed by the encoder alone or with its
// helpers, the log holds every event once, in publication order, each with
// the frame that encoding it alone gives; staged events come out as the
// messages they stand for, in the order of the calls that staged them.
#include "server/event_encoder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../common/tests/random_events.hpp"
#include "sdk/codec.hpp"
#include "stage_as_node.hpp"

namespace zov_geyser_server {
namespace {

namespace common = zov_geyser_common;

common::MessagePtr account(uint64_t n) {
  common::AccountData data;
  data.pubkey.bytes.fill(static_cast<uint8_t>(n));
  data.slot = n;
  // Compressible data of varying length, so that frames differ in size.
  data.account.data.assign(64 + n % 700, static_cast<uint8_t>(n % 7));
  return common::make_message(std::move(data));
}

common::MessagePtr slot(uint64_t n) {
  return common::make_message(common::SlotMeta{n, n - 1, common::SlotStatus::Processed});
}

TEST(EventEncoderTest, EveryEventIsLoggedOnceInOrderWithItsOwnFrame) {
  struct Case {
    const char* what;
    uint64_t events;
  };
  // Published before the encoder starts, the events make one batch: small
  // ones the encoder takes alone, large ones it shares with its helpers.
  const Case cases[] = {{"a small batch", 10}, {"a large batch", 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<EventLog>(EventLog::Limits{});
    EventLog::Cursor cursor = log->cursor_at_head();
    EventEncoder encoder(log);
    std::vector<common::MessagePtr> published;
    for (uint64_t n = 1; n <= c.events; ++n) {
      published.push_back(n % 3 == 0 ? slot(n) : account(n));
      ASSERT_EQ(encoder.publish(published.back()), EventEncoder::Staged::Taken);
    }
    auto dictionaries = std::make_shared<const common::PreparedDictionaries>(common::Dictionaries::create(0));
    encoder.start(std::make_shared<EventEncoder::PreparedHolder>(dictionaries), std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log->published_seq() < c.events && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(log->published_seq(), c.events);

    for (uint64_t n = 0; n < c.events; ++n) {
      const EncodedEvent* event = log->peek(cursor);
      ASSERT_NE(event, nullptr) << "event " << n;
      ASSERT_EQ(event->message_ptr(), published[n]) << "event " << n;
      auto expected = common::compress_message(*published[n], *dictionaries)->to_binary_stream();
      ASSERT_TRUE(expected);
      const SharedBytes frame = event->frame_for(common::Filter{common::filter_kind::AccountsExcluding{}});
      ASSERT_TRUE(frame) << "event " << n;
      EXPECT_EQ(std::vector<uint8_t>(frame.span().begin(), frame.span().end()), *expected) << "event " << n;
      log->advance(cursor);
    }
    EXPECT_EQ(log->peek(cursor), nullptr);
    encoder.stop();
  }
}

using testing::stage_message;
using testing::stage_value;

void start_without_dictionaries(EventEncoder& encoder) {
  auto none = std::make_shared<const common::PreparedDictionaries>(common::Dictionaries::create(0));
  encoder.start(std::make_shared<EventEncoder::PreparedHolder>(none), std::nullopt);
}

// An encoder started on a log of its own, without dictionaries, and a
// cursor at the log's head.
struct StartedEncoder {
  StartedEncoder() { start_without_dictionaries(encoder); }
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>(EventLog::Limits{});
  EventLog::Cursor cursor = log->cursor_at_head();
  EventEncoder encoder{log};
};

bool wait_published(const EventLog& log, uint64_t events) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.published_seq() < events && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return log.published_seq() == events;
}

// Three threads take turns (each call returns before the next begins),
// staging accounts and slot statuses and now and then publishing a message
// they built: the log has every event, as the message it stands for, in the
// order of the calls.
TEST(EventEncoderTest, StagedEventsComeOutInTheOrderOfTheCallsAsTheMessagesTheyStandFor) {
  constexpr int kThreads = 3;
  constexpr uint64_t kEvents = 6000;
  StartedEncoder started;
  EventEncoder& encoder = started.encoder;
  const std::shared_ptr<EventLog>& log = started.log;
  EventLog::Cursor& cursor = started.cursor;

  std::vector<common::MessagePtr> expected(kEvents);
  std::mutex mu;
  std::condition_variable turn_changed;
  uint64_t next = 0;
  bool failed = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        std::unique_lock lock(mu);
        turn_changed.wait(lock, [&] { return next >= kEvents || next % kThreads == static_cast<uint64_t>(t); });
        if (next >= kEvents) return;
        const uint64_t n = next;
        expected[n] = n % 3 == 0 ? slot(n) : account(n);
        const EventEncoder::Staged staged =
            n % 10 == 9 ? encoder.publish(expected[n]) : stage_message(encoder, *expected[n]);
        failed |= staged != EventEncoder::Staged::Taken;
        ++next;
        turn_changed.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);
  ASSERT_TRUE(wait_published(*log, kEvents));
  for (uint64_t n = 0; n < kEvents; ++n) {
    const EncodedEvent* event = log->peek(cursor);
    ASSERT_NE(event, nullptr) << "event " << n;
    ASSERT_EQ(event->message(), *expected[n]) << "event " << n;
    log->advance(cursor);
  }
  EXPECT_EQ(log->peek(cursor), nullptr);

  // More than the ring holds at once is for the caller to build; once
  // stopped, everything is refused.
  EXPECT_EQ(encoder.stage(common::StagedKind::Account, std::size_t{1} << 30, [](std::span<uint8_t>) {}),
            EventEncoder::Staged::TooLarge);
  encoder.stop();
  EXPECT_EQ(stage_value(encoder, common::StagedKind::Slot, *slot(1)->slot()), EventEncoder::Staged::Refused);
  EXPECT_EQ(encoder.publish(slot(2)), EventEncoder::Staged::Refused);
}

// After a silence longer than the encoder naps, it parks; what the node's
// threads stage then, one of them or several at once, still reaches the log.
TEST(EventEncoderTest, EventsStagedOnceTheEncoderHasParkedReachTheLog) {
  StartedEncoder started;
  uint64_t staged = 0;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the encoder's naps
    std::vector<std::thread> stagers;
    std::atomic<int> refused{0};
    for (int t = 0; t < threads; ++t)
      stagers.emplace_back([&, n = staged + t + 1] {
        if (stage_message(started.encoder, *slot(n)) != EventEncoder::Staged::Taken) ++refused;
      });
    for (auto& t : stagers) t.join();
    ASSERT_EQ(refused.load(), 0);
    staged += threads;
    ASSERT_TRUE(wait_published(*started.log, staged));
  }
}

// Once the log lets events go (every reader has passed them and it keeps no
// more than its last segments), their messages are built again for later
// events: each event still comes out as exactly the message it stands for,
// whatever shape the message built into it had before.
TEST(EventEncoderTest, MessagesBuiltAgainAfterTheLogLetsThemGoAreTheEventsStaged) {
  constexpr uint64_t kEvents = 90000;  // well past what the log keeps
  constexpr uint64_t kChunk = 3000;
  StartedEncoder started;
  EventEncoder& encoder = started.encoder;
  const std::shared_ptr<EventLog>& log = started.log;
  EventLog::Cursor& cursor = started.cursor;
  const common::random_events::Pools pools = common::random_events::make_pools();
  common::random_events::Gen g(11);
  std::vector<common::MessagePtr> chunk;
  for (uint64_t staged = 0; staged < kEvents;) {
    chunk.clear();
    for (uint64_t i = 0; i < kChunk; ++i) {
      chunk.push_back(common::random_events::random_event(g, pools, staged + i + 1));
      ASSERT_EQ(stage_message(encoder, *chunk.back()), EventEncoder::Staged::Taken);
    }
    staged += kChunk;
    ASSERT_TRUE(wait_published(*log, staged));
    for (uint64_t i = 0; i < kChunk; ++i) {
      const EncodedEvent* event = log->peek(cursor);
      ASSERT_NE(event, nullptr) << "event " << staged - kChunk + i;
      ASSERT_EQ(event->message(), *chunk[i]) << "event " << staged - kChunk + i;
      log->advance(cursor);
    }
  }
  encoder.stop();
}

// An encoder behind (here: not started yet) drops what its ring cannot hold,
// and says so to the caller; what it took comes out, and once it has caught
// up it takes events again.
TEST(EventEncoderTest, StagedEventsTheRingCannotHoldAreDroppedUntilTheEncoderCatchesUp) {
  auto log = std::make_shared<EventLog>(EventLog::Limits{});
  EventLog::Cursor cursor = log->cursor_at_head();
  EventEncoder encoder(log);
  common::AccountData large;
  large.account.data.assign(std::size_t{4} << 20, 3);
  uint64_t taken = 0;
  EventEncoder::Staged staged = EventEncoder::Staged::Taken;
  for (int n = 0; n < 100 && staged == EventEncoder::Staged::Taken; ++n) {
    large.slot = taken + 1;
    staged = stage_value(encoder, common::StagedKind::Account, large);
    if (staged == EventEncoder::Staged::Taken) ++taken;
  }
  ASSERT_EQ(staged, EventEncoder::Staged::Dropped);
  ASSERT_GT(taken, 0u);

  start_without_dictionaries(encoder);
  ASSERT_TRUE(wait_published(*log, taken));
  large.slot = taken + 1;
  ASSERT_EQ(stage_value(encoder, common::StagedKind::Account, large), EventEncoder::Staged::Taken);
  ASSERT_TRUE(wait_published(*log, taken + 1));
  for (uint64_t n = 1; n <= taken + 1; ++n) {
    const EncodedEvent* event = log->peek(cursor);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->message().account()->slot, n);
    log->advance(cursor);
  }
  encoder.stop();
}

// A message too large for the ring takes only a pointer's room in it: the
// encoder, behind (here: not started yet), holds at most 64 MiB of such
// messages, as it holds at most 64 MiB of staged events; the rest are
// dropped, and once it has caught up it takes them again.
TEST(EventEncoderTest, PublishedMessagesWaitingForTheEncoderAreBoundedInBytes) {
  constexpr std::size_t kBudget = std::size_t{64} << 20;
  common::AccountData data;
  data.account.data.assign(std::size_t{9} << 20, 0);
  const common::MessagePtr large = common::make_message(std::move(data));
  const std::size_t large_bytes = kelnor::codec::encoded_size(*large->account()).value();
  auto log = std::make_shared<EventLog>(EventLog::Limits{});
  EventEncoder encoder(log);
  constexpr uint64_t kPublished = 16;
  const uint64_t fit = kBudget / large_bytes;
  ASSERT_LT(fit, kPublished);
  for (uint64_t n = 0; n < kPublished; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(encoder.publish(large), n < fit ? EventEncoder::Staged::Taken : EventEncoder::Staged::Dropped);
  }

  start_without_dictionaries(encoder);
  ASSERT_TRUE(wait_published(*log, fit));
  ASSERT_EQ(encoder.publish(large), EventEncoder::Staged::Taken);
  ASSERT_TRUE(wait_published(*log, fit + 1));
  encoder.stop();
  EXPECT_EQ(log->published_seq(), fit + 1);
}

}  // namespace
}  // namespace zov_geyser_server
