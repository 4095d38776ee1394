#pragma once
// Conversion of the node's event records into channel messages. Each function
// copies everything it keeps: nothing refers to the node's records afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/channel_message.hpp"
#include "geyser_plugin_interface.hpp"

namespace zov_geyser_plugin {

// The checks of `account_message` and `transaction_message`, with their
// errors, for callers that stage the event instead (event_staging.hpp).
std::expected<void, std::string> check_account(const geyser::ReplicaAccountInfoV3& account);
std::expected<void, std::string> check_transaction(const geyser::ReplicaTransactionInfoV3& info);

// An account update. Fails with "Invalid owner pubkey: ..." or "Invalid account
// pubkey: ..." when an address is not 32 bytes long (the owner is checked first).
std::expected<zov_geyser_common::MessagePtr, std::string> account_message(const geyser::ReplicaAccountInfoV3& account,
                                                                          uint64_t slot);

// The published status for the node's status; nothing for CreatedBank.
std::optional<zov_geyser_common::SlotStatus> map_slot_status(const geyser::SlotStatus& status);

zov_geyser_common::MessagePtr slot_message(uint64_t slot, std::optional<uint64_t> parent,
                                           zov_geyser_common::SlotStatus status);

// A transaction. A batched transaction's signatures are cut into the batch
// signers' and each paired step's; fails, publishing nothing, when the node's
// signature list is too short for that.
std::expected<zov_geyser_common::MessagePtr, std::string> transaction_message(
    const geyser::ReplicaTransactionInfoV3& info, uint64_t slot);

zov_geyser_common::MessagePtr block_meta_message(const geyser::ReplicaBlockInfoV4& block);

}  // namespace zov_geyser_plugin
