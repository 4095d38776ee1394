/*
 * Turns records borrowed from the node into messages that own their data: each builder fills a
 * local struct and moves it into a shared message. The account and transaction builders run their
 * check first and return its error unchanged; after that they dereference and slice without
 * testing again. The writers in event_staging.hpp produce the same content field by field, so a
 * changed field or default here needs the same change there.
 */
#include "plugin/event_intake.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zov_geyser_plugin {
namespace {

using zov_geyser_common::AccountData;
using zov_geyser_common::BatchedStepMeta;
using zov_geyser_common::BlockMeta;
using zov_geyser_common::MessagePtr;
using zov_geyser_common::SlotMeta;
using zov_geyser_common::SlotStatus;
using zov_geyser_common::Transaction;
using zov_geyser_common::TransactionMeta;

constexpr const char* kSliceLengthMismatch = "could not convert slice to array";

// Demands exactly 32 bytes, so the copy fills the whole key and never reads past the input.
std::optional<kelnor::Pubkey> pubkey_from(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  kelnor::Pubkey key;
  std::memcpy(key.bytes.data(), bytes.data(), 32);
  return key;
}

TransactionMeta meta_from(const geyser::TransactionStatusMeta& m) {
  TransactionMeta meta;
  // The error is set only for a failed transaction; otherwise it keeps its default, which stands
  // for success.
  if (!m.status) meta.error = m.status.error();
  meta.fee = m.fee;
  meta.inner_instructions = m.inner_instructions;
  meta.return_data = m.return_data;
  meta.compute_units_consumed = m.compute_units_consumed;
  return meta;
}

using Signatures = std::vector<kelnor::TypedSignature>;

// Copies `count` signatures starting at `from`, without a bounds check: from + count must not
// exceed the size, which `check_transaction` has established for the ranges used here. A count of
// 0 gives an empty list.
Signatures copy_range(const Signatures& all, std::size_t from, std::size_t count) {
  return Signatures(all.begin() + static_cast<std::ptrdiff_t>(from),
                    all.begin() + static_cast<std::ptrdiff_t>(from + count));
}

}  // namespace

std::expected<void, std::string> check_account(const geyser::ReplicaAccountInfoV3& account) {
  if (account.owner.size() != 32) return std::unexpected(fmt::format("Invalid owner pubkey: {}", kSliceLengthMismatch));
  if (account.pubkey.size() != 32)
    return std::unexpected(fmt::format("Invalid account pubkey: {}", kSliceLengthMismatch));
  return {};
}

std::expected<void, std::string> check_transaction(const geyser::ReplicaTransactionInfoV3& info) {
  // Tested first because everything below dereferences the transaction, and the builder also
  // dereferences the status meta.
  if (!info.transaction || !info.transaction_status_meta)
    return std::unexpected(std::string("Invalid transaction: missing transaction or status meta"));
  const auto* batched = info.transaction->message.batched();
  // For a transaction that is not batched, the number of signatures is not checked, as the list is
  // taken whole.
  if (!batched) return {};
  const std::size_t signatures = info.transaction->signatures.size();
  const std::size_t n = batched->batch_signer_indexes.size();
  // Besides reporting the error, this ensures offset <= signatures at the start of the loop, so
  // the unsigned subtraction there cannot wrap.
  if (signatures < n)
    return std::unexpected(
        fmt::format("Invalid batched transaction: {} signatures for {} batch signers", signatures, n));
  // Steps and metas are matched by position; whatever the longer list has beyond the shorter is
  // left out. The builder and the staging writer compute the same minimum and must keep doing so.
  const std::size_t pairs = std::min(batched->steps.size(), info.batch_step_metas.size());
  std::size_t offset = n;  // the steps' signatures follow the batch signers'
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::size_t count = batched->steps[i].inner_signer_indexes.size();
    // Compares what is left with what the step needs. With 5 signatures, 2 batch signers and two
    // steps of 2 signers each, the first step finds 3 left and passes, the second finds 1 and
    // fails. Signatures left over after the last step are accepted.
    if (signatures - offset < count)
      return std::unexpected(fmt::format(
          "Invalid batched transaction: {} signatures, too few for batch signers and steps", signatures));
    offset += count;
  }
  return {};
}

