/*
 * Records through the metrics handle and then reads the values back from the scraped text, so
 * names, labels and numbers are checked together as a scraper would see them. A handle is either
 * off, where calls leave nothing to collect, or made by create(). Connection handles come from a
 * metrics handle and own their labelled series, while process-wide totals outlive them. The tests
 * therefore scrape both while connections exist and after they are gone.
 */
#include "metrics/plugin_metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/testing.hpp"

namespace zov::metrics {
namespace {

using namespace std::chrono_literals;
using testing::sample;
// A constant function pointer, used as a short name for the scrape helper.
constexpr auto text_of = testing::scrape_text;
using zov_geyser_common::DictionaryType;
namespace kind = zov_geyser_common::compression_kind;

TEST(MetricsTest, OffHandleRecordsNothingAndHandsOutNoOpConnections) {
  // Default construction gives the off state; create() gives a recording handle.
  Metrics off;
  EXPECT_FALSE(off.enabled());
  off.on_published(EventKind::Account);
  off.on_dropped(EventKind::Account);
  off.observe_node_call(NodeCall::UpdateAccount, 5us);
  off.on_handshake_refused(HandshakeRefusal::PeerKeyNotAllowed);
  off.on_compressed(DictionaryType::Books, kind::Lz4Fast{8}, 100, 10);
  off.on_training_pass(1s);
  { NodeCallTimer timer(off, NodeCall::NotifyTransaction); }
  // Registering on an off handle still returns a usable object, so callers need no check before
  // recording on it.
  ConnectionMetrics connection = off.register_connection("127.0.0.1:1");
  EXPECT_FALSE(connection.enabled());
  connection.on_frame_sent(100);
  connection.set_backlog(1, 2);
  connection.on_dropped(DropReason::Lagged);
  EXPECT_TRUE(off.collectables().empty());
}

TEST(MetricsTest, ScrapeShowsWhatWasRecorded) {
  Metrics metrics = Metrics::create();
  metrics.on_published(EventKind::Account);
  metrics.on_published(EventKind::Account);
  metrics.on_published(EventKind::BlockMeta);
  metrics.on_dropped(EventKind::Transaction);
  metrics.observe_node_call(NodeCall::UpdateAccount, 3us);   // in le=5e-06
  metrics.observe_node_call(NodeCall::UpdateAccount, 2ms);   // in le=0.0025
  metrics.observe_node_call(NodeCall::UpdateAccount, 1s);    // above every bound
  metrics.on_handshake_accepted();
  metrics.on_handshake_refused(HandshakeRefusal::PeerKeyNotAllowed);
  // Two equal calls add up to 2000 bytes in and 500 out. The ratio is input over output, 2000 /
  // 500 = 4.
  metrics.on_compressed(DictionaryType::TransactionMessage, kind::ZstdDictionary{3, DictionaryType::TransactionMessage},
                        1000, 250);
  metrics.on_compressed(DictionaryType::TransactionMessage, kind::ZstdDictionary{3, DictionaryType::TransactionMessage},
                        1000, 250);
  // Without a dictionary type the category label is "none". The output is larger than the input
  // here, so the ratio falls below 1: 90 / 100 = 0.9.
  metrics.on_compressed(std::nullopt, kind::Lz4Fast{8}, 90, 100);
  metrics.set_dictionary_set_id(7);
  // 300 ms lies above the 0.25 bound and within 0.5, so just the second of those buckets counts
  // it.
  metrics.on_training_pass(300ms);

  const std::string text = text_of(metrics);
  // Buckets are cumulative: the 3 us call counts from 5e-06 upwards, the 2 ms call joins at
  // 0.0025, and the 1 s call appears in +Inf alone. The sum is 0.000003 + 0.002 + 1 = 1.002003
  // seconds. Kinds, calls and reasons that were not recorded are still expected, with the value 0,
  // unlike compression categories.
  const testing::ExpectedSample expected[] = {
      {R"(zov_geyser_events_published_total{kind="account"})", 2},
      {R"(zov_geyser_events_published_total{kind="block_meta"})", 1},
      {R"(zov_geyser_events_published_total{kind="slot"})", 0},
      {R"(zov_geyser_events_published_total{kind="transaction"})", 0},
      {R"(zov_geyser_events_dropped_total{kind="transaction"})", 1},
      {R"(zov_geyser_events_dropped_total{kind="account"})", 0},
      {R"(zov_geyser_node_call_duration_seconds_bucket{call="update_account",le="1e-06"})", 0},
      {R"(zov_geyser_node_call_duration_seconds_bucket{call="update_account",le="5e-06"})", 1},
      {R"(zov_geyser_node_call_duration_seconds_bucket{call="update_account",le="0.001"})", 1},
      {R"(zov_geyser_node_call_duration_seconds_bucket{call="update_account",le="0.0025"})", 2},
      {R"(zov_geyser_node_call_duration_seconds_bucket{call="update_account",le="0.1"})", 2},
      {R"(zov_geyser_node_call_duration_seconds_bucket{call="update_account",le="+Inf"})", 3},
      {R"(zov_geyser_node_call_duration_seconds_count{call="update_account"})", 3},
      {R"(zov_geyser_node_call_duration_seconds_sum{call="update_account"})", 1.002003},
      {R"(zov_geyser_node_call_duration_seconds_count{call="notify_transaction"})", 0},
      {"zov_geyser_handshakes_accepted_total", 1},
      {R"(zov_geyser_handshakes_refused_total{reason="peer_key_not_allowed"})", 1},
      {R"(zov_geyser_handshakes_refused_total{reason="handshake_failed"})", 0},
      {R"(zov_geyser_compression_input_bytes_total{category="TransactionMessage",method="zstd"})", 2000},
      {R"(zov_geyser_compression_output_bytes_total{category="TransactionMessage",method="zstd"})", 500},
      {R"(zov_geyser_compression_ratio{category="TransactionMessage",method="zstd"})", 4},
      {R"(zov_geyser_compression_ratio{category="none",method="lz4"})", 0.9},
      {"zov_geyser_dictionary_set_id", 7},
      {"zov_geyser_dictionary_training_passes_total", 1},
      {R"(zov_geyser_dictionary_training_duration_seconds_bucket{le="0.25"})", 0},
      {R"(zov_geyser_dictionary_training_duration_seconds_bucket{le="0.5"})", 1},
      {R"(zov_geyser_subscribers_dropped_total{reason="backlog_limit"})", 0},
  };
  testing::expect_samples(text, expected);
  // A category and method never used has no series.
  EXPECT_EQ(text.find(R"(category="Books")"), std::string::npos);
}

TEST(MetricsTest, TimerRecordsOneCall) {
  // The timer on the next line sits in its own braces because it records when destroyed; it has to
  // be gone before the scrape.
  Metrics metrics = Metrics::create();
  { NodeCallTimer timer(metrics, NodeCall::UpdateSlotStatus); }
  EXPECT_EQ(sample(text_of(metrics), R"(zov_geyser_node_call_duration_seconds_count{call="update_slot_status"})"), 1);
}

TEST(MetricsTest, ConnectionSeriesLiveAsLongAsTheirHandle) {
  Metrics metrics = Metrics::create();
  // Both labels name the same peer, so the connection number, given in order of registration, is
  // what tells the series apart.
  const std::string a1 = R"({connection="1",peer="10.0.0.1:5"})";
  const std::string a2 = R"({connection="2",peer="10.0.0.1:5"})";
  {
    // The same peer twice at once (a reconnect racing the old connection's
    // end) must get two series: one going must not take the other's.
    ConnectionMetrics first = metrics.register_connection("10.0.0.1:5");
    ConnectionMetrics second = metrics.register_connection("10.0.0.1:5");
    // The second argument is the number of events in the frame. It feeds the delivered total
    // separately from the frame and byte counts.
    first.on_frame_sent(100, 1);
    first.on_frame_sent(40, 0);  // a dictionary update
    second.on_frame_sent(7, 3);
    second.set_backlog(5, 500);
    second.set_lag(9);
    std::string text = text_of(metrics);
    SCOPED_TRACE(text);
    EXPECT_EQ(sample(text, "zov_geyser_subscribers_connected"), 2);
    // Two frames of 100 and 40 bytes give 140 bytes, but one delivered event, since the second
    // frame carried none.
    EXPECT_EQ(sample(text, "zov_geyser_connection_frames_sent_total" + a1), 2);
    EXPECT_EQ(sample(text, "zov_geyser_connection_bytes_sent_total" + a1), 140);
    EXPECT_EQ(sample(text, "zov_geyser_connection_events_delivered_total" + a1), 1);
    EXPECT_EQ(sample(text, "zov_geyser_connection_events_delivered_total" + a2), 3);
    EXPECT_EQ(sample(text, "zov_geyser_connection_backlog_bytes" + a2), 500);
    EXPECT_EQ(sample(text, "zov_geyser_connection_lag_events" + a2), 9);

    // Recorded while the handle still owns connection 2; the count goes to a process-wide total
    // that is checked after the handles are gone.
    second.on_dropped(DropReason::BacklogLimit);
    ConnectionMetrics moved = std::move(second);  // the moved-from handle removes nothing
    // The handle is empty after the move, so overwriting it must leave connection 2 alone, now
    // owned by the moved-to handle.
    second = ConnectionMetrics();
    first = std::move(moved);  // assigning over a live handle removes its series
    text = text_of(metrics);
    EXPECT_EQ(sample(text, "zov_geyser_subscribers_connected"), 1);
    // A missing series yields an empty result, which differs from a series whose value is 0.
    EXPECT_FALSE(sample(text, "zov_geyser_connection_frames_sent_total" + a1));
    EXPECT_EQ(sample(text, "zov_geyser_connection_frames_sent_total" + a2), 1);
  }
  // The closing brace destroyed the handle that held connection 2, so no per-connection series may
  // remain in this scrape.
  const std::string text = text_of(metrics);
  SCOPED_TRACE(text);
  EXPECT_EQ(text.find("connection=\""), std::string::npos);
  EXPECT_EQ(sample(text, "zov_geyser_subscribers_connected"), 0);
  // The totals keep what the connections sent.
  EXPECT_EQ(sample(text, "zov_geyser_frames_sent_total"), 3);
  // The bytes of both connections: 100 + 40 + 7 = 147. The events below are 1 + 0 + 3 = 4.
  EXPECT_EQ(sample(text, "zov_geyser_bytes_sent_total"), 147);
  EXPECT_EQ(sample(text, "zov_geyser_events_delivered_total"), 4);
  EXPECT_EQ(sample(text, R"(zov_geyser_subscribers_dropped_total{reason="backlog_limit"})"), 1);
}

// Eight threads share one handle without a lock in the test, so a lost update would leave a total
// below 8 * 20000 = 160000.
TEST(MetricsTest, NodeThreadsAtOnceLoseNoCount) {
  Metrics metrics = Metrics::create();
  constexpr int kThreads = 8;
  constexpr int kCalls = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        metrics.on_published(EventKind::Transaction);
        metrics.observe_node_call(NodeCall::NotifyTransaction, 20us);
      }
    });
  }
  // Joining first makes the scrape see every increment.
  for (auto& t : threads) t.join();
  const std::string text = text_of(metrics);
  EXPECT_EQ(sample(text, R"(zov_geyser_events_published_total{kind="transaction"})"), kThreads * kCalls);
  // 20 us lies between the bounds 1e-05 and 2.5e-05, so the upper bucket holds all calls and the
  // lower one holds none.
  EXPECT_EQ(sample(text, R"(zov_geyser_node_call_duration_seconds_bucket{call="notify_transaction",le="2.5e-05"})"),
            kThreads * kCalls);
  EXPECT_EQ(sample(text, R"(zov_geyser_node_call_duration_seconds_bucket{call="notify_transaction",le="1e-05"})"), 0);
}

TEST(MetricsTest, FreshSetPassesPromtool) {
  Metrics metrics = Metrics::create();
  // A bracketed IPv6 peer puts colons and brackets into a label value, which promtool must accept
  // too.
  ConnectionMetrics connection = metrics.register_connection("[::1]:4000");
  connection.on_frame_sent(10);
  metrics.on_compressed(DictionaryType::Books, kind::None{}, 10, 10);
  const std::string text = text_of(metrics);
  auto checked = testing::promtool_check(text);
  EXPECT_EQ(checked.exit_code, 0) << checked.output << "\n" << text;
}

}  // namespace
}  // namespace zov::metrics
