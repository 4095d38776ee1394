// The whole road: node events into the loaded plugin, the relay's feed and
// publisher, nats-server with JetStream, and the JetStream source. Two nodes
// with the same workload and a relay each fill one stream without a gap while
// one relay and then one node are stopped for a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "client/filter_options.hpp"
#include "nats_server.hpp"
#include "plugin_host.hpp"
#include "relay/event_record.hpp"
#include "relay/jetstream_publisher.hpp"
#include "relay/jetstream_source.hpp"
#include "relay/plugin_feed.hpp"
#include "relay_test_util.hpp"
#include "tools/node_event.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr uint64_t kMarkerSlot = 7;  // not a workload slot

struct Relay {
  std::shared_ptr<RelayStats> stats = std::make_shared<RelayStats>();
  std::unique_ptr<JetStreamPublisher> publisher;
  std::unique_ptr<PluginFeed> feed;
};

class RelayEndToEndTest : public WithNatsServer {
 protected:

  // One data stream per subscriber, so the plugin keeps the node's order.
  static e2e::ServerOptions node_options() {
    e2e::ServerOptions o;
    o.log_level = "warn";
    o.streams_per_client = 2;
    return o;
  }

  std::unique_ptr<e2e::PluginHost> start_node(const std::filesystem::path& dir, uint16_t port = 0) {
    std::filesystem::create_directories(dir);
    auto host = std::make_unique<e2e::PluginHost>(dir, port);
    EXPECT_TRUE(host->load(node_options()));
    return host;
  }

  void start_relay(Relay& r, const e2e::PluginHost& node, std::size_t max_pending = PublisherOptions{}.max_pending) {
    if (!r.publisher) {
      PublisherOptions o;
      o.nats_urls = server_->url();
      o.ack_wait = 2000ms;
      o.max_pending = max_pending;
      auto p = JetStreamPublisher::connect(o, r.stats);
      ASSERT_TRUE(p) << p.error();
      r.publisher = std::move(*p);
    }
    FeedOptions f;
    f.plugin = node.address();
    f.reconnect_delay = 100ms;
    r.feed = std::make_unique<PluginFeed>(f, *r.publisher, r.stats);
  }

