// The loaded plugin streaming to subscribers on loopback.
#include <gtest/gtest.h>

#include "common/types.hpp"
#include "plugin_host.hpp"

namespace e2e {
namespace {

namespace common = zov_geyser_common;
using zov::client::Event;
using zov::client::Subscriber;

// The static is decoded once, on the first call, and the reference stays valid for the rest of the
// run. The result of from_base58 is dereferenced unchecked, so the literal has to remain a
// decodable key.
const kelnor::Pubkey& order_book() {
  static const auto k = *kelnor::Pubkey::from_base58("zovK8mPq3XtRwd6FhJ2nYcLs9VbGaE4uTrN7eZkMoBx");
  return k;
}

// Each test that calls sync_with has sent this filter beforehand. Keep it in such filter lists
// even when the test itself is about accounts, blocks or transactions.
common::Filter slot_filter() { return {common::filter_kind::Slot{}}; }

// Builds 800 bytes that are nearly the same for every seed, giving dictionary training something
// to learn. Only indexes divisible by 16 depend on the seed, and the cast keeps their low eight
// bits: with seed 3, d[16] is 3 * 7 + 16 = 37, while d[17] is 17 % 5 = 2 for any seed. The first
// byte stays 2 so that the receiving side can check it.
std::vector<uint8_t> book_data(int seed) {
  std::vector<uint8_t> d(800);
  d[0] = 2;
  for (std::size_t i = 1; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i % 16 == 0 ? seed * 7 + i : i % 5);
  return d;
}

// A transaction that references the given account and has its message, inner instructions and
// return data all filled in. A test can then tell a stripped delivery from a whole one, because an
// absent part cannot be blamed on the input.
struct TxFixture {
  kelnor::SanitizedTransaction tx;
  geyser::TransactionStatusMeta meta;
  explicit TxFixture(const kelnor::Pubkey& account) {
    kelnor::legacy::Message m;
    m.account_keys = {key(40), account};
    m.instructions = {{1, {0}, {1, 2, 3}}};
    tx.message.value = m;
    // The signature bytes are taken from the account, so fixtures for accounts with different
    // first bytes can be told apart by signature alone.
    tx.signatures.emplace_back(std::vector<uint8_t>(65, account.bytes[0]));
    meta.fee = 5000;
    meta.compute_units_consumed = 300;
    meta.inner_instructions = std::vector<kelnor::InnerInstructions>{{0, {{{1, {0}, {4}}, 2}}}};
    meta.return_data = kelnor::TransactionReturnData{key(41), {9}};
  }
};

// Members are destroyed in reverse order: the host goes first, while its directory and the log
// capture still exist. The host is held by pointer so that a test can destroy it and build another
// over the same directory.
class StreamingTest : public ::testing::Test {
 protected:
  StderrCapture log;
  TempDir dir;
  std::unique_ptr<PluginHost> host = std::make_unique<PluginHost>(dir.path());
};

// Publishes five events of which three match, then checks both which ones arrive and how much of
// the transaction is left.
TEST_F(StreamingTest, FiltersSelectAndShapeWhatIsDelivered) {
  ASSERT_TRUE(host->load({}));
  auto sub = host->subscribe();
  ASSERT_NE(sub, nullptr);

  common::AccountFilter by_owner;
  by_owner.owner = key(1);
  common::TransactionFilter by_account;
  by_account.filter_by_account = key(7);  // all detail flags false: stripped
  ASSERT_TRUE(sub->send_filters({slot_filter(), {common::filter_kind::BlockMeta{}},
                                 {common::filter_kind::Account{by_owner}},
                                 {common::filter_kind::FilterTransaction{by_account}}}));
  // Publishing has to wait for this. Events sent before the filters are in force are not
  // delivered, and the counts below would come out short.
  ASSERT_TRUE(sync_with(*host, *sub));

  TxFixture selected(key(7)), other(key(8));
  ASSERT_TRUE(host->account(key(20), key(1), 5, {1, 2, 3}));   // selected
  ASSERT_TRUE(host->account(key(21), key(2), 5, {1, 2, 3}));   // other owner
  ASSERT_TRUE(host->block(77));                                // selected
  ASSERT_TRUE(host->transaction(selected.tx, selected.meta, 78));  // selected, stripped
  ASSERT_TRUE(host->transaction(other.tx, other.meta, 79));     // not referencing the key

  auto got = collect(*sub, 3);
  ASSERT_EQ(got.size(), 3u);
  // The extra wait gives the two unselected events time to show up if they were wrongly let
  // through; having collected three events does not rule that out.
  EXPECT_FALSE(sub->next(300ms).has_value());  // nothing else
  // Events are recognised by type and not by position, since the order of arrival is not part of
  // what is tested. The counters then prove one of each, where three events alone could be three
  // of a kind.
  int accounts = 0, blocks = 0, txs = 0;
  for (const auto& e : got) {
    if (const auto* a = e.message.account()) {
      ++accounts;
      EXPECT_EQ(a->pubkey, key(20));
      EXPECT_EQ(a->account.data, (std::vector<uint8_t>{1, 2, 3}));
    } else if (const auto* b = e.message.block_meta()) {
      ++blocks;
      EXPECT_EQ(b->slot, 77u);
      EXPECT_EQ(b->block_time, 1700000000u);
    } else if (const auto* t = e.message.transaction()) {
      ++txs;
      EXPECT_EQ(t->slot_identifier, 78u);
      // With the detail flags off, the message, inner instructions and return data are gone, while
      // the fee and signatures still come through.
      EXPECT_FALSE(t->message);
      EXPECT_FALSE(t->transaction_meta.inner_instructions);
      EXPECT_FALSE(t->transaction_meta.return_data);
      EXPECT_EQ(t->transaction_meta.fee, 5000u);
      EXPECT_EQ(t->signatures, selected.tx.signatures);
    }
  }
  EXPECT_EQ(accounts, 1);
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(txs, 1);
}

TEST_F(StreamingTest, FullDetailTransactionArrivesWhole) {
  ASSERT_TRUE(host->load({}));
  auto sub = host->subscribe();
  ASSERT_NE(sub, nullptr);
  common::TransactionFilter all;
  // Turns on the four flags that the stripped case leaves false. No account is set either, so the
  // filter does not depend on which keys the transaction references.
  all.output_type = {true, true, true, true};
  ASSERT_TRUE(sub->send_filters({slot_filter(), {common::filter_kind::FilterTransaction{all}}}));
  ASSERT_TRUE(sync_with(*host, *sub));
  TxFixture f(key(9));
  ASSERT_TRUE(host->transaction(f.tx, f.meta, 5));
  auto got = collect(*sub, 1);
  ASSERT_EQ(got.size(), 1u);
  const auto* t = got[0].message.transaction();
  ASSERT_NE(t, nullptr);
  // The delivered message is optional, so the expected one is wrapped to match; a missing message
  // then fails the comparison instead of being dereferenced.
  EXPECT_EQ(t->message, std::optional(f.tx.message));
  EXPECT_EQ(t->transaction_meta.inner_instructions, f.meta.inner_instructions);
  EXPECT_EQ(t->transaction_meta.return_data, f.meta.return_data);
  EXPECT_EQ(t->transaction_meta.compute_units_consumed, 300u);
}

// Covers two rules: a connection without filters gets no slots, and a later filter list adds to
// the earlier one instead of replacing it.
TEST_F(StreamingTest, NothingBeforeFiltersAndFiltersAccumulate) {
  ASSERT_TRUE(host->load({}));
  auto sub = host->subscribe();
  ASSERT_NE(sub, nullptr);
  for (uint64_t s = 1; s <= 50; ++s) ASSERT_TRUE(host->slot(s));
  EXPECT_TRUE(collect(*sub, 1, 500ms).empty());

  ASSERT_TRUE(sub->send_filters({slot_filter()}));
  ASSERT_TRUE(sync_with(*host, *sub));
  // Slots are left out of this list on purpose. If it replaced the first list, the slot published
  // at the end would not arrive.
  ASSERT_TRUE(sub->send_filters({{common::filter_kind::BlockMeta{}}}));
  // Blocks flow once the second list is in force; slots still do.
  bool block_seen = false;
  // Nothing announces that the second list has taken effect, so blocks are published repeatedly
  // until one comes back. With 200 rounds of up to 50 ms each, that allows about ten seconds.
  for (int i = 0; i < 200 && !block_seen; ++i) {
    ASSERT_TRUE(host->block(100 + i));
    for (auto& e : collect(*sub, 1, 50ms)) block_seen |= e.message.block_meta() != nullptr;
  }
  EXPECT_TRUE(block_seen);
  ASSERT_TRUE(host->slot(5));
  bool slot_seen = false;
  for (auto& e : collect(*sub, 1)) slot_seen |= e.message.slot() != nullptr;
  EXPECT_TRUE(slot_seen);
}

TEST_F(StreamingTest, DictionaryStreamComesFirstWithTheCurrentSet) {
  ASSERT_TRUE(host->load({}));
  // Waiting for this line settles the starting point before anyone subscribes: no saved
  // dictionaries were found, hence the expected set id of 0. No filters are sent, so the update
  // must arrive without them.
  ASSERT_TRUE(log.wait_for("No existing dictionaries found at"));
  auto sub = host->subscribe();
  ASSERT_NE(sub, nullptr);
  auto first = sub->next(5s);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->kind, Event::Kind::DictionaryUpdate);
  EXPECT_EQ(first->stream_index, 0u);
  EXPECT_EQ(first->dictionary_set_id, 0u);
}

TEST_F(StreamingTest, TrainedDictionariesReachSubscribersAndSurviveRestarts) {
  ServerOptions o;
  // A one-second interval and a threshold of 20 samples let training happen well within the
  // 30-second deadline below.
  o.update_interval_secs = 1;
  o.min_samples_for_training = 20;
  ASSERT_TRUE(host->load(o));
  auto sub = host->subscribe();
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(sub->send_filters({slot_filter(), {common::filter_kind::AccountsAll{}}}));
  ASSERT_TRUE(sync_with(*host, *sub));

  // Order-book accounts until one arrives compressed with a trained dictionary.
  bool zstd_seen = false;
  uint64_t newest_set = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; !zstd_seen && std::chrono::steady_clock::now() < deadline; ++i) {
    ASSERT_TRUE(host->account(key(static_cast<uint8_t>(i % 50)), order_book(), 10, book_data(i)));
    // Only every twentieth round waits for events; the others take what is already queued. Samples
    // thus keep flowing quickly while the subscriber still gets moments to catch up.
    while (auto e = sub->next(i % 20 == 0 ? 20ms : 0ms)) {
      if (e->kind == Event::Kind::DictionaryUpdate) newest_set = std::max(newest_set, e->dictionary_set_id);
      if (e->kind != Event::Kind::Message || !e->message.account()) continue;
      // Checked for compressed and uncompressed accounts alike, so a payload that decodes wrongly
      // with the new dictionary fails here.
      EXPECT_EQ(e->message.account()->account.data[0], 2);
      auto* z = std::get_if<common::compression_kind::ZstdDictionary>(&e->payloads.at(0).compression);
      if (z) {
        EXPECT_EQ(z->dict_type, common::DictionaryType::Books);
        zstd_seen = true;
      }
    }
  }
  ASSERT_TRUE(zstd_seen);
  EXPECT_GE(newest_set, 1u);
  // The save has to be complete before the unload, because the second half of the test depends on
  // the file.
  ASSERT_TRUE(log.wait_for("Saved dictionaries to"));
  ASSERT_TRUE(std::filesystem::exists(host->dictionary_file()));
  sub.reset();

