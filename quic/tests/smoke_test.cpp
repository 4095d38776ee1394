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

}  // namespace
}  // namespace zov::quic
