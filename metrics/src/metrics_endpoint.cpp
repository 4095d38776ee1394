#include "metrics/metrics_endpoint.hpp"

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include <fmt/format.h>
#include <prometheus/exposer.h>

namespace zov::metrics {

std::string to_string(const asio::ip::tcp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::expected<std::unique_ptr<MetricsEndpoint>, std::string> MetricsEndpoint::start(
    const asio::ip::tcp::endpoint& address, Metrics metrics) {
  const std::string where = to_string(address);
  if (!metrics.enabled()) return std::unexpected(fmt::format("no metrics to serve on {}", where));
  // Debian's civetweb is built without IPv6.
  if (address.address().is_v6())
    return std::unexpected(fmt::format("cannot serve metrics on {}: IPv4 addresses only", where));
  std::vector<std::string> options = {
      "listening_ports",    where,
      "num_threads",        std::to_string(kWorkerThreads),
      "request_timeout_ms", std::to_string(kRequestTimeout.count()),
      "enable_keep_alive",  "no",
  };
  // prometheus-cpp reports a failed bind (and any other failure) by throwing.
  try {
    auto exposer = std::make_unique<prometheus::Exposer>(std::move(options));
    for (const auto& collectable : metrics.collectables()) exposer->RegisterCollectable(collectable);
    const std::vector<int> ports = exposer->GetListeningPorts();
    const uint16_t port = ports.empty() ? address.port() : static_cast<uint16_t>(ports.front());
    asio::ip::address_v4 reachable = address.address().to_v4();
    if (reachable.is_unspecified()) reachable = asio::ip::address_v4::loopback();
    return std::unique_ptr<MetricsEndpoint>(
        new MetricsEndpoint(std::move(exposer), std::move(metrics), asio::ip::tcp::endpoint(reachable, port)));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot serve metrics on {}: {}", where, e.what()));
  }
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<prometheus::Exposer> exposer, Metrics metrics,
                                 asio::ip::tcp::endpoint reachable)
    : exposer_(std::move(exposer)), metrics_(std::move(metrics)), reachable_(reachable) {}

// The exposer's destructor stops civetweb, which joins its accepting and
// worker threads before returning. The accepting thread sees the stop only
// when its poll of the listening socket returns: after up to two seconds, or
// at once when a connection comes in. So the exposer is destroyed on a helper
// thread while this one connects to it until it is gone; a connection that
// arrives before the stop is accepted and closed like any other.
MetricsEndpoint::~MetricsEndpoint() {
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    exposer_.reset();
    stopped.store(true);
  });
  asio::io_context io;
  while (!stopped.load()) {
    asio::ip::tcp::socket knock(io);
    asio::error_code ignored;
    knock.connect(reachable_, ignored);
    knock.close(ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopper.join();
}

}  // namespace zov::metrics
