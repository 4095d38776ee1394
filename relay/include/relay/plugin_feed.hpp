#pragma once
// One plugin's full feed into the publisher.
//
// A feed owns one thread. It subscribes to the plugin through the client
// library with `client::full_feed_filters()`, hands every event to the publisher and,
// when the subscription ends (the plugin restarted, the connection timed out)
// or cannot be made, subscribes again after `reconnect_delay`. Events the
// plugin published while no subscription stood are not seen by this feed: a
// second node's relay covers them.
//
// The client library reads the QUIC streams on its own strands into a bounded
// queue; this thread is the only one that waits on the publisher, so a slow
// JetStream holds the queue back and never a strand.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "relay/jetstream_publisher.hpp"
#include "relay/relay_stats.hpp"

namespace zov::relay {

struct FeedOptions {
  asio::ip::udp::endpoint plugin;
  std::chrono::milliseconds reconnect_delay{500};
  std::chrono::milliseconds connect_timeout{3000};
};

class PluginFeed {
 public:
  // Starts the thread at once; the publisher and stats must outlive the feed.
  PluginFeed(FeedOptions options, JetStreamPublisher& publisher, std::shared_ptr<RelayStats> stats);
  // Stops and joins the thread (within about 100 ms: a publish waiting for
  // room among the unacknowledged ones gives up, its event not relayed).
  ~PluginFeed();
  PluginFeed(const PluginFeed&) = delete;
  PluginFeed& operator=(const PluginFeed&) = delete;

  void stop();
  bool subscribed() const { return subscribed_.load(); }

 private:
  void run();

  FeedOptions options_;
  JetStreamPublisher& publisher_;
  std::shared_ptr<RelayStats> stats_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> subscribed_{false};
  std::thread thread_;
};

}  // namespace zov::relay
