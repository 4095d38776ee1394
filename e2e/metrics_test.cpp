// The loaded plugin's metrics endpoint, scraped while a subscriber streams.
#include <gtest/gtest.h>

#include <regex>

#include "metrics/testing.hpp"
#include "plugin_host.hpp"
#include "sdk/pubkey.hpp"

namespace e2e {
namespace {

using zov::metrics::testing::http_get;
using zov::metrics::testing::promtool_check;
using zov::metrics::testing::sample;

// Lies far above slots 0 to 9999, which the load below publishes. Inside this namespace the name
// hides the constant of the same name in e2e.
constexpr uint64_t kMarkerSlot = 1'000'000'000;

class MetricsEndpointTest : public ::testing::Test {
 protected:
  // Loads with the endpoint on an ephemeral port and reads that port from the log.
  uint16_t load_with_metrics() {
    ServerOptions o;
    o.extra = R"("metrics_address": "127.0.0.1:0")";
    // Each failure returns 0, which no listening endpoint can have as its port, so callers need to
    // check for that alone.
    if (!host->load(o)) return 0;
    if (!log.wait_for("/metrics")) return 0;
    std::smatch m;
    // The match results point into this string, so it has to outlive them.
    const std::string text = log.text();
    if (!std::regex_search(text, m, std::regex(R"(Serving metrics on http://127\.0\.0\.1:(\d+)/metrics)"))) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }

  std::string scrape(uint16_t port) {
    // A failed request gives an empty text, in which no series is found, so the polling loops
    // simply try again.
    auto response = http_get(port);
    return response && response->status == 200 ? response->body : std::string();
  }

  // Scrapes until `series` reads `value`, for up to 10 s; the last scrape.
  std::string scrape_until(uint16_t port, const std::string& series, double value) {
    std::string text;
    for (int attempt = 0; attempt < 100; ++attempt) {
      text = scrape(port);
      // A series that is absent equals no value, not even 0, so the loop goes on. When the time
      // runs out the last text is returned all the same, and the caller has to check it.
      if (sample(text, series) == value) break;
      std::this_thread::sleep_for(100ms);
    }
    return text;
  }

  // The handshake counters of a scrape.
  struct HandshakeCounts {
    double accepted = 0;
    double failed = 0;
    double key_not_allowed = 0;
    double too_many = 0;
    bool operator==(const HandshakeCounts&) const = default;
  };
  static HandshakeCounts handshake_counts(const std::string& text) {
    // A missing counter reads as -1, so it cannot pass for one that stands at zero. The order here
    // must follow the fields of HandshakeCounts.
    return {sample(text, "zov_geyser_handshakes_accepted_total").value_or(-1),
            sample(text, R"(zov_geyser_handshakes_refused_total{reason="handshake_failed"})").value_or(-1),
            sample(text, R"(zov_geyser_handshakes_refused_total{reason="peer_key_not_allowed"})").value_or(-1),
            sample(text, R"(zov_geyser_handshakes_refused_total{reason="too_many_subscribers"})").value_or(-1)};
  }
  // Scrapes until the handshake counters read `counts`, for up to 10 s; what they last read.
  HandshakeCounts scrape_until(uint16_t port, const HandshakeCounts& counts) {
    HandshakeCounts read;
    for (int attempt = 0; attempt < 100; ++attempt) {
      read = handshake_counts(scrape(port));
      // All four counters must match in the same scrape. One that has overshot never matches, so
      // the loop then runs its full time and returns the wrong counts for the caller to report.
      if (read == counts) break;
      std::this_thread::sleep_for(100ms);
    }
    return read;
  }

