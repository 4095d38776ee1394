#pragma once
// The plugin's handle on the streaming server.
//
// `create` makes the event channel (a broadcast of the last 32768 messages),
// spawns the start task on the runtime and returns at once: start-up failures
// (TLS set-up, binding the address) happen inside that task and are logged
// there. `send_message` publishes one message to every connection and never
// waits for subscribers; it may be called from any thread.
//
// Dropping the handle closes the event channel's sending side, which ends every
// connection's dispatcher; the remaining tasks end with the runtime.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "common/channel_message.hpp"
#include "common/config.hpp"
#include "common/plugin_error.hpp"
#include "quic/keypair.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace zov_geyser_server {

inline constexpr std::size_t kEventChannelCapacity = 32768;

using EventSender = zov::runtime::BroadcastSender<zov_geyser_common::MessagePtr>;
using EventReceiver = zov::runtime::BroadcastReceiver<zov_geyser_common::MessagePtr>;

class QuicServer {
 public:
  static std::expected<std::unique_ptr<QuicServer>, std::string> create(zov_geyser_common::ConfigQuicPlugin config,
                                                                        const zov::quic::Keypair& keypair,
                                                                        zov::runtime::Runtime& runtime);

  // Fails with MessageChannelClosed when no receiver exists, and logs it
  // (repeats rate-limited: logger/repeat_limiter.hpp).
  std::expected<void, zov_geyser_common::QuicGeyserError> send_message(zov_geyser_common::MessagePtr message) const;

  const zov_geyser_common::ConfigQuicPlugin& config() const { return quic_plugin_config_; }

  // A receiver of every message published after this call.
  EventReceiver subscribe() const { return data_channel_sender_.subscribe(); }

  std::string debug_string() const { return "QuicServer"; }

 private:
  QuicServer(zov_geyser_common::ConfigQuicPlugin config, EventSender sender)
      : quic_plugin_config_(std::move(config)), data_channel_sender_(std::move(sender)) {}

  zov_geyser_common::ConfigQuicPlugin quic_plugin_config_;
  EventSender data_channel_sender_;
};

}  // namespace zov_geyser_server
