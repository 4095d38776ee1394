// Subscribers that come and go, crowds that sit idle, and peers that send
// nonsense, against the loaded plugin while the node keeps publishing. The
// node's process must survive all of it and go on serving; these tests are
// meant for the sanitizer builds above all (make test-sanitize, test-tsan).
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include "common/message.hpp"
#include "common/types.hpp"
#include "plugin_host.hpp"
#include "quic/client.hpp"
#include "runtime/spawn_future.hpp"

namespace e2e {
namespace {

namespace common = zov_geyser_common;
using zov::client::Subscriber;

std::vector<uint8_t> frame_of(common::CompressedMessage message) { return *message.to_binary_stream(); }

// Publishes slots, accounts and blocks from a thread of its own, as a node does.
class Feeder {
 public:
  Feeder(PluginHost& host, std::chrono::microseconds pause) : thread_([this, &host, pause] {
      for (uint64_t n = 1; !stop_.load(); ++n) {
        (void)host.slot(n, n - 1);
        (void)host.account(key(static_cast<uint8_t>(n % 200)), key(1), n, std::vector<uint8_t>(165, uint8_t(n)), n);
        if (n % 4 == 0) (void)host.block(n);
        std::this_thread::sleep_for(pause);
      }
    }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A peer built on the QUIC layer alone, on an io_context of its own, so that
// it can send what no well-behaved subscriber would, and vanish without a word.
class RawPeer {
 public:
  explicit RawPeer(asio::ip::udp::endpoint server) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto future = zov::runtime::spawn_future(io_.get_executor(), [this, server]() -> asio::awaitable<bool> {
      zov::quic::ClientConfig config;
      auto c = co_await zov::quic::connect(io_.get_executor(), server, config);
      if (!c) co_return false;
      connection_ = *c;
      co_return true;
    });
    connected_ = future.wait_for(10s) == std::future_status::ready && future.get();
  }
  ~RawPeer() { vanish(); }

  bool connected() const { return connected_; }

  // Opens the filter stream (once) and writes `bytes` on it.
  bool send(std::vector<uint8_t> bytes) {
    if (!connected_) return false;
    auto future = zov::runtime::spawn_future(connection_->strand(), [this, &bytes]() -> asio::awaitable<bool> {
      if (!stream_) {
        auto s = co_await connection_->open_uni();
        if (!s) co_return false;
        stream_.emplace(std::move(*s));
      }
      auto written = co_await stream_->write_all(std::move(bytes));
      co_return written.has_value();
    });
    return future.wait_for(10s) == std::future_status::ready && future.get();
  }

  // Closes the connection as a subscriber that ends normally does.
  void close() {
    if (connection_) connection_->close(0, "");
    std::this_thread::sleep_for(20ms);
    vanish();
  }

  // Stops without telling the server anything, as a killed process would.
  void vanish() {
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::optional<zov::quic::Connection> connection_;
  std::optional<zov::quic::SendStream> stream_;
  bool connected_ = false;
};

// The first datagram of a fresh client handshake (its Initial), caught on a
// socket of ours: sent to the server, it starts a handshake that never goes on.
std::vector<uint8_t> captured_initial() {
  asio::io_context io;
  asio::ip::udp::socket catcher(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto handshake = [](asio::any_io_executor executor, asio::ip::udp::endpoint to) -> asio::awaitable<void> {
    zov::quic::ClientConfig config;
    (void)co_await zov::quic::connect(executor, to, config);
  };
  asio::co_spawn(io, handshake(io.get_executor(), catcher.local_endpoint()), asio::detached);
  std::thread runner([&] { io.run_for(3s); });
  std::vector<uint8_t> datagram(65536);
  asio::ip::udp::endpoint from;
  datagram.resize(catcher.receive_from(asio::buffer(datagram), from));
  io.stop();
  runner.join();
  return datagram;
}

class ConnectionStressTest : public ::testing::Test {
 protected:
  // Peers that vanish are let go of soon.
  void load(uint64_t connection_timeout = 2) {
    ServerOptions o;
    o.log_level = "info";
    o.connection_timeout = connection_timeout;
    ASSERT_TRUE(host->load(o));
  }

  // The server still takes a new subscriber and streams to it.
  void expect_still_serving() {
    auto sub = host->subscribe();
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(sub->send_filters({{common::filter_kind::Slot{}}}));
    EXPECT_TRUE(sync_with(*host, *sub));
  }

  StderrCapture log;
  TempDir dir;
  std::unique_ptr<PluginHost> host = std::make_unique<PluginHost>(dir.path());
};

TEST_F(ConnectionStressTest, ChurnOfAbruptAndOrderlyDisconnectsUnderLoad) {
  load();
  Feeder feeder(*host, 300us);
  constexpr int kLoops = 6;
  constexpr int kRoundsPerLoop = 40;
  std::atomic<int> connected{0};
  std::vector<std::thread> loops;
  for (int loop = 0; loop < kLoops; ++loop) {
    loops.emplace_back([&, loop] {
      for (int round = 0; round < kRoundsPerLoop; ++round) {
        const auto hold = std::chrono::milliseconds(20 + 37 * ((loop + round) % 5));
        switch ((loop + round) % 3) {
          case 0: {  // a subscriber of the client library that closes normally
            auto sub = host->subscribe();
            if (!sub) continue;
            ++connected;
            (void)sub->send_filters(full_feed());
            auto until = std::chrono::steady_clock::now() + hold;
            while (std::chrono::steady_clock::now() < until) (void)sub->next(5ms);
            if (round % 2 == 0) sub->finish_filters();
            break;
          }
          case 1:  // a peer that subscribes and vanishes
          case 2: {  // a peer that subscribes and closes the connection at once
            RawPeer peer(host->address());
            if (!peer.connected()) continue;
            ++connected;
            (void)peer.send(frame_of({common::wire::Filters{full_feed()}}));
            std::this_thread::sleep_for(hold);
            if ((loop + round) % 3 == 1) peer.vanish();
            else peer.close();
            break;
          }
        }
      }
    });
  }
  for (auto& t : loops) t.join();
  EXPECT_GT(connected.load(), kLoops * kRoundsPerLoop / 2);
  expect_still_serving();
}

TEST_F(ConnectionStressTest, IdleCrowdOfSubscribersStaysConnected) {
  // The crowd is idle for as long as it takes to gather (long in an
  // instrumented build): its connections must not idle out meanwhile.
  load(/*connection_timeout=*/120);
  constexpr int kCrowd = 40;
  std::vector<std::unique_ptr<Subscriber>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    auto sub = host->subscribe();
    ASSERT_NE(sub, nullptr);
    // Every account but none listed as excluded: all of them.
    ASSERT_TRUE(sub->send_filters({{common::filter_kind::AccountsExcluding{}}}));
    crowd.push_back(std::move(sub));
  }
  // One event a second: the connections sit idle between them.
  for (uint64_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(host->account(key(9), key(2), n, {1, 2, 3}, n));
    std::this_thread::sleep_for(1s);
  }
  for (auto& sub : crowd) {
    SCOPED_TRACE(&sub - crowd.data());
    EXPECT_FALSE(collect(*sub, 1, 3s).empty());
  }
  expect_still_serving();
}

TEST_F(ConnectionStressTest, HostilePeersLeaveTheServerServing) {
  load();
  Feeder feeder(*host, 1ms);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  {
    std::vector<uint8_t> not_a_message(8 + 10, 0xff);
    uint64_t length = 10;
    std::memcpy(not_a_message.data(), &length, sizeof length);
    cases.emplace_back("a complete frame that is no message", std::move(not_a_message));
  }
  {
    std::vector<uint8_t> huge(8 + 200'000, 0x01);
    uint64_t length = 200'000;
    std::memcpy(huge.data(), &length, sizeof length);
    cases.emplace_back("a frame larger than the filter buffer", std::move(huge));
  }
  cases.emplace_back("a frame header of 2^64-1 bytes", std::vector<uint8_t>(8, 0xff));
  {
    auto ping = frame_of({common::wire::Ping{}});
    std::vector<uint8_t> pings;
    while (pings.size() < 2'000'000) pings.insert(pings.end(), ping.begin(), ping.end());
    cases.emplace_back("two megabytes of pings", std::move(pings));
  }
  for (auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    RawPeer peer(host->address());
    ASSERT_TRUE(peer.connected());
    (void)peer.send(std::move(bytes));
    std::this_thread::sleep_for(200ms);
    peer.close();
  }

  // Handshakes that stall after their first packet.
  asio::io_context io;
  std::vector<asio::ip::udp::socket> stalled;
  for (int i = 0; i < 5; ++i) {
    auto initial = captured_initial();
    ASSERT_FALSE(initial.empty());
    auto& s = stalled.emplace_back(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    s.send_to(asio::buffer(initial), host->address());
  }

  // A crowd that arrives at once, subscribes, and leaves at once.
  std::vector<std::unique_ptr<RawPeer>> crowd(20);
  {
    std::vector<std::thread> openers;
    for (auto& peer : crowd) openers.emplace_back([&] {
        peer = std::make_unique<RawPeer>(host->address());
        (void)peer->send(frame_of({common::wire::Filters{full_feed()}}));
      });
    for (auto& t : openers) t.join();
  }
  std::this_thread::sleep_for(1s);
  {
    std::vector<std::thread> closers;
    for (auto& peer : crowd) closers.emplace_back([&] { peer->close(); });
    for (auto& t : closers) t.join();
  }
  expect_still_serving();
}

}  // namespace
}  // namespace e2e
