#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "test_support.hpp"

namespace zov::quic {
namespace {

using testing::run;

TEST(Smoke, ConnectAndSend) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto endpoint = Endpoint::bind(ex, testing::loopback(), testing::server_config());
    CO_ASSERT_TRUE(endpoint.has_value());
    auto server = *endpoint;
    auto conn = co_await connect(ex, server->local_endpoint(), ClientConfig{});
    CO_ASSERT_TRUE(conn.has_value());
    auto accepted = co_await server->accept();
    CO_ASSERT_TRUE(accepted.has_value());
    auto out = co_await conn->open_uni();
    CO_ASSERT_TRUE(out.has_value());
    auto w = co_await out->write_all(std::vector<uint8_t>(3, 7));
    CO_ASSERT_TRUE(w.has_value());
    auto f = co_await out->finish();
    CO_ASSERT_TRUE(f.has_value());
    auto in = co_await accepted->accept_uni();
    CO_ASSERT_TRUE(in.has_value());
    auto r = co_await in->read_chunk(100);
    CO_ASSERT_TRUE(r.is_bytes());
    EXPECT_EQ(r.bytes().size(), 3u);
    auto e = co_await in->read_chunk(100);
    EXPECT_TRUE(e.is_end());
    server->close();
  });
}

// The layer's strands run on an io_context's own executor: an executor of
// another kind of context is refused where it is given, not found out later.
// g++ 12 inlines this coroutine's frame allocation (Asio's aligned_alloc) and
// its operator delete and then takes them for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> bind_and_connect_on(asio::any_io_executor ex, asio::any_io_executor foreign) {
  auto endpoint = Endpoint::bind(foreign, testing::loopback(), testing::server_config());
  CO_ASSERT_TRUE(!endpoint.has_value());
  EXPECT_EQ(endpoint.error().kind(), Error::Kind::Setup);

  auto config = testing::server_config();
  config.connection_executors = {ex, foreign};
  auto spread = Endpoint::bind(ex, testing::loopback(), std::move(config));
  CO_ASSERT_TRUE(!spread.has_value());
  EXPECT_EQ(spread.error().kind(), Error::Kind::Setup);

  // A strand of an io_context runs on it.
  const asio::any_io_executor strand(asio::make_strand(ex));
  auto on_strand = Endpoint::bind(strand, testing::loopback(), testing::server_config());
  CO_ASSERT_TRUE(on_strand.has_value());
  auto server = *on_strand;

  auto refused = co_await connect(foreign, server->local_endpoint(), ClientConfig{});
  CO_ASSERT_TRUE(!refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::Setup);
  auto accepted = co_await connect(strand, server->local_endpoint(), ClientConfig{});
  EXPECT_TRUE(accepted.has_value());
  server->close();
}
#pragma GCC diagnostic pop

TEST(Smoke, RefusesExecutorsOutsideAnIoContext) {
  asio::thread_pool pool(1);
  const asio::any_io_executor foreign(pool.get_executor());
  run([foreign](asio::any_io_executor ex) { return bind_and_connect_on(std::move(ex), foreign); });
  pool.join();
}

}  // namespace
}  // namespace zov::quic
