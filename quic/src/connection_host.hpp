#pragma once
// Internal: what a connection needs from the owner of its UDP socket (the
// server endpoint, or a client's own socket).

#include <memory>
#include <span>

#include "udp_socket.hpp"

namespace zov::quic::detail {

class ConnectionCore;

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // The socket `core` sends on. Thread-safe to send on.
  virtual UdpSocket& socket(const ConnectionCore& core) = 0;
  // Calls core->on_writable() on the core's strand once the socket can take more. Any thread.
  virtual void request_writable(std::shared_ptr<ConnectionCore> core) = 0;
  // Routing of incoming packets by destination connection ID (server only).
  virtual void associate_cid(std::span<const uint8_t> cid, const std::shared_ptr<ConnectionCore>& core) = 0;
  virtual void dissociate_cid(std::span<const uint8_t> cid) = 0;
  // The handshake completed (server: the connection can be accepted). On the core's strand.
  virtual void on_established(const std::shared_ptr<ConnectionCore>& core) = 0;
  // The connection has ended for good and sends nothing more. On the core's strand.
  virtual void on_finished(const std::shared_ptr<ConnectionCore>& core) = 0;
};

}  // namespace zov::quic::detail
