#include "plugin/quic_plugin.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/config_loader.hpp"
#include "common/plugin_error.hpp"
#include "logger/log.hpp"
#include "logger/repeat_limiter.hpp"
#include "logger/setup.hpp"
#include "plugin/config_warnings.hpp"
#include "plugin/event_intake.hpp"
#include "plugin/event_staging.hpp"
#include "quic/key_file.hpp"
#include "quic/keypair.hpp"
#include "runtime/thread_cpus.hpp"
#include "sdk/pubkey.hpp"

namespace zov_geyser_plugin {
namespace {

constexpr const char* kTarget = "zov_geyser_plugin::quic_plugin";

// A server that is gone fails every account update after it.
zov::logger::RepeatLimiter g_account_error_limiter;

using zov_geyser_common::QuicGeyserError;
using zov::metrics::EventKind;
using zov::metrics::NodeCall;
using zov::metrics::NodeCallTimer;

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
  std::vector<std::string> warnings;
  auto config = zov_geyser_common::load_from_file(config_file, &warnings);
  if (!config) {
    ZOV_LOG_ERROR(kTarget, "Error loading config file: {}", config.error().to_string());
    return std::unexpected(config.error());
  }
  ZOV_LOG_INFO(kTarget, "Quic plugin config correctly loaded");
  for (std::string& warning : config_warnings(config->quic_plugin)) warnings.push_back(std::move(warning));
  install_logger(config->quic_plugin.log_level, warnings);

  auto keypair = server_identity(config->quic_plugin.identity_key_path);
  if (!keypair) {
    ZOV_LOG_ERROR(kTarget, "Error loading the server identity: {}", keypair.error());
    return std::unexpected(geyser::GeyserPluginError::custom(std::move(keypair.error())));
  }

  // Every thread the plugin starts from here on runs on `cpu_affinity`: they
  // inherit the CPUs of this thread, which is confined to them meanwhile.
  const std::vector<unsigned>& cpus = config->quic_plugin.cpu_affinity;
  auto confined = zov::runtime::ConfinedThreads::enter(cpus);
  if (!confined) {
    std::string message = fmt::format("Error confining the plugin's threads to CPUs {}: {}",
                                      zov::runtime::cpu_list_text(cpus), confined.error());
    ZOV_LOG_ERROR(kTarget, "{}", message);
    return std::unexpected(geyser::GeyserPluginError::custom(std::move(message)));
  }
  if (!cpus.empty()) ZOV_LOG_INFO(kTarget, "plugin threads run on CPUs {}", zov::runtime::cpu_list_text(cpus));

  // One worker for the endpoint and the server's own tasks; the connections
  // on shards of one thread each, one per remaining core.
  // Confined, the CPUs the kernel grants of the list count.
  const std::size_t cores = std::max<std::size_t>(
      2, cpus.empty() ? std::thread::hardware_concurrency() : zov::runtime::current_thread_cpus().size());
  auto runtime = zov::runtime::Runtime::create(1, cores - 1);
  if (!runtime) return std::unexpected(custom(QuicGeyserError::ErrorConfiguringServer));

  const std::optional<asio::ip::tcp::endpoint> metrics_address = config->quic_plugin.metrics_address;
  auto metrics = metrics_address ? zov::metrics::Metrics::create() : zov::metrics::Metrics{};

  // The previous server lets go of its UDP socket before the new one binds:
  // stopping its runtime joins its threads and destroys its tasks, the
  // endpoint among them, so that a reload may keep the same address.
  on_unload();

  auto server = zov_geyser_server::QuicServer::create(std::move(config->quic_plugin), *keypair, **runtime, metrics);
  if (!server) {
    (*runtime)->shutdown();
    return std::unexpected(custom(QuicGeyserError::ErrorConfiguringServer));
  }
  quic_server_ = std::move(*server);
  runtime_ = std::move(*runtime);

  // The previous endpoint goes first: a reload may keep its address.
  metrics_endpoint_.reset();
  metrics_ = std::move(metrics);
  if (metrics_address) {
    // Like the QUIC server's, a failure to listen is logged and the plugin stays loaded.
    if (auto endpoint = zov::metrics::MetricsEndpoint::start(*metrics_address, metrics_); endpoint) {
      metrics_endpoint_ = std::move(*endpoint);
      const asio::ip::tcp::endpoint bound(metrics_address->address(), metrics_endpoint_->port());
      ZOV_LOG_INFO(kTarget, "Serving metrics on http://{}/metrics", zov::metrics::to_string(bound));
    } else {
      ZOV_LOG_ERROR(kTarget, "Metrics endpoint not started: {}", endpoint.error());
    }
  }

