#include "metrics/metrics_endpoint.hpp"

#include <exception>
#include <vector>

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
    return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(exposer), std::move(metrics), port));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot serve metrics on {}: {}", where, e.what()));
  }
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<prometheus::Exposer> exposer, Metrics metrics, uint16_t port)
    : exposer_(std::move(exposer)), metrics_(std::move(metrics)), port_(port) {}

// The exposer's destructor stops civetweb, which joins its accepting and
// worker threads before returning.
MetricsEndpoint::~MetricsEndpoint() = default;

}  // namespace zov::metrics
