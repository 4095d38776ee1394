#pragma once
// A QUIC endpoint on loopback that speaks the subscriber's ALPN, with a fresh
// self-signed certificate, and a server that writes a script of frames on it:
// the server side of the client's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/keypair.hpp"
#include "quic/server_config.hpp"
#include "runtime/runtime.hpp"

namespace zov::client::test_data {

inline std::shared_ptr<zov::quic::Endpoint> bind_test_server(asio::any_io_executor executor,
                                                             zov::quic::TransportConfig transport = {}) {
  auto certificate = zov::quic::make_self_signed_certificate(zov::quic::Keypair::generate(), "test server");
  EXPECT_TRUE(certificate);
  zov::quic::ServerTlsOptions tls;
  tls.certificate_der = certificate->certificate_der;
  tls.private_key_der = certificate->private_key_der;
  tls.alpn = zov::quic::default_client_alpn();
  auto endpoint = zov::quic::Endpoint::bind(std::move(executor), {asio::ip::address_v4::loopback(), 0},
                                            zov::quic::ServerConfig(*zov::quic::ServerTlsContext::create(std::move(tls)),
                                                                    transport));
  EXPECT_TRUE(endpoint);
  return *endpoint;
}

// One frame the server writes: on which of its streams, after how long.
struct Step {
  std::size_t stream;
  std::chrono::milliseconds delay;
  std::vector<uint8_t> frame;
};

// A server that takes the subscription and then writes `steps` in order,
// opening its streams as they are first named. With `close_after`, it then
// finishes its streams, waits for the subscriber to acknowledge them and
// closes the connection.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> steps, bool close_after = false)
      : runtime_(*zov::runtime::Runtime::create(1)) {
    endpoint_ = bind_test_server(runtime_->executor());
    asio::co_spawn(asio::make_strand(runtime_->executor()), serve(endpoint_, std::move(steps), close_after),
                   asio::detached);
  }
  ~ScriptedServer() {
    endpoint_->close();
    runtime_->shutdown();
  }
  asio::ip::udp::endpoint address() const { return endpoint_->local_endpoint(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<zov::quic::Endpoint> endpoint, std::vector<Step> steps,
                                     bool close_after) {
    auto connection = co_await endpoint->accept();
    if (!connection) co_return;
    auto filters = co_await connection->accept_uni();
    if (!filters) co_return;
    (void)co_await filters->read_chunk(1024);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<zov::quic::SendStream> streams;
    for (auto& step : steps) {
      timer.expires_after(step.delay);
      co_await timer.async_wait(asio::use_awaitable);
      while (streams.size() <= step.stream) {
        auto opened = co_await connection->open_uni();
        if (!opened) co_return;
        streams.push_back(std::move(*opened));
      }
      auto written = co_await streams[step.stream].write_all(std::move(step.frame));
      if (!written) co_return;
    }
    if (close_after) {
      for (auto& stream : streams) {
        auto finished = co_await stream.finish();
        if (!finished) co_return;
      }
      connection->close(0, "done");
    }
    auto closed = co_await connection->closed();
    (void)closed;
  }

  std::unique_ptr<zov::runtime::Runtime> runtime_;
  std::shared_ptr<zov::quic::Endpoint> endpoint_;
};

}  // namespace zov::client::test_data
