#include "server/quic_server.hpp"

#include "logger/log.hpp"
#include "server/quinn_server_loop.hpp"

namespace zov_geyser_server {
namespace {

constexpr const char* kTarget = "zov_geyser_server::quic_server";

asio::awaitable<void> start_task(zov::quic::Keypair keypair, ServerSettings settings, EventReceiver rx,
                                 zov::runtime::Runtime& runtime) {
  auto started = co_await server_loop(keypair, std::move(settings), std::move(rx), runtime);
  if (!started) ZOV_LOG_ERROR(kServerLoopTarget, "Server loop closed by error : {}", started.error());
}

}  // namespace

std::expected<std::unique_ptr<QuicServer>, std::string> QuicServer::create(zov_geyser_common::ConfigQuicPlugin config,
                                                                           const zov::quic::Keypair& keypair,
                                                                           zov::runtime::Runtime& runtime) {
  ServerSettings settings{config.quic_parameters, config.dictionary_compression_config,
                          config.dictionary_load_path, config.address, config.allowed_subscribers};
  auto [sender, first_receiver] = zov::runtime::make_broadcast<zov_geyser_common::MessagePtr>(kEventChannelCapacity);
  runtime.spawn(start_task(keypair, std::move(settings), std::move(first_receiver), runtime));
  return std::unique_ptr<QuicServer>(new QuicServer(std::move(config), std::move(sender)));
}

std::expected<void, zov_geyser_common::QuicGeyserError> QuicServer::send_message(
    zov_geyser_common::MessagePtr message) const {
  if (!data_channel_sender_.send(std::move(message))) {
    ZOV_LOG_ERROR(kTarget, "Error sending message: {}", "channel closed");
    return std::unexpected(zov_geyser_common::QuicGeyserError::MessageChannelClosed);
  }
  return {};
}

}  // namespace zov_geyser_server
