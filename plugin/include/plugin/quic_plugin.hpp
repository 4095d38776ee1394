#pragma once
// The plugin object a node creates through `_create_plugin`.
//
// Empty after creation and after `on_unload`: event operations then succeed and
// publish nothing. A successful `on_load` makes it Loaded, with a worker-thread
// runtime and a running QUIC server, and, when `metrics_address` is set, the
// metrics endpoint and its threads; one whose configuration does not load
// leaves it as it was. On a reload the previous server stops (and releases
// its address) once the new configuration is read, before the new one binds,
// so the same address can be kept. The configuration's warnings (misspelt
// nested keys, values that break the service: plugin/config_warnings.hpp) are
// logged at WARN on every load.
// `on_load`/`on_unload` are called with exclusive access; the event operations
// only read the members and may run on several node threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "geyser_plugin_interface.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "metrics/plugin_metrics.hpp"
#include "runtime/runtime.hpp"
#include "server/quic_server.hpp"

namespace zov_geyser_plugin {

class ZovGeyserPlugin final : public geyser::GeyserPlugin {
 public:
  ZovGeyserPlugin() = default;
  ~ZovGeyserPlugin() override;

  geyser::Result setup_logger(const void* logger, geyser::LogLevel level) override;
  std::string_view name() const override { return "zov_geyser_plugin"; }
  geyser::Result on_load(std::string_view config_file, bool is_reload) override;
  // Stops the server and joins every thread of the plugin before returning.
  void on_unload() override;
  geyser::Result update_account(const geyser::ReplicaAccountInfoVersions& account, uint64_t slot,
                                bool is_startup) override;
  geyser::Result notify_end_of_startup() override { return {}; }
  geyser::Result update_slot_status(uint64_t slot, std::optional<uint64_t> parent,
                                    const geyser::SlotStatus& status) override;
  geyser::Result notify_transaction(const geyser::ReplicaTransactionInfoVersions& transaction,
                                    uint64_t slot) override;
  geyser::Result notify_entry(const geyser::ReplicaEntryInfoVersions&) override { return {}; }
  geyser::Result notify_block_metadata(const geyser::ReplicaBlockInfoVersions& blockinfo) override;
  bool account_data_notifications_enabled() const override { return true; }
  bool transaction_notifications_enabled() const override { return true; }
  bool entry_notifications_enabled() const override { return false; }

  // The members, for tests and diagnostics: "ZovGeyserPlugin { quic_server: ..., runtime: ... }".
  std::string debug_string() const;
  const zov_geyser_server::QuicServer* quic_server() const { return quic_server_.get(); }
  // The metrics endpoint, when one is serving.
  const zov::metrics::MetricsEndpoint* metrics_endpoint() const { return metrics_endpoint_.get(); }

 private:
  // Installs the logger with `log_level` and logs `warnings` so that they show
  // whatever `log_level` lets through.
  static void install_logger(std::string_view log_level, const std::vector<std::string>& warnings);

  std::unique_ptr<zov::runtime::Runtime> runtime_;
  std::unique_ptr<zov_geyser_server::QuicServer> quic_server_;
  zov::metrics::Metrics metrics_;  // off without `metrics_address`
  std::unique_ptr<zov::metrics::MetricsEndpoint> metrics_endpoint_;
};

}  // namespace zov_geyser_plugin
