// What a subscriber reports when the server ends the connection: the
// server's own reason phrase and code, shown as printable text.
#include "client/subscriber.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/message_compression.hpp"
#include "common/prepared_dictionaries.hpp"
#include "quic/connection.hpp"
#include "runtime/runtime.hpp"

#include "book_dictionaries.hpp"
#include "test_server.hpp"

namespace zov::client {
namespace {

namespace common = zov_geyser_common;
using namespace std::chrono_literals;

// A server that takes the filter stream's first bytes and then closes the
// connection with `code` and `reason`.
class ClosingServer {
 public:
  // The endpoint is bound before the coroutine starts, so address() can be used as soon as the
  // constructor returns.
  ClosingServer(uint64_t code, std::string reason) : runtime_(*zov::runtime::Runtime::create(1)) {
    zov::quic::TransportConfig transport;
    // A QUIC client may open no more streams than its peer allows; one is enough for the filter
    // stream that serve accepts.
    transport.max_concurrent_uni_streams = 1;
    endpoint_ = test_data::bind_test_server(runtime_->executor(), transport);
    asio::co_spawn(runtime_->executor(), serve(endpoint_, code, std::move(reason)), asio::detached);
  }
  // The endpoint is closed while the runtime can still run its work, and the runtime is shut down
  // after it.
  ~ClosingServer() {
    endpoint_->close();
    runtime_->shutdown();
  }
  asio::ip::udp::endpoint address() const { return endpoint_->local_endpoint(); }

 private:
  // The coroutine outlives the constructor call that starts it, so it takes the endpoint and the
  // reason by value and holds no reference to the server object.
  static asio::awaitable<void> serve(std::shared_ptr<zov::quic::Endpoint> endpoint, uint64_t code,
                                     std::string reason) {
    auto connection = co_await endpoint->accept();
    if (!connection) co_return;
    auto filters = co_await connection->accept_uni();
    // Waiting for the first filter bytes puts the close after the subscriber has begun sending its
    // filters. What was read does not matter, and the close follows even if no stream came.
    if (filters) (void)co_await filters->read_chunk(1024);
    connection->close(code, reason);
  }

  // Declared before endpoint_, so it is destroyed after it.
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
  // The code is printed in hexadecimal, and an empty reason gets a phrase of its own. In the last
  // row the input holds the single byte 0x1b, while the expected message holds the four characters
  // \x1b.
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
    // The raw reason is kept unescaped beside the printable message, control bytes included.
    EXPECT_EQ(next.error().peer_reason, c.reason);
    EXPECT_EQ(next.error().code, c.code);
  }
}

// The server sends its frames and closes the connection while the subscriber
// still holds some of them back unread (its queue is full, or a payload waits
// for its dictionary set): they still all come before the end.
TEST(SubscriberCloseTest, FramesHeldBackWhenTheServerClosesComeBeforeTheEnd) {
  // Frames made with this set need no dictionary from the server, whereas an account compressed
  // with books names set 7, which the server here never sends.
  const common::PreparedDictionaries none{common::Dictionaries::create(0)};
  const common::PreparedDictionaries books{test_data::books_set(7)};
  auto frame_of = [](const common::Message& m, const common::PreparedDictionaries& set) {
    return *common::compress_message(m, set)->to_binary_stream();
  };
  common::AccountData account;
  account.account.owner = test_data::order_book();
  account.account.data = test_data::book_data(1);
  const common::Message book_account{account};
  const common::Message slot{common::SlotMeta{10, 9, common::SlotStatus::Confirmed}};
  struct Case {
    const char* name;
    std::vector<test_data::Step> steps;
    std::size_t queue_limit;
    std::chrono::milliseconds dictionary_wait;
  };
  std::vector<Case> cases;
  {
    Case c{"the queue is full", {}, 16, 0ms};
    // 2000 frames against a queue limit of 16 leave most of them unread when the server closes.
    for (int i = 0; i < 2000; ++i) c.steps.push_back({0, 0ms, frame_of(book_account, none)});
    cases.push_back(std::move(c));
  }
  // The wait of 1500ms outlasts the 500ms pause below, so the account is still held when the
  // connection ends. The queue limit of 65536 is far beyond two frames and plays no part.
  cases.push_back({"a payload waits for a set that never comes",
                   {{0, 0ms, frame_of(book_account, books)}, {0, 0ms, frame_of(slot, none)}},
                   1 << 16,
                   1500ms});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the steps are moved into the server, since a moved-from vector has no size to
    // rely on.
    const std::size_t sent = c.steps.size();
    test_data::ScriptedServer server(std::move(c.steps), true);
    SubscriberOptions options;
    options.server = server.address();
    options.connect_timeout = 3s;
    options.queue_limit = c.queue_limit;
    options.dictionary_wait = c.dictionary_wait;
    auto sub = Subscriber::connect(options);
    ASSERT_TRUE(sub) << sub.error();
    // The server sends everything (it fits in the receive windows) and closes.
    std::this_thread::sleep_for(500ms);
    std::size_t items = 0;
    for (;;) {
      auto item = (*sub)->next(5s);
      // An undecodable payload counts as an item, because it stands for a frame that was sent: the
      // second case gives one such error and one slot, 2 in all. Any other error ends the loop, so
      // a timeout fails the check for Closed instead of looping on.
      if (!item && item.error().kind != SubscriberError::Kind::Undecodable) {
        EXPECT_EQ(item.error().kind, SubscriberError::Kind::Closed) << item.error().message;
        break;
      }
      ++items;
    }
    EXPECT_EQ(items, sent) << "items before the end of the connection";
  }
}

}  // namespace
}  // namespace zov::client
