// Publisher and source against a real nats-server with JetStream: events
// stored once and read back identical, a lost server, the start positions,
// durable resumption and the filters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "client/filter_options.hpp"
#include "common/filters.hpp"
#include "nats_server.hpp"
#include "plugin_host.hpp"
#include "relay/event_record.hpp"
#include "relay/jetstream_publisher.hpp"
#include "relay/jetstream_source.hpp"
#include "relay/nats_handles.hpp"
#include "relay_test_util.hpp"

// The JetStream context fails on demand: every other call goes to libnats.
namespace {
std::atomic<bool> fail_jetstream_context{false};
}
extern "C" natsStatus natsConnection_JetStream(jsCtx** js, natsConnection* nc, jsOptions* opts) {
  using Real = natsStatus (*)(jsCtx**, natsConnection*, jsOptions*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "natsConnection_JetStream"));
  if (fail_jetstream_context.load()) return NATS_NO_MEMORY;
  return real(js, nc, opts);
}

namespace zov::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class JetStreamTest : public WithNatsServer {
 protected:
  std::unique_ptr<JetStreamPublisher> publisher(std::size_t max_pending = 512) {
    PublisherOptions o;
    // A list whose first server is never there: the publisher uses the next.
    o.nats_urls = "nats://127.0.0.1:1," + server_->url();
    o.max_pending = max_pending;
    o.ack_wait = 1000ms;
    o.retry_delay = 100ms;
    auto p = JetStreamPublisher::connect(o, stats_);
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }

  std::unique_ptr<JetStreamSource> source(
      std::vector<common::Filter> filters, SourceStart start, std::string durable = {},
      std::chrono::milliseconds inactive_threshold = SourceOptions{}.inactive_threshold) {
    SourceOptions o;
    o.nats_urls = server_->url();
    o.filters = std::move(filters);
    o.start = start;
    o.durable = std::move(durable);
    o.inactive_threshold = inactive_threshold;
    auto s = JetStreamSource::open(o);
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : nullptr;
  }

  static void publish_all(JetStreamPublisher& p, const std::vector<common::Message>& messages) {
    for (const auto& m : messages) ASSERT_TRUE(p.publish(m));
  }
  // Published and acknowledged.
  static void store(JetStreamPublisher& p, const std::vector<common::Message>& messages) {
    publish_all(p, messages);
    ASSERT_TRUE(p.finish(20s));
  }

  // A JetStream context of the test's own, as an operator's tool would have.
  struct Admin {
    NatsConnectionPtr connection;
    JetStreamPtr js;
  };
  Admin admin() {
    Admin a;
    natsConnection* raw = nullptr;
    if (natsConnection_ConnectTo(&raw, server_->url().c_str()) != NATS_OK) return a;
    a.connection.reset(raw);
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, raw, nullptr) == NATS_OK) a.js.reset(js);
    return a;
  }

  // The consumers the server keeps on the stream, -1 if it cannot tell.
  int64_t consumers() {
    auto a = admin();
    jsStreamInfo* info = nullptr;
    if (!a.js || js_GetStreamInfo(&info, a.js.get(), "KELNOR", nullptr, nullptr) != NATS_OK) return -1;
    StreamInfoPtr owned(info);
    return info->State.Consumers;
  }

  // Deletes every consumer of the stream, as an operator may.
  void delete_consumers() {
    auto a = admin();
    ASSERT_TRUE(a.js);
    jsConsumerNamesList* names = nullptr;
    ASSERT_EQ(js_ConsumerNames(&names, a.js.get(), "KELNOR", nullptr, nullptr), NATS_OK);
    for (int i = 0; i < names->Count; ++i)
      EXPECT_EQ(js_DeleteConsumer(a.js.get(), "KELNOR", names->List[i], nullptr, nullptr), NATS_OK);
    jsConsumerNamesList_Destroy(names);
  }

  // Waits until the server has removed every consumer of the stream.
  bool consumers_removed(std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (consumers() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  std::shared_ptr<RelayStats> stats_ = std::make_shared<RelayStats>();
};

const SourceStart kAll{SourceStart::Kind::All, 0};

TEST_F(JetStreamTest, EveryEventStoredOnceAndReadBackIdentical) {
  const auto messages = workload_messages(21, 0, 2500);
  // Made before the consumer: it is not kept waiting for its first fetch.
  const auto want = json_lines(messages);
  auto p = publisher();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stream_outcome(), StreamOutcome::Created);
  store(*p, messages);
  EXPECT_EQ(stats_->stored.load(), messages.size());
  // The same events again, as from a second node: all refused, none stored.
  store(*p, messages);
  EXPECT_EQ(stats_->stored.load(), messages.size());
  EXPECT_EQ(stats_->duplicates.load(), messages.size());
  EXPECT_EQ(stats_->outstanding.load(), 0u);

  auto s = source(client::full_feed_filters(), kAll);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->subject_filter(), "kelnor.>");
  EXPECT_EQ(read_events(*s, want.size()), want);
}

