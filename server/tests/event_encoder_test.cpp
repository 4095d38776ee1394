// The encoder: whether a batch is compressed by the encoder alone or with its
// helpers, the log holds every event once, in publication order, each with
// the frame that encoding it alone gives.
#include "server/event_encoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zov_geyser_server {
namespace {

namespace common = zov_geyser_common;

common::MessagePtr account(uint64_t n) {
  common::AccountData data;
  data.pubkey.bytes.fill(static_cast<uint8_t>(n));
  data.slot = n;
  // Compressible data of varying length, so that frames differ in size.
  data.account.data.assign(64 + n % 700, static_cast<uint8_t>(n % 7));
  return common::make_message(common::Box<common::AccountData>(std::move(data)));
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
      ASSERT_TRUE(encoder.publish(published.back()));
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
      ASSERT_NE(frame, nullptr) << "event " << n;
      EXPECT_EQ(*frame, *expected) << "event " << n;
      log->advance(cursor);
    }
    EXPECT_EQ(log->peek(cursor), nullptr);
    encoder.stop();
  }
}

}  // namespace
}  // namespace zov_geyser_server
