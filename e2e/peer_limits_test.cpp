// What a subscriber may cost, and what it is told: the cap on subscribers,
// on one subscriber's filters, keep-alives for quiet subscriptions, and the
// reason every subscriber is given when the plugin unloads.
#include <gtest/gtest.h>

#include "common/types.hpp"
#include "plugin_host.hpp"

namespace e2e {
namespace {

namespace common = zov_geyser_common;
using zov::client::Subscriber;
using zov::client::SubscriberError;

// The reason the subscription ended, once it has ("" if it goes on past `timeout`).
std::string close_reason(Subscriber& sub, std::chrono::milliseconds timeout = 10s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    auto e = sub.next(50ms);
    if (!e && e.error().kind == SubscriberError::Kind::Closed) return e.error().message;
  }
  return "";
}

common::Filter one_address(const kelnor::Pubkey& address) {
  common::AccountFilter f;
  f.accounts = std::unordered_set<kelnor::Pubkey>{address};
  return {common::filter_kind::Account{f}};
}

class PeerLimitsTest : public ::testing::Test {
 protected:
  StderrCapture log;
  TempDir dir;
  std::unique_ptr<PluginHost> host = std::make_unique<PluginHost>(dir.path());
};

TEST_F(PeerLimitsTest, ASubscriberPastTheCapIsClosedAtOnceWithTheReason) {
  ServerOptions o;
  o.extra = R"("max_subscribers": 2)";
  ASSERT_TRUE(host->load(o));
  auto first = host->subscribe(), second = host->subscribe();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(log.wait_for("received connection from"));
  // Refused right after the handshake: the client sees the reason while it
  // still sets up the subscription, or once it has.
  zov::client::SubscriberOptions options;
  options.server = host->address();
  auto third = Subscriber::connect(options);
  const std::string reason = third ? close_reason(**third) : third.error();
  EXPECT_NE(reason.find("too many subscribers"), std::string::npos) << reason;
  EXPECT_TRUE(log.wait_for("subscribers connected, as many as max_subscribers allows"));
  // The first two go on.
  ASSERT_TRUE(first->send_filters({{common::filter_kind::Slot{}}}));
  EXPECT_TRUE(sync_with(*host, *first));
  // A place that frees up can be taken again.
  second.reset();
  std::unique_ptr<Subscriber> again;
  for (int i = 0; i < 50 && !again; ++i) {
    std::this_thread::sleep_for(100ms);
    auto s = host->subscribe();
    if (s && s->send_filters({{common::filter_kind::Slot{}}}) && sync_with(*host, *s)) again = std::move(s);
  }
  EXPECT_NE(again, nullptr);
}

TEST_F(PeerLimitsTest, FiltersPastTheirLimitsCloseTheConnectionWithTheReason) {
  struct Case {
    const char* name;
    std::string limit;
    std::vector<std::vector<common::Filter>> messages;
  };
  const auto k = [](uint8_t b) { return key(b); };
  const Case cases[] = {
      {"count", R"("max_filters_per_subscriber": 3)",
       {{one_address(k(1)), one_address(k(2))}, {one_address(k(3)), one_address(k(4))}}},
      {"bytes", R"("max_filter_bytes_per_subscriber": 100)", {{one_address(k(1))}, {one_address(k(2))}, {one_address(k(3))}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_unique<PluginHost>(dir.path());
    ServerOptions o;
    o.extra = c.limit;
    ASSERT_TRUE(host->load(o));
    auto sub = host->subscribe();
    ASSERT_NE(sub, nullptr);
    for (const auto& filters : c.messages) (void)sub->send_filters(filters);
    EXPECT_NE(close_reason(*sub).find("filter limit reached"), std::string::npos);
    EXPECT_TRUE(log.wait_for("more than max_filters_per_subscriber"));
  }
}

TEST_F(PeerLimitsTest, AQuietSubscriptionOutlivesTheIdleTimeout) {
  ServerOptions o;
  o.connection_timeout = 2;
  ASSERT_TRUE(host->load(o));
  auto sub = host->subscribe();
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(sub->send_filters({one_address(key(77)), {common::filter_kind::Slot{}}}));
  ASSERT_TRUE(sync_with(*host, *sub));
  // Nothing for the subscriber for well over the idle timeout.
  auto quiet = sub->next(5s);
  EXPECT_FALSE(quiet.has_value() && quiet->kind == zov::client::Event::Kind::Message);
  if (!quiet) {
    EXPECT_EQ(quiet.error().kind, SubscriberError::Kind::Timeout) << quiet.error().message;
  }
  ASSERT_TRUE(host->account(key(77), key(1), 5, {1, 2, 3}));
  bool got = false;
  for (auto& e : collect(*sub, 1, 5s)) got |= e.message.account() && e.message.account()->pubkey == key(77);
  EXPECT_TRUE(got);
}

TEST_F(PeerLimitsTest, UnloadingTellsEverySubscriberAtOnce) {
  ASSERT_TRUE(host->load({}));
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(host->subscribe());
    ASSERT_NE(subs.back(), nullptr);
    ASSERT_TRUE(subs.back()->send_filters({{common::filter_kind::Slot{}}}));
    ASSERT_TRUE(sync_with(*host, *subs.back()));
  }
  host->plugin().on_unload();
  for (auto& sub : subs) {
    SCOPED_TRACE(&sub - subs.data());
    // Well before any idle timeout (10 s).
    EXPECT_NE(close_reason(*sub, 3s).find("server shutting down"), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
