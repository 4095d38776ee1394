// What a subscriber reports when the server ends the connection: the
// server's own reason phrase and code, shown as printable text.
#include "client/subscriber.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quic/connection.hpp"
#include "runtime/runtime.hpp"

#include "test_server.hpp"

namespace zov::client {
namespace {

using namespace std::chrono_literals;

// A server that takes the filter stream's first bytes and then closes the
// connection with `code` and `reason`.
class ClosingServer {
 public:
  ClosingServer(uint64_t code, std::string reason) : runtime_(*zov::runtime::Runtime::create(1)) {
    zov::quic::TransportConfig transport;
    transport.max_concurrent_uni_streams = 1;
    endpoint_ = test_data::bind_test_server(runtime_->executor(), transport);
    asio::co_spawn(runtime_->executor(), serve(endpoint_, code, std::move(reason)), asio::detached);
  }
  ~ClosingServer() {
    endpoint_->close();
    runtime_->shutdown();
  }
  asio::ip::udp::endpoint address() const { return endpoint_->local_endpoint(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<zov::quic::Endpoint> endpoint, uint64_t code,
                                     std::string reason) {
    auto connection = co_await endpoint->accept();
    if (!connection) co_return;
    auto filters = co_await connection->accept_uni();
    if (filters) (void)co_await filters->read_chunk(1024);
    connection->close(code, reason);
  }

  std::unique_ptr<zov::runtime::Runtime> runtime_;
  std::shared_ptr<zov::quic::Endpoint> endpoint_;
};

TEST(SubscriberCloseTest, TheServersReasonAndCodeAreShown) {
  struct Case {
    const char* name;
    uint64_t code;
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {"a reason", 3, "backlog limit reached", "the server closed the connection: backlog limit reached "
                                               "(application error 0x3)"},
      {"no reason", 0, "", "the server closed the connection: no reason given (application error 0x0)"},
      {"control bytes", 1, "bye\x1b[2J", "the server closed the connection: bye\\x1b[2J (application error 0x1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosingServer server(c.code, c.reason);
    SubscriberOptions options;
    options.server = server.address();
    options.connect_timeout = 3s;
    auto sub = Subscriber::connect(options);
    ASSERT_TRUE(sub) << sub.error();
    std::expected<Event, SubscriberError> next = (*sub)->next(5s);
    ASSERT_FALSE(next);
    ASSERT_EQ(next.error().kind, SubscriberError::Kind::Closed) << next.error().message;
    EXPECT_EQ(next.error().message, c.message);
    EXPECT_EQ(next.error().peer_reason, c.reason);
    EXPECT_EQ(next.error().code, c.code);
  }
}

}  // namespace
}  // namespace zov::client
