#pragma once
// The records that travel inside wire messages: the wire account, the compressed
// transaction and its metadata, and the subscriber's filter records. All are
// written in the record encoding, fields in declaration order.

#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/channel_message.hpp"
#include "common/compression.hpp"
#include "sdk/codec.hpp"
#include "sdk/pubkey.hpp"
#include "sdk/signature.hpp"
#include "sdk/transaction.hpp"
#include "sdk/transaction_error.hpp"

namespace zov_geyser_common {

// One compressed payload: how it is compressed, the bytes, and the length of
// the content before compression.
struct CompressedPayload {
  CompressionType compression_type;
  std::vector<uint8_t> data;
  uint32_t uncompressed_size = 0;
  bool operator==(const CompressedPayload&) const = default;
};

// The wire account. `data` is compressed as `compression_type` says;
// `data_length` is its length before compression.
struct Account {
  uint64_t slot_identifier = 0;
  Pubkey pubkey;
  Pubkey owner;
  uint64_t lamports = 0;
  bool executable = false;
  uint64_t write_version = 0;
  std::vector<uint8_t> data;
  CompressionType compression_type;
  uint64_t data_length = 0;
  bool operator==(const Account&) const = default;
};

struct CompressedTransactionMeta {
  std::optional<kelnor::TransactionError> error;
  uint64_t fee = 0;
  // Content: the encoding of an optional list of InnerInstructions.
  std::optional<CompressedPayload> inner_instructions;
  std::optional<kelnor::TransactionReturnData> return_data;
  std::optional<uint64_t> compute_units_consumed;
  bool operator==(const CompressedTransactionMeta&) const = default;
};

struct CompressedBatchedStepMeta {
  std::vector<kelnor::TypedSignature> signatures;
  CompressedTransactionMeta meta;
  bool operator==(const CompressedBatchedStepMeta&) const = default;
};

struct CompressedTransaction {
  uint64_t slot_identifier = 0;
  std::vector<kelnor::TypedSignature> signatures;
  // Content: the encoding of an optional VersionedMessage.
  std::optional<CompressedPayload> message;
  bool is_vote = false;
  CompressedTransactionMeta transaction_meta;
  uint64_t index = 0;
  bool is_batched_transaction = false;
  std::optional<std::vector<CompressedBatchedStepMeta>> batched_steps_meta;
  bool operator==(const CompressedTransaction&) const = default;
};

// ---- filter records --------------------------------------------------------

struct MemcmpFilterData {
  struct Bytes {
    std::vector<uint8_t> bytes;
    bool operator==(const Bytes&) const = default;
  };
  std::variant<Bytes> value;
  const std::vector<uint8_t>& bytes() const { return std::get<Bytes>(value).bytes; }
  bool operator==(const MemcmpFilterData&) const = default;
};

struct MemcmpFilter {
  uint64_t offset = 0;
  MemcmpFilterData data;
  bool operator==(const MemcmpFilter&) const = default;
};

namespace account_filter_type {
struct Datasize {
  uint64_t size = 0;
  bool operator==(const Datasize&) const = default;
};
struct Memcmp {
  MemcmpFilter filter;
  bool operator==(const Memcmp&) const = default;
};
}  // namespace account_filter_type
using AccountFilterType = std::variant<account_filter_type::Datasize, account_filter_type::Memcmp>;

struct AccountFilter {
  std::optional<Pubkey> owner;
  std::optional<std::unordered_set<Pubkey>> accounts;
  std::optional<std::vector<AccountFilterType>> filters;

  // Whether this account filter matches `message`; false for non-accounts.
  bool allows(const Message& message) const;
  // For an account whose owner is this filter's owner: whether the data
  // conditions hold (the listed accounts then do not count). Nullopt for
  // any other message: the listed accounts decide.
  std::optional<bool> decided_by_owner(const Message& message) const;
  bool operator==(const AccountFilter&) const = default;
};

struct TransactionDetails {
  bool original_message = false;
  bool inner_instructions = false;
  bool return_data = false;
  bool batched_steps = false;
  bool operator==(const TransactionDetails&) const = default;
};

struct TransactionFilter {
  std::optional<kelnor::TypedSignature> signature;
  std::optional<Pubkey> filter_by_account;
  TransactionDetails output_type;
  bool merge_accounts = false;
  bool operator==(const TransactionFilter&) const = default;
};

namespace filter_kind {
struct Account {
  AccountFilter filter;
  bool operator==(const Account&) const = default;
};
struct AccountsAll {
  bool operator==(const AccountsAll&) const = default;
};
struct Slot {
  bool operator==(const Slot&) const = default;
};
struct BlockMeta {
  bool operator==(const BlockMeta&) const = default;
};
struct FilterTransaction {
  TransactionFilter filter;
  bool operator==(const FilterTransaction&) const = default;
};
struct DeletedAccounts {
  bool operator==(const DeletedAccounts&) const = default;
};
struct AccountsExcluding {
  AccountFilter filter;
  bool operator==(const AccountsExcluding&) const = default;
};
}  // namespace filter_kind

// A subscriber's selection of messages. Filters are pure: no state between messages.
struct Filter {
  using Variant = std::variant<filter_kind::Account, filter_kind::AccountsAll, filter_kind::Slot,
                               filter_kind::BlockMeta, filter_kind::FilterTransaction,
                               filter_kind::DeletedAccounts, filter_kind::AccountsExcluding>;
  Variant value;