  // Sends marker slots until the relay has one more event: its filters are in force.
  // A relay notices a node that went away by the QUIC idle timeout (10 s), so
  // after a node's restart this takes that long.
  static void sync(e2e::PluginHost& node, Relay& r, std::chrono::milliseconds timeout = 6s) {
    const uint64_t before = r.stats->received.load();
    for (auto i = 0ms; i < timeout && r.stats->received.load() == before; i += 20ms) {
      ASSERT_TRUE(node.slot(kMarkerSlot));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(r.stats->received.load(), before);
  }

  // Waits until every event the relay received was acknowledged and no more come.
  static void settle(Relay& r) {
    uint64_t last = UINT64_MAX;
    for (int i = 0; i < 300; ++i) {
      const auto c = r.stats->snapshot();
      if (c.received == last && c.outstanding == 0 && c.acknowledged() == c.submitted) return;
      last = c.received;
      std::this_thread::sleep_for(200ms);
    }
    FAIL() << "the relay did not settle: " << stats_line(r.stats->snapshot(), {}, 1s);
  }

  // What the stream holds, markers left out, grouped by subject in stream order.
  std::map<std::string, std::vector<std::string>> stored_by_subject() {
    SourceOptions o;
    o.nats_urls = server_->url();
    o.filters = client::full_feed_filters();
    o.start = {SourceStart::Kind::All, 0};
    auto s = JetStreamSource::open(o);
    EXPECT_TRUE(s) << s.error();
    std::map<std::string, std::vector<std::string>> out;
    if (!s) return out;
    while (auto e = (*s)->next(1500ms)) {
      if (e->message.slot() && e->message.slot()->slot == kMarkerSlot) continue;
      out[e->subject].push_back(client::event_to_json_line(e->message));
    }
    return out;
  }

  static std::map<std::string, std::vector<std::string>> expected_by_subject(
      const std::vector<common::Message>& messages) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& m : messages) out[address_of(m, "kelnor").subject].push_back(client::event_to_json_line(m));
    return out;
  }

  // Empty when `stored` is `expected`; else what differs, briefly.
  // Events missing or stored twice per subject, and, when `in_order`,
  // subjects whose events are out of order.
  static std::string differences(const std::map<std::string, std::vector<std::string>>& stored,
                                 const std::map<std::string, std::vector<std::string>>& expected,
                                 bool in_order = true) {
    std::string out;
    std::size_t missing = 0, extra = 0, reordered = 0;
    for (const auto& [subject, want] : expected) {
      auto it = stored.find(subject);
      const std::vector<std::string> none;
      const auto& got = it == stored.end() ? none : it->second;
      if (got == want) continue;
      std::multiset<std::string> w(want.begin(), want.end()), g(got.begin(), got.end());
      std::vector<std::string> lost, added;
      std::set_difference(w.begin(), w.end(), g.begin(), g.end(), std::back_inserter(lost));
      std::set_difference(g.begin(), g.end(), w.begin(), w.end(), std::back_inserter(added));
      missing += lost.size();
      extra += added.size();
      if (lost.empty() && added.empty() && in_order) ++reordered;
      if (out.size() < 2000)
        out += fmt::format("{}: {} missing{}, {} extra\n", subject, lost.size(),
                           lost.empty() ? "" : " e.g. " + lost.front(), added.size());
    }
    for (const auto& [subject, got] : stored)
      if (!expected.contains(subject)) extra += got.size();
    if (missing + extra + reordered == 0) return {};
    return fmt::format("{} missing, {} extra, {} subjects out of order\n", missing, extra, reordered) + out;
  }

};

TEST_F(RelayEndToEndTest, EveryEventTheNodeSentArrivesOnceIdenticalInOrderPerSubject) {
  e2e::StderrCapture log;
  auto node = start_node(dir_.path() / "node");
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(start_relay(relay, *node));
  ASSERT_NO_FATAL_FAILURE(sync(*node, relay));

  zov::tools::SyntheticWorkload workload(31);
  constexpr uint64_t kEvents = 4000;
  for (uint64_t n = 0; n < kEvents; ++n) ASSERT_TRUE(zov::tools::deliver(node->plugin(), workload.event(n)));
  ASSERT_NO_FATAL_FAILURE(settle(relay));
  const auto expected = workload_messages(31, 0, kEvents);
  EXPECT_EQ(relay.stats->stored.load(), expected.size() + 1);  // and the marker
  EXPECT_EQ(relay.stats->lost.load(), 0u);
  EXPECT_EQ(differences(stored_by_subject(), expected_by_subject(expected)), "");
}

