#pragma once
// The client-certificate policy of a server with an allow-list: a client
// certificate is required, and its Ed25519 key must be one of the listed
// subscriber keys. Any other key, a key of another type or a certificate that
// cannot be read fails the handshake, and the refusal is logged (warn) with the
// peer's address and the key it presented. Chains are not verified otherwise;
// the client's handshake signature is verified by the TLS library.
//
// Immutable after construction; queried from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quic/server_tls.hpp"

namespace zov_geyser_server {

using SubscriberKey = std::array<uint8_t, 32>;

class SubscriberAllowList final : public zov::quic::ClientCertificatePolicy {
 public:
  explicit SubscriberAllowList(std::vector<SubscriberKey> allowed);

  bool offer_client_auth() const override { return true; }
  bool client_auth_mandatory() const override { return true; }
  bool send_issuer_hints() const override { return false; }
  bool verify_client_chain(std::span<const std::span<const uint8_t>> chain,
                           std::string_view peer_address) const override;
  bool raw_public_keys() const override { return false; }

 private:
  std::vector<SubscriberKey> allowed_;  // sorted
};

}  // namespace zov_geyser_server
