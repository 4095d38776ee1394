// One subscriber connection over a real loopback handshake: what it holds of
// the event log while it sets its subscription up.
#include "server/connection_handler.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include "../../quic/tests/test_support.hpp"
#include "common/channel_message.hpp"

namespace zov_geyser_server {
namespace {

namespace common = zov_geyser_common;
using namespace std::chrono_literals;
using zov::quic::testing::loopback;
using zov::quic::testing::run;

// g++ 12 inlines the frame allocation of handle_connection (Asio's
// aligned_alloc) and its operator delete into these tests and then takes them
// for a mismatched pair, as in the handler itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

SharedBytes one_byte_frame() { return SharedBytes::make(1, [](std::span<uint8_t> out) { out[0] = 1; }); }

// The subscription a subscriber sends on its filter stream: slot statuses.
asio::awaitable<bool> send_slot_filters(zov::quic::SendStream& stream) {
  std::vector<common::Filter> filters{{common::filter_kind::Slot{}}};
  common::CompressedMessage message{common::wire::Filters{std::move(filters)}};
  auto frame = message.to_binary_stream();
  if (!frame) co_return false;
  auto written = co_await stream.write_all(std::move(*frame));
  co_return written.has_value();
}

// A log that drops a reader 100 events behind, and the handler's parameters over it.
std::shared_ptr<EventLog> small_log() { return std::make_shared<EventLog>(EventLog::Limits{100, 1ull << 30}); }

ConnectionParams params_over(std::shared_ptr<EventLog> log) {
  ConnectionParams params;
  params.nb_of_streams = 2;
  params.log = std::move(log);
  params.disable_dictionary = true;
  return params;
}

// Publishes 200 slot statuses, twice the log's limit, and applies the limits.
void move_past_the_limit(EventLog& log) {
  for (uint64_t n = 1; n <= 200; ++n)
    log.append(EncodedEvent(common::make_message(common::SlotMeta{n, 0, common::SlotStatus::Processed}), nullptr,
                            one_byte_frame()));
  log.publish();
  log.enforce_limits();
}

// Waits until `ended` is set, for at most 5 s: well inside the idle timeout,
// which the client's keep-alives hold off anyway.
asio::awaitable<void> wait_for(const std::atomic<bool>& ended, asio::steady_timer& timer) {
  for (int i = 0; i < 50 && !ended; ++i) {
    timer.expires_after(100ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The log is held from the position the connection was accepted at: a
// subscriber that never completes its set-up (no filter stream, or no credit
// for the server's streams) is as far behind as one that reads too slowly,
// and is dropped past the same limits, rather than hold every event published
// since for as long as it keeps the connection alive.
TEST(ConnectionHandlerTest, ASubscriberStuckInItsSetUpIsDroppedPastTheBacklogLimit) {
  struct Case {
    const char* what;
    bool opens_filter_stream;
    uint64_t server_streams_allowed;
  };
  const Case cases[] = {{"no filter stream", false, 100},
                        {"filters sent, no stream credit for the server", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto endpoint = zov::quic::Endpoint::bind(ex, loopback(), zov::quic::testing::server_config());
      CO_ASSERT_TRUE(endpoint.has_value());
      auto server = *endpoint;
      zov::quic::ClientConfig config;
      config.transport.max_concurrent_uni_streams = c.server_streams_allowed;
      auto client = co_await zov::quic::connect(ex, server->local_endpoint(), std::move(config));
      CO_ASSERT_TRUE(client.has_value());
      auto accepted = co_await server->accept();
      CO_ASSERT_TRUE(accepted.has_value());
      std::optional<zov::quic::SendStream> filter_stream;
      if (c.opens_filter_stream) {
        auto opened = co_await client->open_uni();
        CO_ASSERT_TRUE(opened.has_value());
        const bool sent = co_await send_slot_filters(*opened);
        CO_ASSERT_TRUE(sent);
        filter_stream = std::move(*opened);
      }

      auto log = small_log();
      auto metrics = std::make_shared<zov::metrics::ConnectionMetrics>();
      auto ended = std::make_shared<std::atomic<bool>>(false);
      asio::co_spawn(accepted->strand(),
                     handle_connection(*accepted, log->cursor_at_head(), params_over(log), *metrics),
                     [ended, metrics](std::exception_ptr, std::expected<void, std::string>) { *ended = true; });

      asio::steady_timer timer(ex);
      timer.expires_after(200ms);
      co_await timer.async_wait(asio::use_awaitable);
      move_past_the_limit(*log);
      co_await wait_for(*ended, timer);
      EXPECT_TRUE(*ended) << "the connection still holds " << log->retained_bytes() << " bytes of the log";
      server->close();
    });
  }
}

// The connection's series are the caller's and end with the call; the pump
// and the filter reader may outlive it by a few steps, and the log limits
// that a connection that has ended is still watched by must not reach them.
TEST(ConnectionHandlerTest, AConnectionThatHasEndedIsNotDroppedAfterwards) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto endpoint = zov::quic::Endpoint::bind(ex, loopback(), zov::quic::testing::server_config());
    CO_ASSERT_TRUE(endpoint.has_value());
    auto server = *endpoint;
    auto client = co_await zov::quic::connect(ex, server->local_endpoint(), zov::quic::ClientConfig{});
    CO_ASSERT_TRUE(client.has_value());
    auto accepted = co_await server->accept();
    CO_ASSERT_TRUE(accepted.has_value());
    auto filter_stream = co_await client->open_uni();
    CO_ASSERT_TRUE(filter_stream.has_value());
    const bool sent = co_await send_slot_filters(*filter_stream);
    CO_ASSERT_TRUE(sent);

    auto log = small_log();
    auto metrics = std::make_unique<zov::metrics::ConnectionMetrics>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(accepted->strand(),
                   handle_connection(*accepted, log->cursor_at_head(), params_over(log), *metrics),
                   [&metrics, log, ended](std::exception_ptr, std::expected<void, std::string>) {
                     // The call is over: its series go, and the log moves on
                     // far past where the connection stood.
                     metrics.reset();
                     move_past_the_limit(*log);
                     *ended = true;
                   });

    asio::steady_timer timer(ex);
    timer.expires_after(200ms);
    co_await timer.async_wait(asio::use_awaitable);
    // The subscriber ends its subscription. The server closes the connection
    // as soon as it reads the end, which may reach the client before the
    // acknowledgement that `finish` waits for: either outcome ends it.
    (void)co_await filter_stream->finish();
    co_await wait_for(*ended, timer);
    EXPECT_TRUE(*ended);
    server->close();
  });
}

#pragma GCC diagnostic pop

}  // namespace
}  // namespace zov_geyser_server
