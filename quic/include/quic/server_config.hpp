#pragma once
// Everything an Endpoint needs to serve connections. Plain value; the TLS
// context inside is shared and immutable.

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "quic/server_tls.hpp"
#include "quic/transport_config.hpp"

namespace zov::quic {

struct ServerConfig {
  // Not an aggregate (see ClientConfig).
  ServerConfig() = default;
  ServerConfig(std::shared_ptr<const ServerTlsContext> tls_context, TransportConfig transport_config)
      : tls(std::move(tls_context)), transport(transport_config) {}

  std::shared_ptr<const ServerTlsContext> tls;
  TransportConfig transport;
  // Where each new connection runs (its strand is made on it), so that
  // connections can be spread over contexts of their own. Empty: on the
  // endpoint's executor.
  std::function<asio::any_io_executor()> connection_executor;
};

}  // namespace zov::quic
