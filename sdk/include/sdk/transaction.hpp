#pragma once
// Inner instructions, return data, the chain account record, and the node's
// sanitized transaction (its signatures and its legacy or batched message).

#include <cstdint>
#include <optional>
#include <vector>

#include "sdk/codec.hpp"
#include "sdk/message.hpp"
#include "sdk/pubkey.hpp"
#include "sdk/signature.hpp"

namespace kelnor {

struct InnerInstruction {
  CompiledInstruction instruction;
  std::optional<uint32_t> stack_height;
  bool operator==(const InnerInstruction&) const = default;
};

// The inner instructions issued by one top-level instruction.
struct InnerInstructions {
  uint8_t index = 0;
  std::vector<InnerInstruction> instructions;  // u64 count
  bool operator==(const InnerInstructions&) const = default;
};

struct TransactionReturnData {
  Pubkey program_id;
  std::vector<uint8_t> data;  // u64 count
  bool operator==(const TransactionReturnData&) const = default;
};

// A transaction as the node hands it over: signatures and a legacy or batched message.
struct SanitizedTransaction {
  VersionedMessage message;
  std::vector<TypedSignature> signatures;
  bool operator==(const SanitizedTransaction&) const = default;
};

constexpr auto codec_fields(const InnerInstruction*) {
  return std::tuple{&InnerInstruction::instruction, &InnerInstruction::stack_height};
}
constexpr auto codec_fields(const InnerInstructions*) {
  return std::tuple{&InnerInstructions::index, &InnerInstructions::instructions};
}
constexpr auto codec_fields(const TransactionReturnData*) {
  return std::tuple{&TransactionReturnData::program_id, &TransactionReturnData::data};
}

}  // namespace kelnor

namespace kelnor_account {
// The chain account record. Not sent as a whole; encoded whole only in the
// plugin's staged events.
struct Account {
  uint64_t lamports = 0;
  std::vector<uint8_t> data;
  kelnor::Pubkey owner;
  bool executable = false;
  uint64_t rent_epoch = 0;
  bool operator==(const Account&) const = default;
};
constexpr auto codec_fields(const Account*) {
  return std::tuple{&Account::lamports, &Account::data, &Account::owner, &Account::executable, &Account::rent_epoch};
}
}  // namespace kelnor_account
