#pragma once
// TLS 1.3 set-up of a QUIC server: its certificate and key, the protocol
// priority, ALPN, and the policy towards client certificates.
//
// A `ServerTlsContext` is made once and shared, read-only, by every
// connection of an endpoint (any thread).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/error.hpp"

struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;

namespace zov::quic {

// TLS 1.3 only, the TLS library's default cipher suites, groups and signature
// schemes, without the middlebox-compatibility records QUIC forbids.
inline constexpr const char* kTls13OnlyPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// How the server treats client certificates. Queried for every handshake,
// from any thread: implementations must be immutable.
class ClientCertificatePolicy {
 public:
  virtual ~ClientCertificatePolicy() = default;
  // Ask the client for a certificate.
  virtual bool offer_client_auth() const = 0;
  // Fail the handshake of a client that presents none.
  virtual bool client_auth_mandatory() const = 0;
  // Name our trusted issuers in the request (we trust none, so the list is
  // empty either way; false suppresses it explicitly).
  virtual bool send_issuer_hints() const = 0;
  // Accept the chain (leaf first, DER) that the client at `peer_address`
  // ("ip:port") presents? The client's handshake signature over the
  // transcript is verified by the TLS library regardless.
  virtual bool verify_client_chain(std::span<const std::span<const uint8_t>> chain,
                                   std::string_view peer_address) const = 0;
  // Allow raw public keys instead of certificates.
  virtual bool raw_public_keys() const = 0;
};

struct ServerTlsOptions {
  std::vector<uint8_t> certificate_der;  // the single certificate of the chain
  std::vector<uint8_t> private_key_der;  // PKCS#8
  std::string priority = kTls13OnlyPriority;
  std::vector<std::string> alpn;  // protocols we accept, in our order of preference
  bool alpn_mandatory = true;     // a client offering none of them fails
  std::shared_ptr<const ClientCertificatePolicy> client_policy;  // null: no client certificates
};

class ServerTlsContext {
 public:
  // Loads the certificate and key and checks the priority string. Errors
  // carry the TLS library's message. Also fails when the priority lacks
  // TLS 1.3 or TLS_AES_128_GCM_SHA256, which QUIC requires (RFC 9001).
  static std::expected<std::shared_ptr<const ServerTlsContext>, Error> create(ServerTlsOptions options);

  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  const ServerTlsOptions& options() const { return options_; }
  // For the QUIC layer's sessions.
  gnutls_certificate_credentials_st* credentials() const { return credentials_; }
  gnutls_priority_st* priority() const { return priority_; }

 private:
  explicit ServerTlsContext(ServerTlsOptions options) : options_(std::move(options)) {}

  ServerTlsOptions options_;
  gnutls_certificate_credentials_st* credentials_ = nullptr;
  gnutls_priority_st* priority_ = nullptr;
};

}  // namespace zov::quic
