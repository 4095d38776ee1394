#pragma once
// The HTTP endpoint that serves `GET /metrics` in the Prometheus text format:
// a small HTTP/1.1 responder on a thread of its own.
//
// `start` binds the TCP address (IPv4 only, as the configuration documents)
// and starts the endpoint's one thread before it returns; the destructor
// closes every connection, stops that thread and joins it, so no thread of
// the endpoint outlives it. The plugin makes one in `on_load` and destroys it
// in `on_unload`.
//
// Outside input: what one client can cost is bounded. A connection gets
// kRequestTimeout from its accept for everything (request, response and the
// close), then it is dropped; the request's line and headers may take at most
// kMaxRequestBytes; a request body is never read (the answer goes out and the
// connection is closed); at most kMaxConnections are open at once, and one
// more closes the oldest. Every response says `Connection: close`, and
// nothing but `/metrics` is served (no files). Slow or silent clients do not
// hold up the scrapes of others. A scrape reads the series of the `Metrics`
// handle it was given, which it keeps alive.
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

namespace zov::metrics {

inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::size_t kMaxRequestBytes = 8192;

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
  uint16_t port() const { return port_; }

  class Server;

 private:
  explicit MetricsEndpoint(std::unique_ptr<Server> server);

  std::unique_ptr<Server> server_;
  uint16_t port_;
};

// "127.0.0.1:9100", "[::1]:9100": the form of the configuration and the logs.
std::string to_string(const asio::ip::tcp::endpoint& address);

}  // namespace zov::metrics