  ZOV_LOG_INFO(kTarget, "geyser plugin loaded ok ()");
  return {};
}

void ZovGeyserPlugin::install_logger(std::string_view log_level, const std::vector<std::string>& warnings) {
  // A log_level that lets nothing through must not hide the warning about
  // itself: while the filter comes from the file, the warnings go out with the
  // default level first. (ZOV_GEYSER_LOG, when set, is the filter throughout.)
  const bool filter_from_file = std::getenv(zov::logger::kFilterEnvVar) == nullptr;
  if (!warnings.empty() && filter_from_file)
    zov::logger::setup_with_default(zov_geyser_common::ConfigQuicPlugin::default_log_level());
  else
    zov::logger::setup_with_default(log_level);
  for (const std::string& warning : warnings) ZOV_LOG_WARN(kTarget, "{}", warning);
  if (!warnings.empty() && filter_from_file) zov::logger::setup_with_default(log_level);
}

void ZovGeyserPlugin::on_unload() {
  // Joins the endpoint's threads.
  metrics_endpoint_.reset();
  metrics_ = {};
  quic_server_.reset();
  if (runtime_) {
    // Joins the workers: no thread may run this library's code once the node
    // unloads it.
    runtime_->shutdown();
    runtime_.reset();
  }
}

namespace {

using zov_geyser_common::StagedKind;
using zov_geyser_server::QuicServer;

constexpr EventKind metrics_kind(StagedKind kind) {
  switch (kind) {
    case StagedKind::Account:
      return EventKind::Account;
    case StagedKind::Slot:
      return EventKind::Slot;
    case StagedKind::BlockMeta:
      return EventKind::BlockMeta;
    case StagedKind::Transaction:
      break;
  }
  return EventKind::Transaction;
}

// Stages one event: `write(sink)` writes its staged form (sized first, then
// written), `build()` makes its message when that form is too large. Counts
// it as published, or as dropped when the encoder is too far behind.
template <class Write, class Build>
std::expected<void, zov_geyser_common::QuicGeyserError> stage_event(const QuicServer& server,
                                                                    const zov::metrics::Metrics& metrics,
                                                                    StagedKind kind, Write write, Build build) {
  kelnor::codec::SizeSink size;
  write(size);
  auto fill = [&](std::span<uint8_t> out) {
    kelnor::codec::SpanSink sink(out);
    write(sink);
  };
  auto handed = server.stage_event(kind, size.size(), QuicServer::Fill::of(fill), QuicServer::Build::of(build));
  if (!handed) return std::unexpected(handed.error());
  if (*handed == QuicServer::Handed::Published)
    metrics.on_published(metrics_kind(kind));
  else
    metrics.on_dropped(metrics_kind(kind));
  return {};
}

}  // namespace

geyser::Result ZovGeyserPlugin::update_account(const geyser::ReplicaAccountInfoVersions& account, uint64_t slot,
                                               bool is_startup) {
  NodeCallTimer timer(metrics_, NodeCall::UpdateAccount);
  if (!quic_server_ || !account.info) return {};
  const auto& config = quic_server_->config();
  if (!config.allow_accounts || (is_startup && !config.allow_accounts_at_startup)) return {};
  const geyser::ReplicaAccountInfoV3& info = *account.info;
  if (auto checked = check_account(info); !checked)
    return std::unexpected(geyser::GeyserPluginError::custom(std::move(checked.error())));
  auto write = [&](auto& sink) { write_account(sink, info, slot); };
  auto build = [&] { return *account_message(info, slot); };  // checked above
  if (auto sent = stage_event(*quic_server_, metrics_, StagedKind::Account, write, build); !sent) {
    ZOV_LOG_ERROR_LIMITED(g_account_error_limiter, kTarget, "Error sending account message: {}",
                          zov_geyser_common::to_string(sent.error()));
    return std::unexpected(custom(sent.error()));
  }
  return {};
}

geyser::Result ZovGeyserPlugin::update_slot_status(uint64_t slot, std::optional<uint64_t> parent,
                                                   const geyser::SlotStatus& status) {
  NodeCallTimer timer(metrics_, NodeCall::UpdateSlotStatus);
  if (!quic_server_) return {};
  auto mapped = map_slot_status(status);
  if (!mapped) return {};
  auto write = [&](auto& sink) { write_slot(sink, slot, parent, *mapped); };
  auto build = [&] { return slot_message(slot, parent, *mapped); };
  if (auto sent = stage_event(*quic_server_, metrics_, StagedKind::Slot, write, build); !sent)
    return std::unexpected(custom(sent.error()));
  return {};
}

geyser::Result ZovGeyserPlugin::notify_transaction(const geyser::ReplicaTransactionInfoVersions& transaction,
                                                   uint64_t slot) {
  NodeCallTimer timer(metrics_, NodeCall::NotifyTransaction);
  if (!quic_server_ || !transaction.info) return {};
  const geyser::ReplicaTransactionInfoV3& info = *transaction.info;
  if (auto checked = check_transaction(info); !checked)
    return std::unexpected(geyser::GeyserPluginError::custom(std::move(checked.error())));
  auto write = [&](auto& sink) { write_transaction(sink, info, slot); };
  auto build = [&] { return *transaction_message(info, slot); };  // checked above
  if (auto sent = stage_event(*quic_server_, metrics_, StagedKind::Transaction, write, build); !sent)
    return std::unexpected(custom(sent.error()));
  return {};
}

geyser::Result ZovGeyserPlugin::notify_block_metadata(const geyser::ReplicaBlockInfoVersions& blockinfo) {
  NodeCallTimer timer(metrics_, NodeCall::NotifyBlockMetadata);
  if (!quic_server_ || !blockinfo.info) return {};
  const geyser::ReplicaBlockInfoV4& info = *blockinfo.info;
  auto write = [&](auto& sink) { write_block_meta(sink, info); };
  auto build = [&] { return block_meta_message(info); };
  if (auto sent = stage_event(*quic_server_, metrics_, StagedKind::BlockMeta, write, build); !sent)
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
