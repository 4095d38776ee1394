#include "metrics/metrics_endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>


#include <fmt/format.h>
#include <prometheus/exposer.h>

namespace zov::metrics {
namespace {

// Starts a TCP connection to `address` and drops it at once, without waiting
// for it to complete (a firewall that swallows it costs nothing).
void knock(const asio::ip::tcp::endpoint& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(address.port());
  const auto bytes = address.address().to_v4().to_bytes();
  std::memcpy(&target.sin_addr, bytes.data(), bytes.size());
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  ::close(fd);
}

}  // namespace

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
  while (!stopped.load()) {
    knock(reachable_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopper.join();
}

}  // namespace zov::metrics
