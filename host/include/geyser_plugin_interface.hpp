#pragma once
// The node's Geyser plugin interface: the contract a node compiles against.
//
// The node loads the plugin library, calls `_create_plugin` once, owns the
// returned object (deletes it through the virtual destructor) and then calls the
// operations below. `on_load` and `on_unload` are called with exclusive access;
// the event operations may be called from several node threads at once. Every
// record passed in is only valid for the duration of the call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/pubkey.hpp"
#include "sdk/signature.hpp"
#include "sdk/transaction.hpp"
#include "sdk/transaction_error.hpp"

namespace geyser {

// The error of every fallible plugin operation.
struct GeyserPluginError {
  enum class Kind : uint8_t {
    ConfigFileOpenError,  // detail: the I/O error
    ConfigFileReadError,  // detail: the reader's message
    Custom,               // detail: the plugin's own error text
  };
  Kind kind = Kind::Custom;
  std::string detail;

  static GeyserPluginError config_file_open(std::string io_error) {
    return {Kind::ConfigFileOpenError, std::move(io_error)};
  }
  static GeyserPluginError config_file_read(std::string msg) {
    return {Kind::ConfigFileReadError, std::move(msg)};
  }
  static GeyserPluginError custom(std::string text) { return {Kind::Custom, std::move(text)}; }

  std::string to_string() const {
    switch (kind) {
      case Kind::ConfigFileOpenError:
        return "Error opening config file. Error detail: (" + detail + ").";
      case Kind::ConfigFileReadError:
        return "Error reading config file. Error message: (" + detail + ")";
      case Kind::Custom:
        return "Plugin-defined custom error. Error message: (" + detail + ")";
    }
    return detail;
  }
  bool operator==(const GeyserPluginError&) const = default;
};

using Result = std::expected<void, GeyserPluginError>;

// ---- records passed by the node (valid only during the call) ---------------

struct ReplicaAccountInfoV3 {
  std::span<const uint8_t> pubkey;
  uint64_t lamports = 0;
  std::span<const uint8_t> owner;
  bool executable = false;
  uint64_t rent_epoch = 0;
  std::span<const uint8_t> data;
  uint64_t write_version = 0;
  const kelnor::SanitizedTransaction* txn = nullptr;  // the transaction that wrote it, if any
};

struct ReplicaAccountInfoVersions {
  enum class Version : uint8_t { V0_0_3 };
  Version version = Version::V0_0_3;
  const ReplicaAccountInfoV3* info = nullptr;
};

struct SlotStatus {
  enum class Kind : uint8_t { Processed, Rooted, Confirmed, FirstShredReceived, Completed, CreatedBank, Dead };
  Kind kind = Kind::Processed;
  std::string dead_reason;  // the text of Dead
};

struct TransactionStatusMeta {
  std::expected<void, kelnor::TransactionError> status;
  uint64_t fee = 0;
  std::vector<uint64_t> pre_balances;
  std::vector<uint64_t> post_balances;
  std::optional<std::vector<kelnor::InnerInstructions>> inner_instructions;
  std::optional<std::vector<std::string>> log_messages;
  std::optional<kelnor::TransactionReturnData> return_data;
  uint64_t compute_units_consumed = 0;
};

struct ReplicaTransactionInfoV3 {
  const kelnor::TypedSignature* signature = nullptr;
  bool is_vote = false;
  const kelnor::SanitizedTransaction* transaction = nullptr;
  const TransactionStatusMeta* transaction_status_meta = nullptr;
  std::size_t index = 0;
  std::span<const TransactionStatusMeta> batch_step_metas;  // one per step of a batched transaction
};

struct ReplicaTransactionInfoVersions {
  enum class Version : uint8_t { V0_0_3 };
  Version version = Version::V0_0_3;
  const ReplicaTransactionInfoV3* info = nullptr;
};

struct ReplicaEntryInfoV2 {
  uint64_t slot = 0;
  std::size_t index = 0;
  uint64_t num_hashes = 0;
  std::span<const uint8_t> hash;
  uint64_t executed_transaction_count = 0;
  std::size_t starting_transaction_index = 0;
};

struct ReplicaEntryInfoVersions {
  enum class Version : uint8_t { V0_0_2 };
  Version version = Version::V0_0_2;
  const ReplicaEntryInfoV2* info = nullptr;
};

struct Reward {
  std::string pubkey;
  int64_t lamports = 0;
  uint64_t post_balance = 0;
  std::optional<uint8_t> reward_type;
  std::optional<uint8_t> commission;
};

struct ReplicaBlockInfoV4 {
  uint64_t parent_slot = 0;
  std::string_view parent_blockhash;
  uint64_t slot = 0;
  std::string_view blockhash;
  std::span<const Reward> rewards;
  std::optional<int64_t> block_time;
  std::optional<uint64_t> block_height;
  uint64_t executed_transaction_count = 0;
  uint64_t entry_count = 0;
};

struct ReplicaBlockInfoVersions {
  enum class Version : uint8_t { V0_0_4 };
  Version version = Version::V0_0_4;
  const ReplicaBlockInfoV4* info = nullptr;
};

enum class LogLevel : uint8_t { Off, Error, Warn, Info, Debug, Trace };

// ---- the plugin ------------------------------------------------------------

class GeyserPlugin {
 public:
  virtual ~GeyserPlugin() = default;

  virtual Result setup_logger(const void* logger, LogLevel level) = 0;
  virtual std::string_view name() const = 0;
  virtual Result on_load(std::string_view config_file, bool is_reload) = 0;
  virtual void on_unload() = 0;
  virtual Result update_account(const ReplicaAccountInfoVersions& account, uint64_t slot, bool is_startup) = 0;
  virtual Result notify_end_of_startup() = 0;
  virtual Result update_slot_status(uint64_t slot, std::optional<uint64_t> parent, const SlotStatus& status) = 0;
  virtual Result notify_transaction(const ReplicaTransactionInfoVersions& transaction, uint64_t slot) = 0;
  virtual Result notify_entry(const ReplicaEntryInfoVersions& entry) = 0;
  virtual Result notify_block_metadata(const ReplicaBlockInfoVersions& blockinfo) = 0;
  virtual bool account_data_notifications_enabled() const = 0;
  virtual bool transaction_notifications_enabled() const = 0;
  virtual bool entry_notifications_enabled() const = 0;
};

}  // namespace geyser

// The library's one export: a new plugin object, owned by the caller.
extern "C" geyser::GeyserPlugin* _create_plugin();

// The type a node uses to look the export up with dlsym.
using CreatePluginFn = geyser::GeyserPlugin* (*)();
