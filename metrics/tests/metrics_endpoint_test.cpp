#include "metrics/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "metrics/testing.hpp"

namespace zov::metrics {
namespace {

using testing::http_get;
using testing::sample;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

const asio::ip::tcp::endpoint kAnyLoopbackPort{asio::ip::address_v4::loopback(), 0};

TEST(MetricsEndpointTest, ServesTheSeriesAndJoinsItsThreadsWhenDestroyed) {
  std::thread([] {}).join();  // ThreadSanitizer starts a thread of its own with the first one
  const std::size_t threads_before = thread_count();
  Metrics metrics = Metrics::create();
  auto endpoint = MetricsEndpoint::start(kAnyLoopbackPort, metrics);
  ASSERT_TRUE(endpoint) << endpoint.error();
  const uint16_t port = (*endpoint)->port();
  ASSERT_NE(port, 0);
  EXPECT_GT(thread_count(), threads_before);

  metrics.on_published(EventKind::Slot);
  auto response = http_get(port);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->headers.find("text/plain"), std::string::npos) << response->headers;
  EXPECT_EQ(sample(response->body, R"(zov_geyser_events_published_total{kind="slot"})"), 1);
  auto checked = testing::promtool_check(response->body);
  EXPECT_EQ(checked.exit_code, 0) << checked.output << "\n" << response->body;

  // Only /metrics is served.
  auto other = http_get(port, "/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  endpoint->reset();
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_FALSE(http_get(port)) << "still listening after the endpoint went";
}

TEST(MetricsEndpointTest, RefusalsNameTheAddress) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, kAnyLoopbackPort);
  const asio::ip::tcp::endpoint busy = taken.local_endpoint();
  const std::string where = "127.0.0.1:" + std::to_string(busy.port());

  auto endpoint = MetricsEndpoint::start(busy, Metrics::create());
  ASSERT_FALSE(endpoint);
  EXPECT_NE(endpoint.error().find("cannot serve metrics on " + where), std::string::npos) << endpoint.error();

  auto off = MetricsEndpoint::start(kAnyLoopbackPort, Metrics{});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "no metrics to serve on 127.0.0.1:0");

  auto v6 = MetricsEndpoint::start({asio::ip::address_v6::loopback(), 9100}, Metrics::create());
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error(), "cannot serve metrics on [::1]:9100: IPv4 addresses only");
}

TEST(MetricsEndpointTest, ListensOnEveryIpv4Address) {
  auto endpoint = MetricsEndpoint::start({asio::ip::address_v4::any(), 0}, Metrics::create());
  ASSERT_TRUE(endpoint) << endpoint.error();
  auto response = http_get((*endpoint)->port());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

}  // namespace
}  // namespace zov::metrics
