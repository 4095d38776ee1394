#pragma once
// Channel messages: the in-process form of one node event. The event intake
// builds one per event; the event channel carries it to every connection as a
// shared, immutable `MessagePtr`. Records own all their data; copies are deep.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "common/box.hpp"
#include "sdk/message.hpp"
#include "sdk/pubkey.hpp"
#include "sdk/signature.hpp"
#include "sdk/transaction.hpp"
#include "sdk/transaction_error.hpp"

namespace zov_geyser_common {

using kelnor::Pubkey;

struct AccountData {
  Pubkey pubkey;
  kelnor_account::Account account;
  uint64_t write_version = 0;
  uint64_t slot = 0;
  bool operator==(const AccountData&) const = default;
};

enum class SlotStatus : uint32_t {
  Processed = 0,
  Confirmed = 1,
  Finalized = 2,
  FirstShredReceived = 3,
  LastShredReceived = 4,
  Dead = 5,
};
constexpr std::size_t codec_variant_count(const SlotStatus*) { return 6; }

struct SlotMeta {
  uint64_t slot = 0;
  uint64_t parent = 0;  // 0 when the node gave none
  SlotStatus slot_status = SlotStatus::Processed;
  bool operator==(const SlotMeta&) const = default;
};

struct BlockMeta {
  uint64_t parent_slot = 0;
  uint64_t slot = 0;
  std::string parent_blockhash;
  std::string blockhash;
  std::optional<uint64_t> block_height;
  uint64_t executed_transaction_count = 0;
  uint64_t entries_count = 0;
  uint64_t block_time = 0;  // the node's signed time as the same 64-bit pattern; 0 when absent
  bool operator==(const BlockMeta&) const = default;
};

struct TransactionMeta {
  std::optional<kelnor::TransactionError> error;  // absent on success
  uint64_t fee = 0;
  std::optional<std::vector<kelnor::InnerInstructions>> inner_instructions;
  std::optional<kelnor::TransactionReturnData> return_data;
  std::optional<uint64_t> compute_units_consumed;
  bool operator==(const TransactionMeta&) const = default;
};

struct BatchedStepMeta {
  std::vector<kelnor::TypedSignature> signatures;  // the step's own signatures
  TransactionMeta meta;
  bool operator==(const BatchedStepMeta&) const = default;
};

struct Transaction {
  uint64_t slot_identifier = 0;
  // Legacy message: every signature; batched message: the batch signers' only.
  std::vector<kelnor::TypedSignature> signatures;
  std::optional<kelnor::VersionedMessage> message;
  bool is_vote = false;
  TransactionMeta transaction_meta;
  uint64_t index = 0;
  bool is_batched_transaction = false;
  std::optional<std::vector<BatchedStepMeta>> batched_steps_meta;  // present exactly for batched ones

  // True when the message is present and lists `account` among its static keys.
  bool references_account(const Pubkey& account) const;
  bool operator==(const Transaction&) const = default;
};

// One node event. A transaction lives behind an owning pointer; an account
// update, about the size of block metadata, is held in place, so that the
// commonest event costs one allocation less and its readers one pointer less.
struct Message {
  using Variant = std::variant<AccountData, SlotMeta, BlockMeta, Box<Transaction>>;
  Variant value;

  const AccountData* account() const { return std::get_if<AccountData>(&value); }
  const SlotMeta* slot() const { return std::get_if<SlotMeta>(&value); }
  const BlockMeta* block_meta() const { return std::get_if<BlockMeta>(&value); }
  const Transaction* transaction() const {
    auto* b = std::get_if<Box<Transaction>>(&value);
    return b ? b->get() : nullptr;
  }
  bool operator==(const Message&) const = default;
};

// What the event channel carries: built once on the node's thread, then shared.
using MessagePtr = std::shared_ptr<const Message>;

inline MessagePtr make_message(Message::Variant v) { return std::make_shared<const Message>(Message{std::move(v)}); }

constexpr auto codec_fields(const AccountData*) {
  return std::tuple{&AccountData::pubkey, &AccountData::account, &AccountData::write_version, &AccountData::slot};
}
constexpr auto codec_fields(const TransactionMeta*) {
  using M = TransactionMeta;
  return std::tuple{&M::error, &M::fee, &M::inner_instructions, &M::return_data, &M::compute_units_consumed};
}
constexpr auto codec_fields(const BatchedStepMeta*) {
  return std::tuple{&BatchedStepMeta::signatures, &BatchedStepMeta::meta};
}
constexpr auto codec_fields(const Transaction*) {
  using T = Transaction;
  return std::tuple{&T::slot_identifier,  &T::signatures, &T::message, &T::is_vote, &T::transaction_meta,
                    &T::index, &T::is_batched_transaction, &T::batched_steps_meta};
}
constexpr auto codec_fields(const SlotMeta*) {
  return std::tuple{&SlotMeta::slot, &SlotMeta::parent, &SlotMeta::slot_status};
}
constexpr auto codec_fields(const BlockMeta*) {
  using B = BlockMeta;
  return std::tuple{&B::parent_slot,   &B::slot, &B::parent_blockhash, &B::blockhash, &B::block_height,
                    &B::executed_transaction_count, &B::entries_count, &B::block_time};
}

}  // namespace zov_geyser_common
