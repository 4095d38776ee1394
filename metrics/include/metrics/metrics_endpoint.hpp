#pragma once
// The HTTP endpoint that serves `GET /metrics` in the Prometheus text format,
// from prometheus-cpp's exposer (an embedded civetweb server).
//
// `start` binds the TCP address (IPv4 only: Debian's civetweb is built
// without IPv6) and starts the server's threads (one that
// accepts, kWorkerThreads that answer) before it returns; the destructor stops
// them and joins every one, so no thread of the endpoint outlives it. The
// plugin makes one in `on_load` and destroys it in `on_unload`.
//
// Outside input: at most kWorkerThreads requests are served at once, a read
// or write that waits longer than kRequestTimeout drops the client,
// connections are not kept alive,
// and nothing but `/metrics` is served (no files). A scrape reads the series
// of the `Metrics` handle it was given, which it keeps alive.
//
// Threading: `port` may be called from any thread; construction and
// destruction belong to the owner.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>

#include "metrics/plugin_metrics.hpp"

namespace prometheus {
class Exposer;
}

namespace zov::metrics {

inline constexpr std::size_t kWorkerThreads = 2;
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

class MetricsEndpoint {
 public:
  // Fails, with a message naming the address, when the address cannot be
  // bound or `metrics` is off.
  static std::expected<std::unique_ptr<MetricsEndpoint>, std::string> start(const asio::ip::tcp::endpoint& address,
                                                                           Metrics metrics);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The bound port (the chosen one when the address asked for port 0).
  uint16_t port() const { return reachable_.port(); }

 private:
  MetricsEndpoint(std::unique_ptr<prometheus::Exposer> exposer, Metrics metrics, asio::ip::tcp::endpoint reachable);

  std::unique_ptr<prometheus::Exposer> exposer_;
  Metrics metrics_;
  asio::ip::tcp::endpoint reachable_;  // the bound address, loopback when it is 0.0.0.0
};

// "127.0.0.1:9100", "[::1]:9100": the form of the configuration and the logs.
std::string to_string(const asio::ip::tcp::endpoint& address);

}  // namespace zov::metrics