  // Whether this filter selects `message`.
  bool allows(const Message& message) const;
  // The message to send once this filter selected it: the same shared message
  // when nothing is stripped, else a new transaction without the parts the
  // subscriber did not ask for.
  MessagePtr transform(MessagePtr message) const;
  bool operator==(const Filter&) const = default;
};

// ---- encoding descriptors --------------------------------------------------

constexpr auto codec_fields(const CompressedPayload*) {
  return std::tuple{&CompressedPayload::compression_type, &CompressedPayload::data,
                    &CompressedPayload::uncompressed_size};
}
constexpr auto codec_fields(const Account*) {
  using A = Account;
  return std::tuple{&A::slot_identifier, &A::pubkey, &A::owner, &A::lamports,        &A::executable,
                    &A::write_version,   &A::data,   &A::compression_type, &A::data_length};
}
constexpr auto codec_fields(const CompressedTransactionMeta*) {
  using M = CompressedTransactionMeta;
  return std::tuple{&M::error, &M::fee, &M::inner_instructions, &M::return_data, &M::compute_units_consumed};
}
constexpr auto codec_fields(const CompressedBatchedStepMeta*) {
  return std::tuple{&CompressedBatchedStepMeta::signatures, &CompressedBatchedStepMeta::meta};
}
constexpr auto codec_fields(const CompressedTransaction*) {
  using T = CompressedTransaction;
  return std::tuple{&T::slot_identifier, &T::signatures, &T::message, &T::is_vote,
                    &T::transaction_meta, &T::index,     &T::is_batched_transaction, &T::batched_steps_meta};
}
constexpr auto codec_fields(const MemcmpFilterData::Bytes*) { return std::tuple{&MemcmpFilterData::Bytes::bytes}; }
constexpr auto codec_fields(const MemcmpFilterData*) { return std::tuple{&MemcmpFilterData::value}; }
constexpr auto codec_fields(const MemcmpFilter*) { return std::tuple{&MemcmpFilter::offset, &MemcmpFilter::data}; }
namespace account_filter_type {
constexpr auto codec_fields(const Datasize*) { return std::tuple{&Datasize::size}; }
constexpr auto codec_fields(const Memcmp*) { return std::tuple{&Memcmp::filter}; }
}  // namespace account_filter_type
constexpr auto codec_fields(const AccountFilter*) {
  return std::tuple{&AccountFilter::owner, &AccountFilter::accounts, &AccountFilter::filters};
}
constexpr auto codec_fields(const TransactionDetails*) {
  using D = TransactionDetails;
  return std::tuple{&D::original_message, &D::inner_instructions, &D::return_data, &D::batched_steps};
}
constexpr auto codec_fields(const TransactionFilter*) {
  using F = TransactionFilter;
  return std::tuple{&F::signature, &F::filter_by_account, &F::output_type, &F::merge_accounts};
}
namespace filter_kind {
constexpr auto codec_fields(const Account*) { return std::tuple{&Account::filter}; }
constexpr auto codec_fields(const AccountsAll*) { return std::tuple{}; }
constexpr auto codec_fields(const Slot*) { return std::tuple{}; }
constexpr auto codec_fields(const BlockMeta*) { return std::tuple{}; }
constexpr auto codec_fields(const FilterTransaction*) { return std::tuple{&FilterTransaction::filter}; }
constexpr auto codec_fields(const DeletedAccounts*) { return std::tuple{}; }
constexpr auto codec_fields(const AccountsExcluding*) { return std::tuple{&AccountsExcluding::filter}; }
}  // namespace filter_kind
constexpr auto codec_fields(const Filter*) { return std::tuple{&Filter::value}; }

}  // namespace zov_geyser_common