  // A restart starts from the saved set.
  host->plugin().on_unload();
  // The old host is destroyed before its successor is constructed. Assigning directly would build
  // the new one first and leave both alive over the same directory.
  host.reset();
  host = std::make_unique<PluginHost>(dir.path());
  // An hour between updates keeps the restarted plugin from training during the test, so a set id
  // of 1 or more must come from the saved file.
  o.update_interval_secs = 3600;
  ASSERT_TRUE(host->load(o));
  ASSERT_TRUE(log.wait_for("Loaded dictionaries from " + host->dictionary_file().string() + " (id="));
  auto again = host->subscribe();
  ASSERT_NE(again, nullptr);
  auto first = again->next(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Event::Kind::DictionaryUpdate);
  EXPECT_GE(first->dictionary_set_id, 1u);
}

TEST_F(StreamingTest, DisabledDictionariesMeanDataStreamsOnly) {
  ServerOptions o;
  o.disable_dictionary = true;
  ASSERT_TRUE(host->load(o));
  ASSERT_TRUE(log.wait_for("Dictionary usage is disabled by config"));
  auto sub = host->subscribe();
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(sub->send_filters({slot_filter()}));
  ASSERT_TRUE(sync_with(*host, *sub));
  for (uint64_t s = 0; s < 200; ++s) ASSERT_TRUE(host->slot(s));
  auto got = collect(*sub, 200);
  EXPECT_EQ(got.size(), 200u);
  // With dictionaries disabled there are 31 streams, so valid indexes run from 0 to 30. Reading
  // all 200 slots first lets the loop below check the index of each delivered event.
  EXPECT_EQ(sub->stream_count(), 31u);
  for (const auto& e : got) EXPECT_LT(e.stream_index, 31u);
  EXPECT_FALSE(std::filesystem::exists(host->dictionary_file()));
}