TEST_F(RelayEndToEndTest, TwoNodesFillOneStreamWithoutAGapWhileARelayAndANodeStop) {
  e2e::StderrCapture log;
  auto node_a = start_node(dir_.path() / "a");
  auto node_b = start_node(dir_.path() / "b");
  const uint16_t port_b = node_b->port();
  Relay relay_a, relay_b;
  ASSERT_NO_FATAL_FAILURE(start_relay(relay_a, *node_a));
  ASSERT_NO_FATAL_FAILURE(start_relay(relay_b, *node_b));
  ASSERT_NO_FATAL_FAILURE(sync(*node_a, relay_a));
  ASSERT_NO_FATAL_FAILURE(sync(*node_b, relay_b));

  // Both nodes run the same deterministic workload; each phase stops one part.
  zov::tools::SyntheticWorkload workload(32);
  constexpr uint64_t kEvents = 4800;
  auto run = [&](uint64_t from, uint64_t to, bool to_a, bool to_b) {
    for (uint64_t n = from; n < to; ++n) {
      const auto event = workload.event(n);
      if (to_a) {
        ASSERT_TRUE(zov::tools::deliver(node_a->plugin(), event));
      }
      if (to_b) {
        ASSERT_TRUE(zov::tools::deliver(node_b->plugin(), event));
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(run(0, 1200, true, true));

  relay_a.feed.reset();  // relay A stops; node A goes on without it
  ASSERT_NO_FATAL_FAILURE(run(1200, 2400, true, true));
  ASSERT_NO_FATAL_FAILURE(start_relay(relay_a, *node_a));
  ASSERT_NO_FATAL_FAILURE(sync(*node_a, relay_a));

  // One fault at a time: node B has shipped what relay A was not there for
  // before it stops (what a node holds when it stops is lost with it).
  ASSERT_NO_FATAL_FAILURE(settle(relay_b));
  node_b.reset();  // node B stops; relay B keeps trying to subscribe
  ASSERT_NO_FATAL_FAILURE(run(2400, 3600, true, false));
  node_b = start_node(dir_.path() / "b", port_b);
  ASSERT_NO_FATAL_FAILURE(sync(*node_b, relay_b, 30s));
  EXPECT_GE(relay_b.stats->plugin_connects.load(), 2u);

  ASSERT_NO_FATAL_FAILURE(run(3600, kEvents, true, true));
  ASSERT_NO_FATAL_FAILURE(settle(relay_a));
  ASSERT_NO_FATAL_FAILURE(settle(relay_b));

  SCOPED_TRACE("relay A: " + stats_line(relay_a.stats->snapshot(), {}, 1s));
  SCOPED_TRACE("relay B: " + stats_line(relay_b.stats->snapshot(), {}, 1s));
  const auto expected = workload_messages(32, 0, kEvents);
  EXPECT_EQ(relay_a.stats->stored.load() + relay_b.stats->stored.load(), expected.size() + 1);
  EXPECT_GT(relay_a.stats->duplicates.load(), 0u);
  EXPECT_GT(relay_b.stats->duplicates.load(), 0u);
  // Two relays race to store each event: the first copy to arrive takes its
  // place, so within a subject the order is that of neither feed alone.
  EXPECT_EQ(differences(stored_by_subject(), expected_by_subject(expected), /*in_order=*/false), "");
}

// Stopping the relay while the NATS server is away: the feed's publish that
// waits for room among the unacknowledged ones gives up, so the feed stops at
// once instead of when the server comes back.
TEST_F(RelayEndToEndTest, AFeedStopsWhileItsPublishWaitsForALostServer) {
  e2e::StderrCapture log;
  auto node = start_node(dir_.path() / "node");
  Relay relay;
  constexpr std::size_t kMaxPending = 2;
  ASSERT_NO_FATAL_FAILURE(start_relay(relay, *node, kMaxPending));
  ASSERT_NO_FATAL_FAILURE(sync(*node, relay));
  ASSERT_NO_FATAL_FAILURE(settle(relay));
  server_->stop();

  // kMaxPending events wait for their acknowledgement, the next one for room.
  const uint64_t before = relay.stats->received.load();
  zov::tools::SyntheticWorkload workload(33);
  for (uint64_t n = 0; n < 50; ++n) ASSERT_TRUE(zov::tools::deliver(node->plugin(), workload.event(n)));
  for (int i = 0; i < 500 && (relay.stats->received.load() < before + kMaxPending + 1 ||
                              relay.stats->outstanding.load() < kMaxPending);
       ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(relay.stats->outstanding.load(), kMaxPending);
  ASSERT_GE(relay.stats->received.load(), before + kMaxPending + 1);

  auto stopped = std::async(std::launch::async, [&] { relay.feed.reset(); });
  const bool in_time = stopped.wait_for(5s) == std::future_status::ready;
  if (!in_time) {
    EXPECT_TRUE(server_->start());  // lets the publish through, so that the feed can end
  }
  stopped.wait();
  EXPECT_TRUE(in_time) << "the feed stopped only once the server was back";
}

}  // namespace
}  // namespace zov::relay