  StderrCapture log;
  TempDir dir;
  std::unique_ptr<PluginHost> host = std::make_unique<PluginHost>(dir.path());
};

TEST_F(MetricsEndpointTest, CountersMoveUnderLoadAndTheScrapePassesPromtool) {
  // Taken before the plugin loads but after the log capture started its thread, so the comparison
  // at the end covers the threads started in between.
  const std::size_t threads_before = thread_count();
  const uint16_t port = load_with_metrics();
  ASSERT_NE(port, 0);

  auto sub = host->subscribe();
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(sub->send_filters({{zov_geyser_common::filter_kind::Slot{}}}));
  std::string text = scrape_until(port, "zov_geyser_subscribers_connected", 1);
  EXPECT_EQ(sample(text, "zov_geyser_subscribers_connected"), 1) << text;
  EXPECT_EQ(sample(text, "zov_geyser_handshakes_accepted_total"), 1) << text;
  // The search stops after the colon because the client's port is not known in advance.
  EXPECT_NE(text.find(R"(zov_geyser_connection_bytes_sent_total{connection="1",peer="127.0.0.1:)"), std::string::npos)
      << text;
  // Nothing has been published yet to train a dictionary from, and the update interval is left at
  // its default of an hour.
  EXPECT_EQ(sample(text, "zov_geyser_dictionary_set_id"), 0) << text;

  // Load from two node threads at once.
  constexpr int kSlotsPerThread = 5000;
  const double before = sample(text, R"(zov_geyser_events_published_total{kind="slot"})").value_or(-1);
  std::vector<std::thread> node_threads;
  for (int t = 0; t < 2; ++t) {
    node_threads.emplace_back([&, t] {
      // The threads publish separate ranges, 0 to 4999 and 5000 to 9999.
      for (int s = 0; s < kSlotsPerThread; ++s) (void)host->slot(static_cast<uint64_t>(t * kSlotsPerThread + s));
    });
  }
  for (auto& t : node_threads) t.join();
  ASSERT_TRUE(host->slot(kMarkerSlot));

  // Scraped once, without polling: the counters must be up to date as soon as the publishing calls
  // have returned.
  text = scrape(port);
  SCOPED_TRACE(text);
  // Exactly 10001 more than before: 2 * 5000 from the threads and one marker slot.
  EXPECT_EQ(sample(text, R"(zov_geyser_events_published_total{kind="slot"})"), before + 2 * kSlotsPerThread + 1);
  EXPECT_GE(sample(text, R"(zov_geyser_node_call_duration_seconds_count{call="update_slot_status"})").value_or(0),
            2 * kSlotsPerThread + 1);
  auto checked = promtool_check(text);
  EXPECT_EQ(checked.exit_code, 0) << checked.output;

  // The subscriber leaves: its series go with its connection.
  sub.reset();
  // The server learns of the departure a little later, so this polls. The same scrape must then
  // hold no series with a connection label.
  text = scrape_until(port, "zov_geyser_subscribers_connected", 0);
  EXPECT_EQ(sample(text, "zov_geyser_subscribers_connected"), 0);
  EXPECT_EQ(text.find("connection=\""), std::string::npos);

  host->plugin().on_unload();
  EXPECT_FALSE(http_get(port)) << "still serving after on_unload";
  // Unloading must have ended the plugin's threads by the time it returns. The subscriber was
  // destroyed earlier, so its own threads do not count here.
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(MetricsEndpointTest, EachHandshakeThatMadeNoSubscriberIsCountedUnderOneReason) {
  const zov::quic::Keypair listed = zov::quic::Keypair::generate(), stranger = zov::quic::Keypair::generate();
  ServerOptions o;
  o.extra = R"("metrics_address": "127.0.0.1:0", "max_subscribers": 1, "allowed_subscribers": [")" +
            kelnor::base58_encode(listed.public_key.data(), listed.public_key.size()) + "\"]";
  ASSERT_TRUE(host->load(o));
  ASSERT_TRUE(log.wait_for("/metrics"));
  std::smatch m;
  const std::string text = log.text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Serving metrics on http://127\.0\.0\.1:(\d+)/metrics)")));
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));
  // The refused cases below connect without a retry. An attempt made before the server listens
  // would fail without being counted.
  ASSERT_TRUE(log.wait_for("QUIC server listening on"));

  struct Case {
    const char* name;
    zov::client::SubscriberOptions options;
    bool subscribes;
    // What this case alone adds to the counters, in the order accepted, failed, key not allowed,
    // too many.
    HandshakeCounts added;
  };
  auto as = [&](const zov::quic::Keypair& identity) {
    zov::client::SubscriberOptions options;
    options.server = host->address();
    options.identity = identity;
    options.connect_timeout = 3s;
    return options;
  };
  // The order matters: the last case needs the subscriber of the one before it to hold the only
  // place. The lines after the table adjust rows 1 and 2 by index, so moving a row means changing
  // those too.
  Case cases[] = {
      {"a key not on the allow-list", as(stranger), false, {0, 0, 1, 0}},
      {"a listed key offering another protocol", as(listed), false, {0, 1, 0, 0}},
      {"no client certificate", as(listed), false, {0, 1, 0, 0}},
      {"a listed key", as(listed), true, {1, 0, 0, 0}},
      // Its handshake completes, and it is closed at once: max_subscribers is 1.
      {"a listed key while another is subscribed", as(listed), false, {0, 0, 0, 1}},
  };
  cases[1].options.quic.alpn = {"not_the_plugin"};
  cases[2].options.identity.reset();
  cases[2].options.quic.certificate_mode = zov::quic::ClientConfig::Certificate::None;

  HandshakeCounts expected;
  std::unique_ptr<zov::client::Subscriber> subscriber;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // host->connect tries up to 20 times, which suits only the case that should succeed. A refused
    // case must connect just once, or each retry would be counted as another refusal.
    auto sub = c.subscribes ? host->connect(c.options) : zov::client::Subscriber::connect(c.options);
    // One closed right after its handshake may see the close while it
    // connects, or once it has.
    if (c.added.too_many == 0) {
      EXPECT_EQ(sub.has_value(), c.subscribes) << (sub ? std::string() : sub.error());
    }
    // Kept beyond this iteration so that the next case finds the place taken.
    if (sub && c.subscribes) subscriber = std::move(*sub);
    // The counters only grow, so the expectation adds up over the cases: {1, 2, 1, 0} after the
    // fourth and {1, 2, 1, 1} after the last.
    expected.accepted += c.added.accepted;
    expected.failed += c.added.failed;
    expected.key_not_allowed += c.added.key_not_allowed;
    expected.too_many += c.added.too_many;
    const HandshakeCounts read = scrape_until(port, expected);
    // Compared field by field, so that a failure shows which counter is off.
    EXPECT_EQ(read.accepted, expected.accepted);
    EXPECT_EQ(read.failed, expected.failed);
    EXPECT_EQ(read.key_not_allowed, expected.key_not_allowed);
    EXPECT_EQ(read.too_many, expected.too_many);
  }
  // Nothing counted late: the refusals were long over when the last
  // subscriber was accepted.
  const HandshakeCounts last = handshake_counts(scrape(port));
  EXPECT_EQ(last.failed, expected.failed);
  EXPECT_EQ(last.key_not_allowed, expected.key_not_allowed);
  EXPECT_EQ(last.too_many, expected.too_many);

  subscriber.reset();
  host->plugin().on_unload();
}

}  // namespace
}  // namespace e2e