TEST_F(StreamingTest, TooFewStreamsEndsTheDispatcher) {
  for (uint64_t streams : {uint64_t{0}, uint64_t{1}}) {
    TempDir d;
    PluginHost h(d.path());
    ServerOptions o;
    o.streams_per_client = streams;
    ASSERT_TRUE(h.load(o));
    auto sub = h.subscribe();
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(sub->send_filters({slot_filter()}));
    // The log capture is shared by both rounds of the outer loop, so the second round starts with
    // the first one's message already present. Comparing against a starting count isolates the new
    // message.
    std::size_t before = log.count("NB_OF_STREAMS is not enough");
    for (int i = 0; i < 100 && log.count("NB_OF_STREAMS is not enough") == before; ++i) {
      // The message appears once the dispatcher has an event to handle, so slots are offered every
      // 20 ms for up to about two seconds.
      ASSERT_TRUE(h.slot(1));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(log.count("NB_OF_STREAMS is not enough"), before + 1) << streams;
    EXPECT_TRUE(log.wait_for("dispatcher task finished"));
    h.plugin().on_unload();
  }
}

TEST_F(StreamingTest, TakenPortIsReportedAndPublishingThenFails) {
  asio::io_context io;
  // Constructing the socket with an endpoint binds it at once, so the port is occupied before the
  // plugin tries to use it. It must stay in scope for the whole test.
  asio::ip::udp::socket taken(io, host->address());
  // Loading still succeeds: the bind failure surfaces later, in the server loop's log line.
  // Publishing is tried only after that line, when the channel's receiving end is gone.
  ASSERT_TRUE(host->load({}));
  ASSERT_TRUE(log.wait_for("Server loop closed by error : "));
  auto r = host->slot(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, geyser::GeyserPluginError::Kind::Custom);
  EXPECT_TRUE(log.wait_for("Error sending message: channel closed"));
  EXPECT_EQ(log.count("Server loop closed by error : "), 1u);
}

TEST_F(StreamingTest, FinishedOrCorruptFilterStreamTearsTheConnectionDown) {
  ASSERT_TRUE(host->load({}));
  auto finished = host->subscribe();
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->send_filters({slot_filter()}));
  ASSERT_TRUE(sync_with(*host, *finished));
  finished->finish_filters();
  ASSERT_TRUE(log.wait_for("filters task finished"));

  auto corrupt = host->subscribe();
  ASSERT_NE(corrupt, nullptr);
  std::size_t before = log.count("filters task finished");
  // A whole frame whose message index (7) does not exist.
  ASSERT_TRUE(corrupt->send_raw({4, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}));
  // The first subscriber has already logged this line, so its mere presence proves nothing; the
  // count has to rise. Polling lasts about four seconds at most.
  for (int i = 0; i < 200 && log.count("filters task finished") == before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.count("filters task finished"), before + 1);
}

