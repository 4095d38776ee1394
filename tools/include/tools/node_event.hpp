#pragma once
// Node events: the records a node hands to a Geyser plugin, held with storage
// of their own so that they can be generated, queued and replayed.
//
// Each record owns its data; `info()` builds the host interface's view of it
// (spans and pointers into the record), valid while the record is alive and
// unchanged. `deliver` calls the plugin operation a node calls for the event.
//
// The two mappings between node events and channel messages:
//   * `published_message` is what the plugin publishes for an event;
//   * `node_event_from_message` is a node event for which the plugin publishes
//     the given message, so a file of channel messages can be replayed.
// All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel_message.hpp"
#include "geyser_plugin_interface.hpp"

namespace zov::tools {

struct NodeAccountUpdate {
  kelnor::Pubkey pubkey;
  kelnor::Pubkey owner;
  uint64_t lamports = 0;
  bool executable = false;
  uint64_t rent_epoch = 0;
  std::vector<uint8_t> data;
  uint64_t write_version = 0;
  uint64_t slot = 0;
  bool is_startup = false;

  geyser::ReplicaAccountInfoV3 info() const;
};

struct NodeSlotUpdate {
  uint64_t slot = 0;
  std::optional<uint64_t> parent;
  geyser::SlotStatus status;
};

struct NodeTransaction {
  uint64_t slot = 0;
  bool is_vote = false;
  std::size_t index = 0;
  kelnor::SanitizedTransaction transaction;
  geyser::TransactionStatusMeta status_meta;
  std::vector<geyser::TransactionStatusMeta> step_metas;  // batched transactions: one per executed step

  geyser::ReplicaTransactionInfoV3 info() const;
};

struct NodeBlock {
  uint64_t parent_slot = 0;
  std::string parent_blockhash;
  uint64_t slot = 0;
  std::string blockhash;
  std::optional<int64_t> block_time;
  std::optional<uint64_t> block_height;
  uint64_t executed_transaction_count = 0;
  uint64_t entry_count = 0;

  geyser::ReplicaBlockInfoV4 info() const;
};

using NodeEvent = std::variant<NodeAccountUpdate, NodeSlotUpdate, NodeBlock, NodeTransaction>;

// The four kinds of events, in the order of NodeEvent's alternatives.
enum class EventKind : uint8_t { Account, Slot, BlockMeta, Transaction };
inline constexpr std::size_t kEventKindCount = 4;
inline EventKind kind_of(const NodeEvent& e) { return static_cast<EventKind>(e.index()); }
// "account", "slot", "block_meta", "transaction".
std::string_view kind_name(EventKind kind);

// Calls the plugin operation for the event, as a node does.
geyser::Result deliver(geyser::GeyserPlugin& plugin, const NodeEvent& event);

// The message the plugin publishes for the event; nullopt when it publishes
// none (a CreatedBank status, or a batched transaction whose signature list is
// too short for its signers).
std::optional<zov_geyser_common::Message> published_message(const NodeEvent& event);

// A node event that makes the plugin publish `message`. Fails, naming the
// reason, for messages the plugin never publishes: a transaction without a
// message, a batched transaction without step metas (or a legacy one with
// them), or a step whose signature count is not its number of inner signers.
// The account's rent epoch is 0 and an absent compute-unit count becomes 0.
std::expected<NodeEvent, std::string> node_event_from_message(const zov_geyser_common::Message& message);

}  // namespace zov::tools
