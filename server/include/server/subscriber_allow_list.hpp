#pragma once
// The client-certificate policy of a server with an allow-list: a client
// certificate is required, and its Ed25519 key must be one of the listed
// subscriber keys. Any other key, a key of another type or a certificate that
// cannot be read fails the handshake, and the refusal is logged (warn) with the
// peer's address and the key it presented: at most kRefusalsLoggedPerSecond
// lines a second, then one line counting the refusals left out, so that a
// flood of handshakes cannot flood the node's log. Chains are not verified
// otherwise; the client's handshake signature is verified by the TLS library.
//
// The list is immutable after construction; queried from any thread (the log
// limit is atomic).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "metrics/plugin_metrics.hpp"
#include "quic/server_tls.hpp"

namespace zov_geyser_server {

using SubscriberKey = std::array<uint8_t, 32>;

class SubscriberAllowList final : public zov::quic::ClientCertificatePolicy {
 public:
  static constexpr uint32_t kRefusalsLoggedPerSecond = 10;

  // Every refusal is counted in `metrics`.
  explicit SubscriberAllowList(std::vector<SubscriberKey> allowed, zov::metrics::Metrics metrics = {});

  bool offer_client_auth() const override { return true; }
  bool client_auth_mandatory() const override { return true; }
  bool send_issuer_hints() const override { return false; }
  bool verify_client_chain(std::span<const std::span<const uint8_t>> chain,
                           std::string_view peer_address) const override;
  bool raw_public_keys() const override { return false; }

 private:
  // Logs one refusal unless this second's lines are spent.
  void log_refusal(std::string_view peer_address, std::string_view why) const;

  std::vector<SubscriberKey> allowed_;  // sorted
  zov::metrics::Metrics metrics_;
  mutable std::atomic<int64_t> log_second_{0};
  mutable std::atomic<uint32_t> logged_this_second_{0};
  mutable std::atomic<uint64_t> not_logged_{0};
};

}  // namespace zov_geyser_server
