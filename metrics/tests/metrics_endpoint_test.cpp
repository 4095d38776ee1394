/*
 * Runs real endpoints on this machine and scrapes them over HTTP, so serving, refusing and
 * shutting down are judged from a client's side. Tests that need a live endpoint bind port 0 and
 * ask the started object which port it got, which keeps them from colliding with other listeners.
 * Start failures are checked through their error text. The last test occupies an endpoint with
 * clients that each run on a thread of their own, then times an ordinary scrape against them.
 */
#include "metrics/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "metrics/testing.hpp"

namespace zov::metrics {
namespace {

using testing::http_get;
using testing::sample;

// Linux lists one entry per live thread of the process in this directory, so counting entries
// counts threads, whoever started them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

const asio::ip::tcp::endpoint kAnyLoopbackPort{asio::ip::address_v4::loopback(), 0};

TEST(MetricsEndpointTest, ServesTheSeriesAndJoinsItsThreadsWhenDestroyed) {
  std::thread([] {}).join();  // ThreadSanitizer starts a thread of its own with the first one
  // Taken before the endpoint exists; the same count must come back once it is destroyed.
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

  // Destroys the endpoint held inside the result. The count is read straight afterwards with no
  // wait, so the destructor itself has to join the threads.
  endpoint->reset();
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_FALSE(http_get(port)) << "still listening after the endpoint went";
}

TEST(MetricsEndpointTest, RefusalsNameTheAddress) {
  asio::io_context io;
  // This constructor opens, binds and listens, so the port stays occupied until the test ends.
  asio::ip::tcp::acceptor taken(io, kAnyLoopbackPort);
  const asio::ip::tcp::endpoint busy = taken.local_endpoint();
  const std::string where = "127.0.0.1:" + std::to_string(busy.port());

  auto endpoint = MetricsEndpoint::start(busy, Metrics::create());
  ASSERT_FALSE(endpoint);
  EXPECT_NE(endpoint.error().find("cannot serve metrics on " + where), std::string::npos) << endpoint.error();

  // A default-constructed handle is off. The message shows the requested port 0, not one picked by
  // the system.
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


// A client that opens a connection, sends `opening`, then one byte of
// `trickle` every 100 ms (over and over) until told to stop or dropped.
class SlowClient {
 public:
  SlowClient(uint16_t port, std::string opening, std::string trickle)
      : thread_([this, port, opening = std::move(opening), trickle = std::move(trickle)] {
          asio::io_context io;
          asio::ip::tcp::socket socket(io);
          asio::error_code ec;
          socket.connect({asio::ip::address_v4::loopback(), port}, ec);
          // Set whether or not the connect worked; otherwise the constructor would wait forever
          // after a failure.
          connected_.set_value();
          if (ec) return;
          asio::write(socket, asio::buffer(opening), ec);
          // Ends after 200 rounds of 100 ms, about 20 seconds, even if nobody stops it. A failed
          // write ends it sooner, but with an empty trickle nothing is written, so a dropped
          // connection goes unnoticed.
          for (std::size_t i = 0; !ec && !stop_.load() && i < 200; ++i) {
            if (!trickle.empty()) asio::write(socket, asio::buffer(&trickle[i % trickle.size()], 1), ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {
    connected_future_.wait();
  }
  ~SlowClient() {
    stop_.store(true);
    thread_.join();
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

 private:
  // The thread is declared last because members are initialised in this order: it uses the flag
  // and the promise as soon as it starts.
  std::atomic<bool> stop_{false};
  std::promise<void> connected_;
  std::future<void> connected_future_ = connected_.get_future();
  std::thread thread_;
};

TEST(MetricsEndpointTest, SlowOrSilentClientsDoNotHoldUpOtherScrapes) {
  struct Case {
    const char* name;
    std::size_t clients;
    std::string opening;
    std::string trickle;
  };
  // At one byte per 100 ms, a body of 1000000 bytes cannot complete during the test, and the
  // second opening lacks the blank line that ends the headers.
  const Case cases[] = {
      {"a body trickled after a GET /metrics", 2,
       "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n", "x"},
      {"headers trickled byte by byte", 2, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: aaaaaaaa\r\n"},
      {"connections that send nothing", 2, "", ""},
      {"more silent connections than are kept open", kMaxConnections + 4, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = MetricsEndpoint::start(kAnyLoopbackPort, Metrics::create());
    ASSERT_TRUE(endpoint) << endpoint.error();
    const uint16_t port = (*endpoint)->port();
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (std::size_t i = 0; i < c.clients; ++i) slow.push_back(std::make_unique<SlowClient>(port, c.opening, c.trickle));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the slow ones are in

    // Runs on another thread so the wait below can give up after 3 seconds. The destructor of a
    // future from std::async blocks until its task ends, so the slow clients have to go before
    // this scope is left.
    auto scrape = std::async(std::launch::async, [port] { return http_get(port); });
    const bool answered = scrape.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    slow.clear();  // lets a scrape stuck behind them finish
    if (!answered) {
      ADD_FAILURE() << "a scrape waited on slow clients";
      continue;
    }
    auto response = scrape.get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
}

}  // namespace
}  // namespace zov::metrics