TEST_F(StreamingTest, SlowSubscriberIsDroppedWhileOthersKeepReceiving) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Two million messages through the instrumented server take many minutes
  // on a small machine; the optimised build runs this test.
  GTEST_SKIP() << "too slow under a sanitizer";
#endif
  // The slow subscriber's connection must not idle out while the server
  // waits for it to read.
  ServerOptions o;
  o.log_level = "info";
  o.connection_timeout = 300;
  ASSERT_TRUE(host->load(o));
  // Both subscribers take slots. The slow one reads nothing and grants the
  // server small windows, so that its backlog grows by nearly every slot.
  auto other = host->subscribe();
  zov::quic::TransportConfig small = zov::quic::client_transport_defaults();
  // 16 KiB per stream and 64 KiB for the connection: four streams with full windows use up the
  // whole allowance, after which the server must hold further data back.
  small.stream_receive_window = 16 << 10;
  small.receive_window = 64 << 10;
  small.max_idle_timeout_ms = 300'000;
  auto slow = host->subscribe(/*queue_limit=*/1, small);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(slow, nullptr);
  ASSERT_TRUE(other->send_filters({slot_filter()}));
  ASSERT_TRUE(slow->send_filters({slot_filter()}));
  ASSERT_TRUE(sync_with(*host, *slow));
  ASSERT_TRUE(sync_with(*host, *other));

  // These are shared with the reader thread. The plain string other_error is written only by that
  // thread and read only after the join.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0}, last_slot{0};
  std::string other_error;
  std::thread reader([&] {
    while (!stop) {
      auto e = other->next(20ms);
      if (!e && e.error().kind != zov::client::SubscriberError::Kind::Timeout && other_error.empty())
        other_error = e.error().message;
      if (e && e->kind == Event::Kind::Message && e->message.slot()) {
        last_slot = e->message.slot()->slot;
        // Marker slots are left out of the count so that received can be compared exactly with
        // published, which does not count them either.
        if (last_slot != kMarkerSlot) ++received;
      }
    }
  });
  // Published at the pace of the subscriber that reads: neither dispatcher
  // then falls a whole event channel behind, and only the slow connection
  // builds up a backlog.
  uint64_t published = 0;
  bool failed = false;
  auto give_up = std::chrono::steady_clock::now() + 240s;
  while (!failed && !log.contains("MAX_NB_OF_MESSAGES reached (connection dropped)") &&
         std::chrono::steady_clock::now() < give_up) {
    // Caps the lead over the reading subscriber. A batch of 1024 starts only while at most 16384
    // slots are outstanding, so the lead never exceeds 17408.
    if (published - received > 16384) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    for (int i = 0; i < 1024 && !failed; ++i) failed = !host->slot(++published);
  }
  EXPECT_FALSE(failed);
  const bool dropped = log.contains("MAX_NB_OF_MESSAGES reached (connection dropped)");
  // After the drop the other subscriber still gets new events.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       dropped && last_slot != kMarkerSlot && std::chrono::steady_clock::now() < until;) {
    (void)host->slot(kMarkerSlot);
    std::this_thread::sleep_for(10ms);
  }
  // Slots on other streams may still be on their way behind the marker.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       received < published && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  // The reader is stopped and joined before the next ASSERT, which returns from the test on
  // failure; destroying a std::thread that is still joinable would terminate the process.
  stop = true;
  reader.join();
  ASSERT_TRUE(dropped) << "published " << published << " slots, the other subscriber received " << received;
  EXPECT_EQ(last_slot, kMarkerSlot) << other_error;
  EXPECT_EQ(received, published);
  EXPECT_EQ(log.count("MAX_NB_OF_MESSAGES reached (connection dropped)"), 1u);
  // The dropped subscriber is told: its connection closes.
  bool closed = false;
  // The slow subscriber may still hold events from before the drop. Each call takes one or times
  // out, and the loop goes on until the error is Closed.
  for (auto until = std::chrono::steady_clock::now() + 60s; !closed && std::chrono::steady_clock::now() < until;) {
    auto e = slow->next(100ms);
    closed = !e && e.error().kind == zov::client::SubscriberError::Kind::Closed;
  }
  EXPECT_TRUE(closed);
}

TEST_F(StreamingTest, UnloadWithSubscribersLeavesNoThreadBehind) {
  // The baseline is taken before loading, so it includes the test process's own threads but none
  // of the plugin's.
  const std::size_t threads_before = thread_count();
  ASSERT_TRUE(host->load({}));
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(host->subscribe());
    ASSERT_NE(subs.back(), nullptr);
    ASSERT_TRUE(subs.back()->send_filters({slot_filter()}));
  }
  ASSERT_TRUE(sync_with(*host, *subs[0]));
  for (uint64_t s = 0; s < 1000; ++s) ASSERT_TRUE(host->slot(s));
  // Threads are counted right after this returns, with no grace period, so on_unload has to have
  // joined all its threads by then. The subscribers are deliberately still alive: three of them
  // account for the six extra threads.
  host->plugin().on_unload();
  // Only the subscribers' own workers remain (two each).
  EXPECT_EQ(thread_count(), threads_before + 3 * 2);
  subs.clear();
  EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace e2e
