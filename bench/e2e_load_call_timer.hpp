#pragma once
// The cost of each plugin call on the node's thread: TimedPlugin forwards
// every call to the plugin it wraps and records how long the call took on
// the calling thread (the steady clock read just before and just after, so
// about 20-40 ns of clock reads are part of every figure).
//
// Durations go into a histogram per calling thread (10 ns buckets up to
// 100 µs, the slower calls kept exactly), so recording costs no lock and no
// shared cache line; `summary` merges them. Calls may come from any number of
// threads at once; `summary` must not run while calls are made.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "geyser_plugin_interface.hpp"

namespace zov::bench {

class CallTimes {
 public:
  CallTimes();
  ~CallTimes();
  CallTimes(const CallTimes&) = delete;
  CallTimes& operator=(const CallTimes&) = delete;

  void record(uint64_t ns);
  // {"count", "p50_ns", "p99_ns", "p99_9_ns", "max_ns", "mean_ns"}
  nlohmann::json summary() const;

 private:
  struct PerThread;
  PerThread& mine();
  mutable std::mutex mutex_;  // guards threads_ (not the histograms in it)
  std::vector<std::unique_ptr<PerThread>> threads_;
};

class TimedPlugin final : public geyser::GeyserPlugin {
 public:
  TimedPlugin(geyser::GeyserPlugin& inner, CallTimes& times) : inner_(inner), times_(times) {}

  geyser::Result setup_logger(const void* logger, geyser::LogLevel level) override { return inner_.setup_logger(logger, level); }
  std::string_view name() const override { return inner_.name(); }
  geyser::Result on_load(std::string_view config_file, bool is_reload) override { return inner_.on_load(config_file, is_reload); }
  void on_unload() override { inner_.on_unload(); }
  geyser::Result update_account(const geyser::ReplicaAccountInfoVersions& account, uint64_t slot, bool is_startup) override;
  geyser::Result notify_end_of_startup() override;
  geyser::Result update_slot_status(uint64_t slot, std::optional<uint64_t> parent, const geyser::SlotStatus& status) override;
  geyser::Result notify_transaction(const geyser::ReplicaTransactionInfoVersions& transaction, uint64_t slot) override;
  geyser::Result notify_entry(const geyser::ReplicaEntryInfoVersions& entry) override;
  geyser::Result notify_block_metadata(const geyser::ReplicaBlockInfoVersions& blockinfo) override;
  bool account_data_notifications_enabled() const override { return inner_.account_data_notifications_enabled(); }
  bool transaction_notifications_enabled() const override { return inner_.transaction_notifications_enabled(); }
  bool entry_notifications_enabled() const override { return inner_.entry_notifications_enabled(); }

 private:
  template <class Call>
  geyser::Result timed(Call&& call);
  geyser::GeyserPlugin& inner_;
  CallTimes& times_;
};

}  // namespace zov::bench
