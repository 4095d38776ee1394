#include "plugin/quic_plugin.hpp"

#include "common/config_loader.hpp"
#include "common/plugin_error.hpp"
#include "logger/log.hpp"
#include "logger/setup.hpp"
#include "plugin/event_intake.hpp"
#include "quic/key_file.hpp"
#include "quic/keypair.hpp"
#include "sdk/pubkey.hpp"

namespace zov_geyser_plugin {
namespace {

constexpr const char* kTarget = "zov_geyser_plugin::quic_plugin";

using zov_geyser_common::QuicGeyserError;

geyser::GeyserPluginError custom(QuicGeyserError e) {
  return geyser::GeyserPluginError::custom(std::string(zov_geyser_common::to_string(e)));
}

// A fresh identity, or the one kept in `key_path` (created on first use). Only
// the public key is ever logged.
std::expected<zov::quic::Keypair, std::string> server_identity(const std::string& key_path) {
  if (key_path.empty()) return zov::quic::Keypair::generate();
  auto identity = zov::quic::load_or_create_key_file(key_path);
  if (!identity) return std::unexpected(identity.error().message());
  const auto& key = identity->keypair.public_key;
  ZOV_LOG_INFO(kTarget, "{} server identity key file {}; public key {}", identity->created ? "created" : "loaded",
               key_path, kelnor::base58_encode(key.data(), key.size()));
  return identity->keypair;
}

}  // namespace

ZovGeyserPlugin::~ZovGeyserPlugin() { on_unload(); }

geyser::Result ZovGeyserPlugin::setup_logger(const void*, geyser::LogLevel) { return {}; }

geyser::Result ZovGeyserPlugin::on_load(std::string_view config_file, bool /*is_reload*/) {
  ZOV_LOG_INFO(kTarget, "loading zov_geyser plugin");
  auto config = zov_geyser_common::load_from_file(config_file);
  if (!config) {
    ZOV_LOG_ERROR(kTarget, "Error loading config file: {}", config.error().to_string());
    return std::unexpected(config.error());
  }
  ZOV_LOG_INFO(kTarget, "Quic plugin config correctly loaded");
  zov::logger::setup_with_default(config->quic_plugin.log_level);

  auto keypair = server_identity(config->quic_plugin.identity_key_path);
  if (!keypair) {
    ZOV_LOG_ERROR(kTarget, "Error loading the server identity: {}", keypair.error());
    return std::unexpected(geyser::GeyserPluginError::custom(std::move(keypair.error())));
  }

  auto runtime = zov::runtime::Runtime::create();
  if (!runtime) return std::unexpected(custom(QuicGeyserError::ErrorConfiguringServer));

  auto server = zov_geyser_server::QuicServer::create(std::move(config->quic_plugin), *keypair, **runtime);
  if (!server) {
    (*runtime)->shutdown();
    return std::unexpected(custom(QuicGeyserError::ErrorConfiguringServer));
  }

  // The previous server goes first, then its runtime: stopping a runtime joins its threads.
  quic_server_ = std::move(*server);
  std::swap(runtime_, *runtime);
  if (*runtime) (*runtime)->shutdown();

  ZOV_LOG_INFO(kTarget, "geyser plugin loaded ok ()");
  return {};
}

void ZovGeyserPlugin::on_unload() {
  quic_server_.reset();
  if (runtime_) {
    // Joins the workers: no thread may run this library's code once the node
    // unloads it.
    runtime_->shutdown();
    runtime_.reset();
  }
}

geyser::Result ZovGeyserPlugin::update_account(const geyser::ReplicaAccountInfoVersions& account, uint64_t slot,
                                               bool is_startup) {
  if (!quic_server_ || !account.info) return {};
  const auto& config = quic_server_->config();
  if (!config.allow_accounts || (is_startup && !config.allow_accounts_at_startup)) return {};
  auto message = account_message(*account.info, slot);
  if (!message) return std::unexpected(geyser::GeyserPluginError::custom(std::move(message.error())));
  if (auto sent = quic_server_->send_message(std::move(*message)); !sent) {
    ZOV_LOG_ERROR(kTarget, "Error sending account message: {}", zov_geyser_common::to_string(sent.error()));
    return std::unexpected(custom(sent.error()));
  }
  return {};
}

geyser::Result ZovGeyserPlugin::update_slot_status(uint64_t slot, std::optional<uint64_t> parent,
                                                   const geyser::SlotStatus& status) {
  if (!quic_server_) return {};
  auto mapped = map_slot_status(status);
  if (!mapped) return {};
  if (auto sent = quic_server_->send_message(slot_message(slot, parent, *mapped)); !sent)
    return std::unexpected(custom(sent.error()));
  return {};
}

geyser::Result ZovGeyserPlugin::notify_transaction(const geyser::ReplicaTransactionInfoVersions& transaction,
                                                   uint64_t slot) {
  if (!quic_server_ || !transaction.info) return {};
  auto message = transaction_message(*transaction.info, slot);
  if (!message) return std::unexpected(geyser::GeyserPluginError::custom(std::move(message.error())));
  if (auto sent = quic_server_->send_message(std::move(*message)); !sent)
    return std::unexpected(custom(sent.error()));
  return {};
}

geyser::Result ZovGeyserPlugin::notify_block_metadata(const geyser::ReplicaBlockInfoVersions& blockinfo) {
  if (!quic_server_ || !blockinfo.info) return {};
  if (auto sent = quic_server_->send_message(block_meta_message(*blockinfo.info)); !sent)
    return std::unexpected(custom(sent.error()));
  return {};
}

std::string ZovGeyserPlugin::debug_string() const {
  std::string server = quic_server_ ? "Some(QuicServer)" : "None";
  std::string runtime = runtime_ ? "Some(Runtime { workers: " + std::to_string(runtime_->worker_count()) + " })"
                                 : "None";
  return "ZovGeyserPlugin { quic_server: " + server + ", runtime: " + runtime + " }";
}

}  // namespace zov_geyser_plugin
