#pragma once
// Helpers for the loopback tests: a server configuration with a properly
// self-signed certificate, a policy that demands but accepts any client
// certificate, and a runner for one test coroutine on a multi-threaded
// io_context with a generous failure guard.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/client.hpp"
#include "quic/endpoint.hpp"
#include "quic/keypair.hpp"
#include "quic/server_config.hpp"

// ASSERT for coroutines: fails the test and leaves the coroutine.
// (A plain function: g++ 12 cannot keep string-literal temporaries in coroutine frames.)
#define CO_ASSERT_TRUE(cond)                                                  \
  if (!(cond)) {                                                              \
    ::zov::quic::testing::report_failure(static_cast<const char*>(#cond), __FILE__, __LINE__); \
    co_return;                                                                \
  }

namespace zov::quic::testing {

inline void report_failure(const char* what, const char* file, int line) {
  ADD_FAILURE_AT(file, line) << "assertion failed: " << what;
}

inline constexpr const char* kAlpn = "zov_geyser_plugin";

// Requires a client certificate and takes (by default) or refuses every one.
class RequireAnyClientCertificate final : public ClientCertificatePolicy {
 public:
  explicit RequireAnyClientCertificate(bool accepts = true) : accepts_(accepts) {}
  bool offer_client_auth() const override { return true; }
  bool client_auth_mandatory() const override { return true; }
  bool send_issuer_hints() const override { return false; }
  bool verify_client_chain(std::span<const std::span<const uint8_t>>, std::string_view) const override {
    return accepts_;
  }
  bool raw_public_keys() const override { return false; }

 private:
  bool accepts_;
};

inline ServerConfig server_config(TransportConfig transport = {}) {
  auto cert = make_self_signed_certificate(Keypair::generate(), "test server");
  EXPECT_TRUE(cert.has_value());
  ServerTlsOptions options;
  options.certificate_der = cert->certificate_der;
  options.private_key_der = cert->private_key_der;
  options.alpn = {kAlpn};
  options.client_policy = std::make_shared<RequireAnyClientCertificate>();
  auto tls = ServerTlsContext::create(std::move(options));
  EXPECT_TRUE(tls.has_value()) << (tls ? "" : tls.error().message());
  return ServerConfig{tls ? *tls : nullptr, transport};
}

inline asio::ip::udp::endpoint loopback(uint16_t port = 0) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// Runs `body(executor)` on an io_context with `threads` threads; fails the test
// if it has not finished within `guard`. The body runs on a strand of its own,
// so that what it races with `||` is started, completed and cancelled on one
// thread at a time; `executor` is the context's, so what the body creates or
// spawns with it runs on all of the threads. The context is stopped and destroyed
// afterwards, with whatever is still running in it; `before_destroy` runs
// first, once its threads are done (for a test whose other contexts still
// hold objects of this one: they must let go while it exists).
inline void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                std::chrono::seconds guard = std::chrono::seconds(30), int threads = 4,
                const std::function<void()>& before_destroy = {}) {
  asio::io_context io;
  std::atomic<bool> finished{false};
  asio::steady_timer timer(io, guard);
  timer.async_wait([&](const asio::error_code& ec) {
    if (ec) return;
    ADD_FAILURE() << "test did not finish within " << guard.count() << " s";
    io.stop();
  });
  asio::co_spawn(asio::make_strand(io), body(io.get_executor()), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "exception: " << ex.what();
      }
    }
    finished = true;
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  if (before_destroy) before_destroy();
  EXPECT_TRUE(finished.load());
}

}  // namespace zov::quic::testing