// The server removes an ephemeral consumer nobody fetched from for its
// inactivity threshold; a reader that comes back, before its first fetch or
// between two batches, still gets every event once and in order.
TEST_F(JetStreamTest, AReaderPausingPastItsConsumersLifetimeMissesNothing) {
  const auto before = workload_messages(27, 0, 1000);
  const auto during = workload_messages(27, 1000, 500);
  const auto after = workload_messages(27, 1500, 500);
  const auto before_lines = json_lines(before);
  auto later_lines = json_lines(during);
  for (auto& line : json_lines(after)) later_lines.push_back(std::move(line));
  auto p = publisher();
  ASSERT_NE(p, nullptr);
  store(*p, before);
  constexpr auto kThreshold = 1000ms;
  auto from_start = source(client::full_feed_filters(), kAll, {}, kThreshold);
  auto newest = source(client::full_feed_filters(), {SourceStart::Kind::Newest, 0}, {}, kThreshold);
  ASSERT_NE(from_start, nullptr);
  ASSERT_NE(newest, nullptr);
  // One whole batch handed out: the next event needs a fetch.
  const auto first_batch = static_cast<std::size_t>(SourceOptions{}.batch);
  for (std::size_t i = 0; i < first_batch; ++i) {
    auto e = from_start->next(5s);
    ASSERT_TRUE(e) << e.error().message;
    ASSERT_EQ(client::event_to_json_line(e->message), before_lines[i]);
  }
  store(*p, during);
  ASSERT_TRUE(consumers_removed()) << consumers() << " consumers left";
  store(*p, after);

  std::vector<std::string> rest(before_lines.begin() + first_batch, before_lines.end());
  rest.insert(rest.end(), later_lines.begin(), later_lines.end());
  {
    SCOPED_TRACE("paused between two batches");
    EXPECT_EQ(read_events(*from_start, rest.size()), rest);
  }
  {
    SCOPED_TRACE("paused before its first fetch");
    EXPECT_EQ(read_events(*newest, later_lines.size()), later_lines);
  }
}

// A consumer deleted while its reader goes on fetching answers nothing; the
// reader notices within a quarter of the threshold and goes on where it was.
TEST_F(JetStreamTest, AConsumerDeletedUnderItsReaderIsCreatedAgain) {
  const auto first = workload_messages(28, 0, 300);
  const auto second = workload_messages(28, 300, 300);
  const auto first_lines = json_lines(first);
  const auto second_lines = json_lines(second);
  auto p = publisher();
  ASSERT_NE(p, nullptr);
  store(*p, first);
  auto s = source(client::full_feed_filters(), kAll, {}, 4000ms);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(read_events(*s, first_lines.size()), first_lines);
  delete_consumers();
  ASSERT_EQ(consumers(), 0);
  store(*p, second);
  EXPECT_EQ(read_events(*s, second_lines.size()), second_lines);
}

