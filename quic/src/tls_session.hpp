#pragma once
// Internal: the GnuTLS session of one connection, wired to ngtcp2.
//
// The session's user pointer is the `SessionLink` below, whose first member is
// the ngtcp2 connection reference the crypto helper expects.

#include <expected>
#include <functional>
#include <memory>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/client_config.hpp"
#include "quic/error.hpp"
#include "quic/server_tls.hpp"

namespace zov::quic::detail {

struct SessionLink {
  ngtcp2_crypto_conn_ref conn_ref;  // must stay first
  const ClientCertificatePolicy* client_policy = nullptr;  // server sessions
  bool refused_by_client_policy = false;  // client_policy refused the peer's chain
  // Client sessions: ClientConfig::verify_server_chain, kept for the handshake.
  std::function<bool(std::span<const std::span<const uint8_t>>)> verify_server_chain;
};

class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  std::expected<void, Error> init_server(std::shared_ptr<const ServerTlsContext> context, SessionLink* link);
  std::expected<void, Error> init_client(const ClientConfig& config, SessionLink* link);

  gnutls_session_t get() const { return session_; }
  // Frees the session now (the connection is gone).
  void reset();

 private:
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t client_credentials_ = nullptr;
  std::shared_ptr<const ServerTlsContext> server_context_;
};

}  // namespace zov::quic::detail
