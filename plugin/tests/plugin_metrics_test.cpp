// The plugin's metrics endpoint in-process: when it serves, and what the
// event operations count.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "metrics/testing.hpp"
#include "plugin/quic_plugin.hpp"
#include "test_config.hpp"

namespace zov_geyser_plugin {
namespace {

using testing::plugin_config;
using testing::slot_status;
using testing::TempDir;
using zov::metrics::testing::http_get;

std::string metrics_at(uint16_t port) { return "\"metrics_address\": \"127.0.0.1:" + std::to_string(port) + "\""; }

// A TCP port that was free a moment ago.
uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

TEST(PluginMetricsTest, EventsArePublishedCountedByKindAndEveryCallIsTimed) {
  TempDir dir;
  ZovGeyserPlugin plugin;
  ASSERT_TRUE(plugin.on_load(dir.write("config.json", plugin_config(metrics_at(0))), false));
  ASSERT_NE(plugin.metrics_endpoint(), nullptr);

  std::vector<uint8_t> key(32, 1), owner(32, 2), short_key(31, 1), data{1, 2, 3};
  geyser::ReplicaAccountInfoV3 account{key, 10, owner, false, 0, data, 1, nullptr};
  geyser::ReplicaAccountInfoV3 invalid{short_key, 10, owner, false, 0, data, 1, nullptr};
  using V = geyser::ReplicaAccountInfoVersions::Version;
  EXPECT_TRUE(plugin.update_account({V::V0_0_3, &account}, 5, false));
  EXPECT_TRUE(plugin.update_account({V::V0_0_3, &account}, 6, true));      // start-up: not published
  EXPECT_FALSE(plugin.update_account({V::V0_0_3, &invalid}, 7, false));    // refused: not published
  EXPECT_TRUE(plugin.update_slot_status(7, 6, slot_status(geyser::SlotStatus::Kind::Rooted)));
  EXPECT_TRUE(plugin.update_slot_status(8, 7, slot_status(geyser::SlotStatus::Kind::CreatedBank)));  // not published
  geyser::ReplicaBlockInfoV4 block;
  block.slot = 9;
  EXPECT_TRUE(plugin.notify_block_metadata({geyser::ReplicaBlockInfoVersions::Version::V0_0_4, &block}));

  auto response = http_get(plugin.metrics_endpoint()->port());
  ASSERT_TRUE(response);
  const zov::metrics::testing::ExpectedSample expected[] = {
      {R"(zov_geyser_events_published_total{kind="account"})", 1},
      {R"(zov_geyser_events_published_total{kind="slot"})", 1},
      {R"(zov_geyser_events_published_total{kind="block_meta"})", 1},
      {R"(zov_geyser_events_published_total{kind="transaction"})", 0},
      {R"(zov_geyser_node_call_duration_seconds_count{call="update_account"})", 3},
      {R"(zov_geyser_node_call_duration_seconds_count{call="update_slot_status"})", 2},
      {R"(zov_geyser_node_call_duration_seconds_count{call="notify_block_metadata"})", 1},
      {"zov_geyser_subscribers_connected", 0},
  };
  zov::metrics::testing::expect_samples(response->body, expected);
  plugin.on_unload();
  EXPECT_EQ(plugin.metrics_endpoint(), nullptr);
}

TEST(PluginMetricsTest, TrainingPassesMoveTheDictionarySeries) {
  TempDir dir;
  ZovGeyserPlugin plugin;
  const std::string dictionaries = R"("dictionary_compression_config": {"update_interval_secs": 1})";
  ASSERT_TRUE(plugin.on_load(dir.write("config.json", plugin_config(metrics_at(0) + ", " + dictionaries)), false));
  ASSERT_NE(plugin.metrics_endpoint(), nullptr);
  // No file to start from: set 0, then one new set per pass (nothing to train:
  // no dictionary draws an id). A scrape may fall between a pass's updates, so
  // scrape until they agree.
  using zov::metrics::testing::sample;
  std::string text;
  bool agree = false;
  for (int attempt = 0; attempt < 100 && !agree; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto response = http_get(plugin.metrics_endpoint()->port());
    ASSERT_TRUE(response);
    text = response->body;
    const auto passes = sample(text, "zov_geyser_dictionary_training_passes_total");
    agree = passes >= 1 && sample(text, "zov_geyser_dictionary_set_id") == passes &&
            sample(text, "zov_geyser_dictionary_training_duration_seconds_count") == passes;
  }
  EXPECT_TRUE(agree) << text;
}

TEST(PluginMetricsTest, EndpointFollowsEachLoad) {
  TempDir dir;
  ZovGeyserPlugin plugin;
  ASSERT_TRUE(plugin.on_load(dir.write("plain.json", plugin_config()), false));
  EXPECT_EQ(plugin.metrics_endpoint(), nullptr);

  // A reload that keeps the address: the old endpoint gives it up first.
  const uint16_t port = free_tcp_port();
  const std::string with_metrics = dir.write("metrics.json", plugin_config(metrics_at(port)));
  ASSERT_TRUE(plugin.on_load(with_metrics, true));
  ASSERT_TRUE(plugin.on_load(with_metrics, true));
  ASSERT_NE(plugin.metrics_endpoint(), nullptr);
  EXPECT_EQ(plugin.metrics_endpoint()->port(), port);
  EXPECT_TRUE(http_get(port));

  // A reload without the key stops serving.
  ASSERT_TRUE(plugin.on_load(dir.write("plain.json", plugin_config()), true));
  EXPECT_EQ(plugin.metrics_endpoint(), nullptr);
  EXPECT_FALSE(http_get(port));
}

TEST(PluginMetricsTest, TakenAddressIsLoggedAndThePluginStaysLoaded) {
  TempDir dir;
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = taken.local_endpoint().port();
  ZovGeyserPlugin plugin;
  ::testing::internal::CaptureStderr();
  auto loaded = plugin.on_load(dir.write("config.json", plugin_config(metrics_at(port), "error")), false);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  EXPECT_NE(plugin.quic_server(), nullptr);
  EXPECT_EQ(plugin.metrics_endpoint(), nullptr);
  EXPECT_NE(log.find("Metrics endpoint not started: cannot serve metrics on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zov_geyser_plugin
