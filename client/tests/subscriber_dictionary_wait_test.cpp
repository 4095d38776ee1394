// A payload that names a dictionary set the subscriber has not been sent is
// held, with the rest of its stream behind it, until the set arrives; if it
// never does, the payload is reported undecodable after `dictionary_wait` and
// the stream goes on.
#include "client/subscriber.hpp"

#include <gtest/gtest.h>

#include "common/message_compression.hpp"
#include "common/prepared_dictionaries.hpp"

#include "book_dictionaries.hpp"
#include "test_server.hpp"

namespace zov::client {
namespace {

namespace common = zov_geyser_common;
using namespace std::chrono_literals;

using test_data::ScriptedServer;
using test_data::Step;

// Builds the same content on every call, so describe can compare a received account with a fresh
// copy.
common::Message book_account() {
  common::AccountData a;
  a.pubkey.bytes.fill(1);
  a.account.owner = test_data::order_book();
  a.account.lamports = 99;
  a.account.data = test_data::book_data(1);
  a.slot = 12;
  return common::Message{std::move(a)};
}

// The set given here decides what the receiver needs: an account compressed with set 7 cannot be
// decoded until that set has arrived.
std::vector<uint8_t> frame_of(const common::Message& m, const common::PreparedDictionaries& set) {
  auto compressed = common::compress_message(m, set);
  EXPECT_TRUE(compressed);
  return std::move(*compressed->to_binary_stream());
}

// The encoded set is itself compressed without a dictionary, so a subscriber that holds no set yet
// can still read it.
std::vector<uint8_t> update_frame(const common::Dictionaries& set) {
  const common::PreparedDictionaries none{common::Dictionaries::create(0)};
  auto bytes = common::compress(set.encode(), common::lz4_fast(8), none);
  EXPECT_TRUE(bytes);
  common::CompressedMessage update{common::wire::DictionaryUpdate{std::move(*bytes)}};
  return std::move(*update.to_binary_stream());
}

// What `next` handed out, in a form a case can list.
std::string describe(const std::expected<Event, SubscriberError>& e) {
  // The error is handled first, since a failed result has no event to look into.
  if (!e) return "error: " + e.error().message;
  if (e->kind == Event::Kind::DictionaryUpdate) return "set " + std::to_string(e->dictionary_set_id);
  // The whole message is compared, so an account decoded with wrong content shows up as "another
  // account".
  if (e->message.account()) return e->message == book_account() ? "account" : "another account";
  if (e->message.slot()) return "slot";
  return "other";
}

TEST(SubscriberDictionaryWaitTest, AHeldPayloadWaitsForItsSetAndHoldsItsStream) {
  const common::Dictionaries set = test_data::books_set(7);
  const common::PreparedDictionaries prepared{set};
  const common::Message slot{common::SlotMeta{10, 9, common::SlotStatus::Confirmed}};
  struct Case {
    const char* name;
    std::chrono::milliseconds dictionary_wait;
    bool set_arrives;
    std::vector<std::string> expected;
  };
  // In the first case the set comes after about 100ms, well inside the 5000ms wait, and is handed
  // out as an event of its own before the account it unlocks. In the second the 200ms run out, the
  // account becomes an error, and the slot behind it follows.
  const Case cases[] = {
      {"the set comes on another stream later", 5000ms, true, {"set 7", "account", "slot"}},
      {"the set never comes", 200ms, false, {"error: dictionary set 7 never arrived", "slot"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both frames go on stream 0, so the slot may not overtake the held account, although it needs
    // no set itself: the second case delivers it without one.
    std::vector<Step> steps = {{0, 0ms, frame_of(book_account(), prepared)}, {0, 0ms, frame_of(slot, prepared)}};
    // The set must travel on another stream, because whatever follows the account on stream 0 is
    // held behind it.
    if (c.set_arrives) steps.push_back({1, 100ms, update_frame(set)});
    ScriptedServer server(std::move(steps));
    SubscriberOptions options;
    options.server = server.address();
    options.connect_timeout = 3s;
    options.dictionary_wait = c.dictionary_wait;
    auto sub = Subscriber::connect(options);
    ASSERT_TRUE(sub) << sub.error();
    std::vector<std::string> seen;
    // Asks for exactly as many items as the case lists. The 5s limit is longer than the 200ms
    // wait, so the undecodable error arrives before the call gives up.
    for (std::size_t i = 0; i < c.expected.size(); ++i) seen.push_back(describe((*sub)->next(5s)));
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace zov::client
