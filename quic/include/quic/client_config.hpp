#pragma once
// Settings of a client connection (see client.hpp). Plain value.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/keypair.hpp"
#include "quic/server_tls.hpp"
#include "quic/transport_config.hpp"

namespace zov::quic {

// Client defaults: the server may open many streams at once, with generous windows.
inline TransportConfig client_transport_defaults() {
  TransportConfig t;
  t.max_concurrent_uni_streams = 100;
  t.max_concurrent_bidi_streams = 0;
  t.stream_receive_window = 8u << 20;
  t.receive_window = 32u << 20;
  // Well inside the servers' idle timeouts (10 s by default).
  t.keep_alive_ms = 3000;
  return t;
}

inline std::vector<std::string> default_client_alpn() { return {"zov_geyser_plugin"}; }

struct ClientConfig {
  // Declared so that the type is not an aggregate: g++ 12 destroys aggregate
  // temporaries twice when they appear in a co_await expression.
  ClientConfig() = default;

  enum class Certificate {
    Generate,  // a fresh self-signed Ed25519 certificate per connection
    Given,     // `certificate` below
    None,      // present no certificate
  };

  std::vector<std::string> alpn = default_client_alpn();  // offered in this order; may be empty
  Certificate certificate_mode = Certificate::Generate;
  CertificateAndKey certificate;  // used when certificate_mode is Given
  // Load a key that does not belong to the certificate. Only for tests of a
  // server's check of the client's handshake signature.
  bool allow_mismatched_key = false;
  std::string priority = kTls13OnlyPriority;
  TransportConfig transport = client_transport_defaults();
  // Accept the server's chain (leaf first, DER)? Empty: any certificate, not
  // chain-verified. Called on the connection's strand during the handshake;
  // the server's handshake signature is verified by the TLS library regardless.
  std::function<bool(std::span<const std::span<const uint8_t>> chain)> verify_server_chain;
};

}  // namespace zov::quic