TEST_F(JetStreamTest, ALostServerCostsNoEvent) {
  const auto messages = workload_messages(22, 0, 3000);
  const std::size_t half = messages.size() / 2;
  auto p = publisher(64);
  ASSERT_NE(p, nullptr);
  publish_all(*p, {messages.begin(), messages.begin() + half});
  ASSERT_TRUE(p->finish(20s));
  server_->stop();
  // The publishes block once 64 wait for their acknowledgement.
  std::thread second_half([&] { publish_all(*p, {messages.begin() + half, messages.end()}); });
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(stats_->outstanding.load(), 64u);
  ASSERT_TRUE(server_->start());
  second_half.join();
  ASSERT_TRUE(p->finish(30s));
  EXPECT_GT(stats_->retries.load(), 0u);
  EXPECT_EQ(stats_->stored.load() + stats_->duplicates.load(), messages.size());
  EXPECT_EQ(stats_->lost.load(), 0u);
  EXPECT_GE(stats_->nats_reconnects.load(), 1u);
  p.reset();

  // Retried events may be stored after later ones; each is there once.
  auto s = source(client::full_feed_filters(), kAll);
  ASSERT_NE(s, nullptr);
  auto want = json_lines(messages);
  auto got = read_events(*s, want.size());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A connect that fails after the connection is made (here the JetStream
// context cannot be had) closes that connection: nothing of the publisher is
// left, its state included.
TEST_F(JetStreamTest, AFailedConnectLeavesNothingRunning) {
  PublisherOptions o;
  o.nats_urls = server_->url();
  o.connect_timeout = 0ms;
  fail_jetstream_context = true;
  auto p = JetStreamPublisher::connect(o, stats_);
  fail_jetstream_context = false;
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error(), ::testing::HasSubstr("JetStream context"));
  // The connection's closed callback, on a libnats thread, lets go of the state.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stats_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stats_.use_count(), 1);
}

TEST_F(JetStreamTest, AnEventLargerThanTheServerTakesIsCountedLostAndTheRestGoOn) {
  auto messages = workload_messages(26, 0, 300);
  common::AccountData huge;
  huge.account.data.assign(2 << 20, 0xab);  // nats-server takes 1 MiB by default
  huge.slot = 1;
  messages.insert(messages.begin() + 100, common::Message{std::move(huge)});
  auto p = publisher();
  ASSERT_NE(p, nullptr);
  store(*p, messages);
  EXPECT_EQ(stats_->lost.load(), 1u);
  EXPECT_EQ(stats_->stored.load(), messages.size() - 1);
  EXPECT_EQ(stats_->retries.load(), 0u);
}

TEST_F(JetStreamTest, StartsFromEachPosition) {
  const auto first = workload_messages(23, 0, 1200);
  const auto second = workload_messages(23, 1200, 600);
  auto p = publisher();
  ASSERT_NE(p, nullptr);
  store(*p, first);
  // Opened before the second batch: "new" sees exactly that batch.
  auto newest = source(client::full_feed_filters(), {SourceStart::Kind::Newest, 0});
  ASSERT_NE(newest, nullptr);
  // A start time to the second, with a clear gap on both sides.
  const auto next_second = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now() + 100ms);
  const auto between = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(next_second.time_since_epoch()).count());
  std::this_thread::sleep_until(next_second + 200ms);
  store(*p, second);
  const auto second_lines = json_lines(second);
  EXPECT_EQ(read_events(*newest, second_lines.size()), second_lines);

  // The first event of a slot in the middle of the first batch.
  std::size_t slot_index = first.size() / 2;
  auto slot_of = [](const common::Message& m) { return address_of(m, "kelnor").slot; };
  const uint64_t middle_slot = slot_of(first[slot_index]) + 1;
  while (slot_of(first[slot_index]) < middle_slot) ++slot_index;

  std::vector<common::Message> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const auto all_lines = json_lines(all);
  auto from = [&](std::size_t i) { return std::vector<std::string>(all_lines.begin() + i, all_lines.end()); };
  struct Case {
    const char* name;
    SourceStart start;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all", kAll, all_lines},
      {"sequence", {SourceStart::Kind::Sequence, 101}, from(100)},
      {"time", {SourceStart::Kind::Time, between}, json_lines(second)},
      {"slot", {SourceStart::Kind::Slot, middle_slot}, from(slot_index)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = source(client::full_feed_filters(), c.start);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_events(*s, c.want.size()), c.want);
  }
}

