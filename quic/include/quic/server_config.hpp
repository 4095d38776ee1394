#pragma once
// Everything an Endpoint needs to serve connections. Plain value; the TLS
// context inside is shared and immutable.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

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
  // Contexts to spread connections over, in turn (at most 256 are used).
  // The endpoint then opens one socket per context on its port and reads each
  // on its context; the connection IDs a connection issues steer its peer's
  // datagrams to the socket of the connection's own context, so that they
  // are read on the thread that runs the connection. Empty: connections run
  // on the endpoint's executor, which reads its one socket.
  std::vector<asio::any_io_executor> connection_executors;
  // How datagrams reach those contexts. `Steered` is the above; where the
  // kernel refuses to share a port, the endpoint keeps one socket by itself,
  // and where it refuses the steering program, it shares the port unsteered.
  // The other two choose such a fallback: `OneSocket` reads every datagram on
  // the endpoint's executor and hands it to its connection's context;
  // `SharedUnsteered` lets the kernel spread peers over the sockets by
  // address and hands over what lands on another context's socket.
  enum class Sockets { Steered, OneSocket, SharedUnsteered };
  Sockets sockets = Sockets::Steered;
  // Connections whose handshake has not completed, at most, validated by a
  // Retry (see retry_threshold) or not. The Initial of one more is dropped
  // before anything is made for it (its peer sends it again), so that
  // Initials from forged addresses, each of which would hold a connection's
  // state until it idles out, cost a bounded amount of memory.
  std::size_t max_handshakes = 1024;
  // Called with the peer's address and the handshakes in progress for each
  // Initial so dropped, on the thread that read it: it must be quick.
  void (*on_handshake_refused)(const asio::ip::udp::endpoint& peer, std::size_t in_progress) = nullptr;
  // From this many handshakes in progress on, an Initial without a token is
  // answered with a Retry, for which nothing is kept: only a peer that reads
  // what is sent to its address comes back with the Retry's token, and that
  // Initial is then served (within max_handshakes), so that Initials from
  // forged addresses hold at most this many handshakes and leave the rest to
  // peers whose address is proven. Below it, no Retry: no extra round trip.
  // Unset: half of max_handshakes; above max_handshakes: never a Retry.
  std::optional<std::size_t> retry_threshold;
  // Called with the peer's address and the handshakes in progress for each
  // Retry sent, on the thread that read the Initial: it must be quick.
  void (*on_retry_sent)(const asio::ip::udp::endpoint& peer, std::size_t in_progress) = nullptr;
  // Called for each connection that ends before its handshake completed
  // (TLS failed, the peer closed, or it timed out), except while the
  // endpoint itself closes: with on_handshake_failed_context, the peer's
  // address and whether the client-certificate policy refused the peer's
  // chain (a policy that counts its own refusals tells them apart so). Not
  // for Initials dropped or answered by a Retry above: no connection was
  // made for them. On the connection's thread: it must be quick. The context
  // lives as long as the endpoint.
  void (*on_handshake_failed)(const void* context, const asio::ip::udp::endpoint& peer,
                              bool refused_by_client_policy) = nullptr;
  std::shared_ptr<const void> on_handshake_failed_context;
};

}  // namespace zov::quic
