/*
 * Decides whether a QUIC client may subscribe by looking up the Ed25519 key of the first
 * certificate in its chain. The constructor sorts the keys once, which verify_client_chain relies
 * on for its binary search; an empty list refuses everyone. Each refusal goes through log_refusal,
 * which always counts it in the metrics but writes only a limited number of log lines per second.
 */
#include "server/subscriber_allow_list.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "logger/log.hpp"
#include "quic/key_file.hpp"
#include "sdk/pubkey.hpp"
#include "server/server_startup.hpp"

namespace zov_geyser_server {

SubscriberAllowList::SubscriberAllowList(std::vector<SubscriberKey> allowed, zov::metrics::Metrics metrics)
    : allowed_(std::move(allowed)), metrics_(std::move(metrics)) {
  std::sort(allowed_.begin(), allowed_.end());
}

bool SubscriberAllowList::verify_client_chain(std::span<const std::span<const uint8_t>> chain,
                                              std::string_view peer_address) const {
  if (chain.empty()) {
    log_refusal(peer_address, "no client certificate");
    return false;
  }
  auto key = zov::quic::ed25519_key_of_certificate(chain.front());
  if (!key) {
    log_refusal(peer_address, "its certificate holds no Ed25519 key");
    return false;
  }
  if (std::binary_search(allowed_.begin(), allowed_.end(), *key)) return true;
  log_refusal(peer_address,
              fmt::format("key {} is not in allowed_subscribers", kelnor::base58_encode(key->data(), key->size())));
  return false;
}

void SubscriberAllowList::log_refusal(std::string_view peer_address, std::string_view why) const {
  metrics_.on_handshake_refused(zov::metrics::HandshakeRefusal::PeerKeyNotAllowed);
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t seen = log_second_.load(std::memory_order_relaxed);
  // Of several threads that see a new second, one wins the exchange, so the counter is reset and
  // the summary written once. The summary waits for the first refusal in a later second.
  if (seen != second && log_second_.compare_exchange_strong(seen, second, std::memory_order_relaxed)) {
    logged_this_second_.store(0, std::memory_order_relaxed);
    if (uint64_t left_out = not_logged_.exchange(0, std::memory_order_relaxed); left_out > 0)
      ZOV_LOG_WARN(kServerLoopTarget, "refused {} more subscribers without a log line each (at most {} lines a second)",
                   left_out, kRefusalsLoggedPerSecond);
  }
  // fetch_add returns the count before this call, so results from 0 up to the limit minus one
  // still get a line.
  if (logged_this_second_.fetch_add(1, std::memory_order_relaxed) >= kRefusalsLoggedPerSecond) {
    not_logged_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ZOV_LOG_WARN(kServerLoopTarget, "refused subscriber {}: {}", peer_address, why);
}

}  // namespace zov_geyser_server