std::expected<MessagePtr, std::string> account_message(const geyser::ReplicaAccountInfoV3& account, uint64_t slot) {
  if (auto checked = check_account(account); !checked) return std::unexpected(std::move(checked.error()));
  // Both results are dereferenced below without a test, which is valid because the check has
  // already confirmed the two lengths.
  auto owner = pubkey_from(account.owner);
  auto pubkey = pubkey_from(account.pubkey);
  AccountData data;
  data.pubkey = *pubkey;
  data.account.lamports = account.lamports;
  data.account.data.assign(account.data.begin(), account.data.end());
  data.account.owner = *owner;
  data.account.executable = account.executable;
  data.account.rent_epoch = account.rent_epoch;
  data.write_version = account.write_version;
  data.slot = slot;
  return zov_geyser_common::make_message(std::move(data));
}

std::optional<SlotStatus> map_slot_status(const geyser::SlotStatus& status) {
  using K = geyser::SlotStatus::Kind;
  // There is no default label, so a compiler can warn when a kind is added to the enum. A value
  // outside the enum reaches the final return and publishes nothing.
  switch (status.kind) {
    case K::Processed: return SlotStatus::Processed;
    case K::Rooted: return SlotStatus::Finalized;
    case K::Confirmed: return SlotStatus::Confirmed;
    case K::FirstShredReceived: return SlotStatus::FirstShredReceived;
    case K::Completed: return SlotStatus::LastShredReceived;
    case K::Dead: return SlotStatus::Dead;
    case K::CreatedBank: return std::nullopt;
  }
  return std::nullopt;
}

MessagePtr slot_message(uint64_t slot, std::optional<uint64_t> parent, SlotStatus status) {
  // A missing parent becomes 0, so readers cannot tell it from a parent slot of 0.
  return zov_geyser_common::make_message(SlotMeta{slot, parent.value_or(0), status});
}

std::expected<MessagePtr, std::string> transaction_message(const geyser::ReplicaTransactionInfoV3& info,
                                                           uint64_t slot) {
  // Has to precede the dereference below and the slicing in the loop, which both rely on it.
  if (auto checked = check_transaction(info); !checked) return std::unexpected(std::move(checked.error()));
  const kelnor::SanitizedTransaction& sanitized = *info.transaction;
  const Signatures& all = sanitized.signatures;

  Transaction tx;
  tx.slot_identifier = slot;
  if (const auto* batched = sanitized.message.batched()) {
    const std::size_t n = batched->batch_signer_indexes.size();
    const std::size_t pairs = std::min(batched->steps.size(), info.batch_step_metas.size());
    std::vector<BatchedStepMeta> steps;
    steps.reserve(pairs);
    std::size_t offset = n;  // into `all`: the steps' signatures follow the batch signers'
    for (std::size_t i = 0; i < pairs; ++i) {
      // With 1 batch signer and steps of 2 and 1 signers, the steps take signatures 1 to 2 and
      // then 3, while index 0 stays with the batch signer.
      const std::size_t count = batched->steps[i].inner_signer_indexes.size();
      steps.push_back(BatchedStepMeta{copy_range(all, offset, count), meta_from(info.batch_step_metas[i])});
      offset += count;
    }
    tx.signatures = copy_range(all, 0, n);
    // Set even when there are no pairs: an empty list still marks the transaction as batched.
    tx.batched_steps_meta = std::move(steps);
  } else {
    tx.signatures = all;
  }
  tx.message = sanitized.message;
  tx.is_vote = info.is_vote;
  tx.transaction_meta = meta_from(*info.transaction_status_meta);
  tx.index = static_cast<uint64_t>(info.index);
  // Derived from the optional, so it must come after the branch above has filled it or left it
  // empty.
  tx.is_batched_transaction = tx.batched_steps_meta.has_value();
  return zov_geyser_common::make_message(std::move(tx));
}

MessagePtr block_meta_message(const geyser::ReplicaBlockInfoV4& block) {
  BlockMeta meta;
  meta.parent_slot = block.parent_slot;
  meta.slot = block.slot;
  // Builds owned strings, so the hashes stay valid after the node's record is gone.
  meta.parent_blockhash = std::string(block.parent_blockhash);
  meta.blockhash = std::string(block.blockhash);
  meta.block_height = block.block_height;
  meta.executed_transaction_count = block.executed_transaction_count;
  meta.entries_count = block.entry_count;
  // A block without a time is published with 0, the same value the staging writer uses.
  meta.block_time = block.block_time ? static_cast<uint64_t>(*block.block_time) : 0;
  return zov_geyser_common::make_message(std::move(meta));
}

}  // namespace zov_geyser_plugin
