// A stand-in Geyser plugin for the simulator's tests: it counts what arrives
// and writes the counts as JSON when unloaded.
//
// Its configuration file is JSON: {"record": PATH, "refuse_load": bool,
// "reject": "account"|"slot"|"transaction"|"block_meta"|"end_of_startup"}.
// `reject` makes every call of that kind fail with a Custom error "rejected <kind>".

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "geyser_plugin_interface.hpp"

namespace {

// Counts the notifications it receives, from one thread or several, and turns the totals into one
// JSON object on unload. on_load has to come first, since it sets the output path and the kind to
// reject. Each counted notification notes its thread, raises atomic counters and ends in
// verdict(), which decides whether the call fails; as counting comes first, rejected calls are in
// the totals too.
class RecordingPlugin final : public geyser::GeyserPlugin {
 public:
  geyser::Result setup_logger(const void*, geyser::LogLevel) override { return {}; }
  std::string_view name() const override { return "recording_plugin"; }

  geyser::Result on_load(std::string_view config_file, bool) override {
    std::ifstream in{std::string(config_file)};
    if (!in) return std::unexpected(geyser::GeyserPluginError::config_file_open("No such file or directory"));
    auto config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded()) return std::unexpected(geyser::GeyserPluginError::config_file_read("not JSON"));
    record_ = config.value("record", "");
    reject_ = config.value("reject", "");
    // Comes after record_ is set, so that a refused load still leaves a record when the plugin is
    // unloaded.
    if (config.value("refuse_load", false)) return std::unexpected(geyser::GeyserPluginError::custom("refused"));
    return {};
  }

  void on_unload() override {
    // A second unload does nothing, and without a path from on_load there is nowhere to write. The
    // flag is a plain bool, so unloads must not run at the same time.
    if (unloaded_ || record_.empty()) return;
    unloaded_ = true;
    nlohmann::json j;
    j["account"] = accounts_.load();
    j["startup_accounts"] = startup_accounts_.load();
    j["startup_after_end"] = startup_after_end_.load();
    j["slot"] = slots_.load();
    j["created_bank"] = created_banks_.load();
    j["transaction"] = transactions_.load();
    j["block_meta"] = blocks_.load();
    j["bad_records"] = bad_records_.load();
    j["end_of_startup"] = end_of_startup_.load();
    {
      std::lock_guard lock(mutex_);
      // The set is not atomic like the counters, so even this read takes the lock that
      // note_thread() uses.
      j["threads"] = threads_.size();
    }
    std::ofstream(record_) << j.dump();
  }

  geyser::Result update_account(const geyser::ReplicaAccountInfoVersions& account, uint64_t, bool is_startup) override {
    note_thread();
    ++accounts_;
    if (is_startup) {
      ++startup_accounts_;
      // Never reset: a single start-up account after notify_end_of_startup is enough to show in
      // the record.
      if (end_of_startup_) startup_after_end_ = true;
    }
    // The null test comes first and short-circuits, so the sizes are read only when there is an
    // account. One with both keys of the wrong length still counts once.
    if (!account.info || account.info->pubkey.size() != 32 || account.info->owner.size() != 32) ++bad_records_;
    return verdict("account");
  }
  geyser::Result notify_end_of_startup() override {
    end_of_startup_ = true;
    return verdict("end_of_startup");
  }
  geyser::Result update_slot_status(uint64_t, std::optional<uint64_t>, const geyser::SlotStatus& status) override {
    note_thread();
    ++slots_;
    if (status.kind == geyser::SlotStatus::Kind::CreatedBank) ++created_banks_;
    return verdict("slot");
  }
  geyser::Result notify_transaction(const geyser::ReplicaTransactionInfoVersions& t, uint64_t) override {
    note_thread();
    ++transactions_;
    if (!t.info || !t.info->transaction || !t.info->transaction_status_meta) ++bad_records_;
    return verdict("transaction");
  }
  geyser::Result notify_entry(const geyser::ReplicaEntryInfoVersions&) override { return {}; }
  geyser::Result notify_block_metadata(const geyser::ReplicaBlockInfoVersions& b) override {
    note_thread();
    ++blocks_;
    if (!b.info) ++bad_records_;
    return verdict("block_meta");
  }
  bool account_data_notifications_enabled() const override { return true; }
  bool transaction_notifications_enabled() const override { return true; }
  bool entry_notifications_enabled() const override { return false; }

 private:
  // Reads reject_ without a lock, which holds because only on_load writes it, before notifications
  // start. With "reject": "slot", the slot calls fail with "rejected slot" and the others succeed.
  geyser::Result verdict(std::string_view kind) const {
    if (kind == reject_) return std::unexpected(geyser::GeyserPluginError::custom("rejected " + reject_));
    return {};
  }
  void note_thread() {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
  }

  std::string record_;
  std::string reject_;
  bool unloaded_ = false;
  std::atomic<uint64_t> accounts_{0}, startup_accounts_{0}, slots_{0}, created_banks_{0}, transactions_{0},
      blocks_{0}, bad_records_{0};
  std::atomic<bool> end_of_startup_{false}, startup_after_end_{false};
  std::mutex mutex_;
  // Holds distinct ids, not threads as such: an id may be reused once its thread has ended.
  std::set<std::thread::id> threads_;
};

}  // namespace

// C linkage keeps the name unmangled and default visibility exports it, so a loader can look it up
// by that name. The caller takes ownership of the new object.
extern "C" __attribute__((visibility("default"))) geyser::GeyserPlugin* _create_plugin() {
  return new RecordingPlugin();
}
