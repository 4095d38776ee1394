#pragma once
// The QUIC server configuration of one load: a self-signed certificate made
// from the identity key, TLS 1.3 that demands a client certificate (and, with
// an allow-list, one for a listed key), the one ALPN protocol, and the
// transport limits taken from the configuration file. Pure functions; nothing
// is kept.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/config.hpp"
#include "metrics/plugin_metrics.hpp"
#include "quic/keypair.hpp"
#include "quic/server_config.hpp"
#include "quic/server_tls.hpp"

namespace zov_geyser_server {

inline constexpr const char* kAlpnProtocol = "zov_geyser_plugin";
inline constexpr uint64_t kSendWindow = 25165824;  // 24 MiB
inline constexpr size_t kCryptoBufferSize = 65536;
inline constexpr size_t kInitialMtu = 1350;

// (certificate DER, private key DER): a 249-byte X.509 v3 certificate in which
// only the 32 public-key bytes (offsets 100 to 131) vary, never signed (its
// signature is 64 bytes 0xFF), and the secret key as 48-byte PKCS#8.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> new_dummy_x509_certificate(const zov::quic::Keypair& keypair);

// Client certificates: asked for and required, any chain accepted, no issuer
// hints, no raw public keys. The client's handshake signature is still
// verified by the TLS library against the key in its certificate.
class SkipClientVerification final : public zov::quic::ClientCertificatePolicy {
 public:
  static std::shared_ptr<SkipClientVerification> make() { return std::make_shared<SkipClientVerification>(); }

  bool offer_client_auth() const override { return true; }
  bool client_auth_mandatory() const override { return true; }
  bool send_issuer_hints() const override { return false; }
  bool verify_client_chain(std::span<const std::span<const uint8_t>>, std::string_view) const override {
    return true;
  }
  bool raw_public_keys() const override { return false; }
};

// The transport settings that `quic_parameters` shapes: the idle timeout is
// (uint32)connection_timeout * 1000 (mod 2^32) ms; both receive windows are the
// low 32 bits of recieve_window_size; GSO follows enable_gso. The peer may open
// one unidirectional stream at a time and no bidirectional one.
zov::quic::TransportConfig transport_config(const zov_geyser_common::QuicParameters& quic_parameters);

// Builds the whole server configuration; the error is the TLS library's message.
// With `allowed_subscribers`, only clients presenting one of those keys get
// through the handshake (SubscriberAllowList); without, any client does.
// Refusals are counted in `metrics`.
std::expected<zov::quic::ServerConfig, std::string> configure_server(
    zov_geyser_common::QuicParameters quic_parameters, const zov::quic::Keypair& keypair,
    std::vector<std::array<uint8_t, 32>> allowed_subscribers = {}, zov::metrics::Metrics metrics = {});

}  // namespace zov_geyser_server
