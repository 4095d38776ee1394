#include "relay/plugin_feed.hpp"

#include <fmt/format.h>

#include "client/subscriber.hpp"
#include "client/filter_options.hpp"

namespace zov::relay {

using namespace std::chrono_literals;

PluginFeed::PluginFeed(FeedOptions options, JetStreamPublisher& publisher, std::shared_ptr<RelayStats> stats)
    : options_(std::move(options)), publisher_(publisher), stats_(std::move(stats)) {
  thread_ = std::thread([this] { run(); });
}

PluginFeed::~PluginFeed() {
  stop();
  thread_.join();
}

void PluginFeed::stop() {
  stopping_.store(true);
  // A publish waiting for acknowledgements that a lost server will not send
  // for a long while gives up instead.
  publisher_.wake_waiting();
}

void PluginFeed::run() {
  const std::string plugin = fmt::format("{}:{}", options_.plugin.address().to_string(), options_.plugin.port());
  bool reported_unreachable = false;
  while (!stopping_.load()) {
    client::SubscriberOptions sub_options;
    sub_options.server = options_.plugin;
    sub_options.connect_timeout = options_.connect_timeout;
    auto sub = client::Subscriber::connect(sub_options);
    if (sub) {
      auto sent = (*sub)->send_filters(client::full_feed_filters());
      if (!sent) sub = std::unexpected(sent.error());
    }
    if (!sub) {
      if (!reported_unreachable)
        fmt::print(stderr, "zov-geyser-relay: cannot subscribe to {}: {}; retrying\n", plugin, sub.error());
      reported_unreachable = true;
      std::this_thread::sleep_for(options_.reconnect_delay);
      continue;
    }
    reported_unreachable = false;
    stats_->plugin_connects.fetch_add(1, std::memory_order_relaxed);
    subscribed_.store(true);
    fmt::print(stderr, "zov-geyser-relay: subscribed to {}\n", plugin);
    while (!stopping_.load()) {
      auto e = (*sub)->next(100ms);
      if (e) {
        if (e->kind != client::Event::Kind::Message) continue;
        stats_->received.fetch_add(1, std::memory_order_relaxed);
        if (auto published = publisher_.publish(e->message, stopping_); !published)
          fmt::print(stderr, "zov-geyser-relay: event from {} not relayed: {}\n", plugin, published.error());
        continue;
      }
      if (e.error().kind == client::SubscriberError::Kind::Timeout) continue;
      if (e.error().kind == client::SubscriberError::Kind::Undecodable) {
        stats_->undecodable.fetch_add(1, std::memory_order_relaxed);
        fmt::print(stderr, "zov-geyser-relay: undecodable frame from {}: {}\n", plugin, e.error().message);
        continue;
      }
      fmt::print(stderr, "zov-geyser-relay: subscription to {} ended: {}; subscribing again\n", plugin,
                 e.error().message);
      break;
    }
    subscribed_.store(false);
    stats_->plugin_disconnects.fetch_add(1, std::memory_order_relaxed);
    (*sub)->close();
    if (!stopping_.load()) std::this_thread::sleep_for(options_.reconnect_delay);
  }
}

}  // namespace zov::relay
