#pragma once
// A QUIC server endpoint: one UDP port, any number of connections. The port
// is one socket, or one socket per context connections run on
// (ServerConfig::connection_executors), each read on its own context.
//
// Handshakes run concurrently, each on its connection's strand: a peer that
// stalls never holds back another. `accept` yields connections whose handshake
// has completed; failed handshakes are dropped without a trace. Packets of an
// unsupported QUIC version get a version negotiation reply.
//
// Lifetime: `close()` closes every connection (application error 0) and ends
// `accept`. Destroying the Endpoint without close() only stops accepting: the
// connections already handed out go on, and the sockets are released once
// the last of them has ended. Thread-safe.

#include <cstdint>
#include <expected>
#include <future>
#include <string_view>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "quic/connection.hpp"
#include "quic/error.hpp"
#include "quic/server_config.hpp"

namespace zov::quic {

namespace detail {
class EndpointCore;
}

class Endpoint {
 public:
  // Binds the socket or sockets (for the IPv6 wildcard address, IPv4 clients
  // are served too) and starts receiving. Connections run on `executor`
  // unless `config` names contexts of their own; accept() runs on it. Fails
  // when the port is taken, or when an executor does not belong to an
  // `asio::io_context`.
  static std::expected<std::shared_ptr<Endpoint>, Error> bind(asio::any_io_executor executor,
                                                              const asio::ip::udp::endpoint& address,
                                                              ServerConfig config);
  static std::expected<std::shared_ptr<Endpoint>, Error> bind(asio::io_context& context,
                                                              const asio::ip::udp::endpoint& address,
                                                              ServerConfig config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The next connection whose handshake completed; nullopt once the endpoint
  // is closed (or when the wait is cancelled).
  asio::awaitable<std::optional<Connection>> accept();
  void close();
  // The same, closing every connection with `app_error_code` and `reason`;
  // the future is ready once each of them has sent its CONNECTION_CLOSE (the
  // contexts running the connections must still run for that).
  std::future<void> close(uint64_t app_error_code, std::string_view reason);
  asio::ip::udp::endpoint local_endpoint() const;
  // Datagrams read on another context than their connection's (see
  // ServerConfig::connection_executors) and handed over to it: a client's
  // first flight, or every datagram where the kernel does not steer them.
  uint64_t handed_over_datagrams() const;

  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace zov::quic
