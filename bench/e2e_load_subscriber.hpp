#pragma once
// One subscriber of a benchmark round: the client library's Subscriber with
// a thread of its own that takes every event as it is decoded, counts it and
// stamps the sampled ones (e2e_load_keys.hpp) on the monotonic clock.
//
// Probe slots (e2e_load_node.hpp) are counted apart from events: once one
// arrived, the subscription is in place. It receives until the connection
// ends or, once `drain` was called, until no event came for the idle time or
// the deadline passed.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "client/subscriber.hpp"
#include "common/types.hpp"
#include "e2e_load_latency.hpp"

namespace zov::bench {

// All accounts (vote and stake ones included), slots, block metadata and all
// transactions with every detail: every event the plugin publishes.
std::vector<zov_geyser_common::Filter> every_event_filters();

struct SubscriberResult {
  uint64_t events = 0;
  uint64_t wire_bytes = 0;  // frames of the events, headers included
  std::array<uint64_t, 4> events_per_kind{};  // account, slot, block_meta, transaction
  uint64_t dictionary_updates = 0;
  uint64_t undecodable = 0;
  int64_t last_event_ns = 0;  // 0: none came
  std::string end;            // "idle" (nothing came for the idle time), "drain limit", or "closed: <why>"
  int64_t end_ns = 0;
  std::vector<TimedKey> samples;
};

class LoadSubscriber {
 public:
  // Connects (retrying while the server starts), sends `filters` and starts receiving.
  static std::expected<std::unique_ptr<LoadSubscriber>, std::string> connect(
      const asio::ip::udp::endpoint& server, std::vector<zov_geyser_common::Filter> filters, uint64_t sample_every);
  ~LoadSubscriber();

  bool saw_probe() const { return probes_.load() > 0; }
  void drain(std::chrono::milliseconds idle, std::chrono::steady_clock::time_point deadline);
  // Waits for the receiving thread and hands over what it saw.
  SubscriberResult finish();

 private:
  LoadSubscriber(std::unique_ptr<zov::client::Subscriber> subscriber, uint64_t sample_every);
  void receive();

  std::unique_ptr<zov::client::Subscriber> subscriber_;
  const uint64_t sample_every_;
  std::atomic<uint64_t> probes_{0};
  std::atomic<bool> draining_{false};
  std::atomic<int64_t> idle_ns_{0};
  std::atomic<int64_t> deadline_ns_{0};
  SubscriberResult result_;  // written by the receiving thread only
  std::thread receiver_;
};

}  // namespace zov::bench
