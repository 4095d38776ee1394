// The server spreads its events over many streams; the subscriber decodes
// them beside the connection, and must still hand out each stream's events
// in the order of the stream, and all that arrived before the connection's
// end before the end itself.
#include "client/subscriber.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/message_compression.hpp"
#include "common/prepared_dictionaries.hpp"

#include "test_server.hpp"

namespace zov::client {
namespace {

namespace common = zov_geyser_common;
using namespace std::chrono_literals;

TEST(SubscriberStreamsTest, EachStreamKeepsItsOrderAndEverythingComesBeforeTheEnd) {
  constexpr std::size_t kStreams = 6;
  constexpr uint64_t kPerStream = 3000;
  constexpr uint64_t kLargeAtTheEnd = 20;
  const common::PreparedDictionaries none{common::Dictionaries::create(0)};
  // An event's number says which stream it was written on, and where: the
  // slot of a slot status, the lamports of an account. The large accounts at
  // the end leave the decoders more to do when the connection ends.
  std::vector<test_data::Step> steps;
  for (uint64_t n = 0; n < kPerStream; ++n)
    for (std::size_t stream = 0; stream < kStreams; ++stream) {
      const uint64_t number = stream * 1'000'000 + n;
      common::Message event{common::SlotMeta{number, 0, common::SlotStatus::Processed}};
      if (n >= kPerStream - kLargeAtTheEnd) {
        common::AccountData account;
        account.account.lamports = number;
        account.account.data.assign(256 * 1024, static_cast<uint8_t>(n));
        event = common::Message{std::move(account)};
      }
      steps.push_back({stream, 0ms, *common::compress_message(event, none)->to_binary_stream()});
    }
  test_data::ScriptedServer server(std::move(steps), true);
  SubscriberOptions options;
  options.server = server.address();
  options.connect_timeout = 3s;
  auto sub = Subscriber::connect(options);
  ASSERT_TRUE(sub) << sub.error();

  std::map<uint64_t, uint64_t> next_of_stream;
  uint64_t events = 0;
  for (;;) {
    auto item = (*sub)->next(10s);
    if (!item) {
      EXPECT_EQ(item.error().kind, SubscriberError::Kind::Closed) << item.error().message;
      break;
    }
    const auto* slot = item->message.slot();
    const auto* account = item->message.account();
    ASSERT_TRUE(slot || account);
    const uint64_t number = slot ? slot->slot : account->account.lamports;
    uint64_t& expected = next_of_stream[number / 1'000'000];
    ASSERT_EQ(number % 1'000'000, expected) << "stream " << number / 1'000'000;
    ++expected;
    ++events;
  }
  EXPECT_EQ(events, kStreams * kPerStream) << "events before the end of the connection";
}


// A subscriber that does not take its events holds back the server: what it
// has read and decoded stays near `queue_limit`, however much the server
// has sent.
TEST(SubscriberStreamsTest, AFullQueueStopsTheReaders) {
  constexpr std::size_t kStreams = 2;
  constexpr uint64_t kPerStream = 10000;
  const common::PreparedDictionaries none{common::Dictionaries::create(0)};
  std::vector<test_data::Step> steps;
  for (uint64_t n = 0; n < kPerStream; ++n)
    for (std::size_t stream = 0; stream < kStreams; ++stream) {
      const common::Message slot{common::SlotMeta{stream * 1'000'000 + n, 0, common::SlotStatus::Processed}};
      steps.push_back({stream, 0ms, *common::compress_message(slot, none)->to_binary_stream()});
    }
  test_data::ScriptedServer server(std::move(steps));
  SubscriberOptions options;
  options.server = server.address();
  options.connect_timeout = 3s;
  options.queue_limit = 100;
  auto sub = Subscriber::connect(options);
  ASSERT_TRUE(sub) << sub.error();

  // The queue fills (however slowly the machine runs), and then stays
  // beyond the limit by at most what one read of each stream brought.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((*sub)->queued() < options.queue_limit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE((*sub)->queued(), options.queue_limit);
  std::this_thread::sleep_for(500ms);
  EXPECT_LT((*sub)->queued(), kStreams * kPerStream / 2);
  std::map<uint64_t, uint64_t> next_of_stream;
  for (uint64_t i = 0; i < kStreams * kPerStream; ++i) {
    auto item = (*sub)->next(10s);
    ASSERT_TRUE(item) << item.error().message;
    const uint64_t number = item->message.slot()->slot;
    ASSERT_EQ(number % 1'000'000, next_of_stream[number / 1'000'000]++) << "stream " << number / 1'000'000;
  }
}

// A frame no event can fill (a header announcing more than any payload the
// decoder takes) loses its stream at once, with the reason, instead of being
// waited for while its bytes pile up; the other streams go on.
TEST(SubscriberStreamsTest, AFrameLongerThanAnyEventLosesItsStreamOnly) {
  constexpr uint64_t kEvents = 10;
  const common::PreparedDictionaries none{common::Dictionaries::create(0)};
  std::vector<uint8_t> endless(8 + 100, 0);
  const uint64_t announced = uint64_t{1} << 40;
  for (std::size_t i = 0; i < 8; ++i) endless[i] = static_cast<uint8_t>(announced >> (8 * i));
  std::vector<test_data::Step> steps{{0, 0ms, endless}};
  for (uint64_t n = 0; n < kEvents; ++n) {
    const common::Message slot{common::SlotMeta{n, 0, common::SlotStatus::Processed}};
    steps.push_back({1, 0ms, *common::compress_message(slot, none)->to_binary_stream()});
  }
  test_data::ScriptedServer server(std::move(steps));
  SubscriberOptions options;
  options.server = server.address();
  options.connect_timeout = 3s;
  auto sub = Subscriber::connect(options);
  ASSERT_TRUE(sub) << sub.error();

  uint64_t events = 0;
  std::vector<SubscriberError> faults;
  while (events + faults.size() < kEvents + 1) {
    auto item = (*sub)->next(5s);
    if (item) {
      ASSERT_EQ(item->message.slot()->slot, events++);
      continue;
    }
    ASSERT_EQ(item.error().kind, SubscriberError::Kind::Undecodable) << item.error().message;
    faults.push_back(item.error());
  }
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].stream_index, 0u);
  EXPECT_NE(faults[0].message.find("over the limit"), std::string::npos) << faults[0].message;
}

}  // namespace
}  // namespace zov::client