TEST_F(JetStreamTest, DurableConsumerResumesWithExactlyWhatItMissed) {
  const auto first = workload_messages(24, 0, 1000);
  const auto later = workload_messages(24, 1000, 700);
  auto p = publisher();
  ASSERT_NE(p, nullptr);
  store(*p, first);
  const auto first_lines = json_lines(first);
  constexpr std::size_t kRead = 333;  // stops within a fetched batch
  {
    auto s = source(client::full_feed_filters(), kAll, "reader");
    ASSERT_NE(s, nullptr);
    for (std::size_t i = 0; i < kRead; ++i) {
      auto e = s->next(5s);
      ASSERT_TRUE(e) << e.error().message;
      ASSERT_EQ(client::event_to_json_line(e->message), first_lines[i]);
    }
  }
  store(*p, later);
  // The start given now is ignored: the consumer resumes where it stopped.
  auto s = source(client::full_feed_filters(), {SourceStart::Kind::Newest, 0}, "reader");
  ASSERT_NE(s, nullptr);
  std::vector<std::string> want(first_lines.begin() + kRead, first_lines.end());
  const auto later_lines = json_lines(later);
  want.insert(want.end(), later_lines.begin(), later_lines.end());
  EXPECT_EQ(read_events(*s, want.size()), want);
  s.reset();
  auto again = source(client::full_feed_filters(), kAll, "reader");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(read_until_quiet(*again, 700ms, nullptr, 700ms).empty());
}

TEST_F(JetStreamTest, FiltersSelectAndShapeAsThePluginWould) {
  const auto messages = workload_messages(25, 0, 2500);
  auto p = publisher();
  ASSERT_NE(p, nullptr);
  store(*p, messages);
  // An owner and an account that occur in the workload.
  std::string owner, account;
  for (const auto& m : messages)
    if (const auto* a = m.account(); a && a->account.data.size() > 8) {
      owner = a->account.owner.to_base58();
      account = a->pubkey.to_base58();
    }
  ASSERT_FALSE(owner.empty());

  struct Case {
    const char* name;
    client::FilterOptions options;
  };
  client::FilterOptions slots, one_owner, owner_datasize, one_account, owner_or_account, tx_no_details, mixed;
  slots.slots = true;
  one_owner.owners = {owner};
  owner_datasize.owners = {owner};
  owner_datasize.datasize = 165;
  one_account.addresses = {account};
  owner_or_account.owners = {owner};
  owner_or_account.addresses = {account};
  tx_no_details.all_transactions = true;
  tx_no_details.details = "none";
  mixed.blocks = true;
  mixed.tx_accounts = {account};
  const std::vector<Case> cases = {
      {"slots", slots},
      {"one owner", one_owner},
      {"owner and data size", owner_datasize},
      {"one account", one_account},
      {"an owner or an account", owner_or_account},
      {"transactions without details", tx_no_details},
      {"blocks and transactions of an account", mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filters = client::filters_from_options(c.options);
    ASSERT_TRUE(filters) << filters.error();
    std::vector<std::string> want;
    for (const auto& m : messages)
      if (const auto* f = common::first_accepting(*filters, m))
        want.push_back(client::event_to_json_line(*f->transform(std::make_shared<const common::Message>(m))));
    auto s = source(*filters, kAll);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_events(*s, want.size()), want);
  }
}

}  // namespace
}  // namespace zov::relay
