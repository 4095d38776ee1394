#include "server/subscriber_allow_list.hpp"

#include <algorithm>

#include "logger/log.hpp"
#include "quic/key_file.hpp"
#include "sdk/pubkey.hpp"
#include "server/quinn_server_loop.hpp"

namespace zov_geyser_server {

SubscriberAllowList::SubscriberAllowList(std::vector<SubscriberKey> allowed) : allowed_(std::move(allowed)) {
  std::sort(allowed_.begin(), allowed_.end());
}

bool SubscriberAllowList::verify_client_chain(std::span<const std::span<const uint8_t>> chain,
                                              std::string_view peer_address) const {
  if (chain.empty()) {
    ZOV_LOG_WARN(kServerLoopTarget, "refused subscriber {}: no client certificate", peer_address);
    return false;
  }
  auto key = zov::quic::ed25519_key_of_certificate(chain.front());
  if (!key) {
    ZOV_LOG_WARN(kServerLoopTarget, "refused subscriber {}: its certificate holds no Ed25519 key", peer_address);
    return false;
  }
  if (std::binary_search(allowed_.begin(), allowed_.end(), *key)) return true;
  ZOV_LOG_WARN(kServerLoopTarget, "refused subscriber {}: key {} is not in allowed_subscribers", peer_address,
               kelnor::base58_encode(key->data(), key->size()));
  return false;
}

}  // namespace zov_geyser_server
