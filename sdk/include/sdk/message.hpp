/*
 * Holds transaction messages as plain value structs and tells the codec how to lay them out. For
 * each record, a `codec_fields` overload returns member pointers, and the codec walks that tuple
 * in order for both encoding and decoding, so tuple order is the wire order. Nested records and
 * short vectors recurse through the same mechanism. `VersionedMessage` sits on top with its own
 * `Codec` specialisation, because its two forms share no common leading field.
 */
#pragma once
// Transaction messages of the chain: the legacy message and the batched message,
// and `VersionedMessage`, which is either. A legacy message is encoded as its
// fields with nothing before them; a batched message as the byte 0x81 followed
// by its fields.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "sdk/codec.hpp"
#include "sdk/pubkey.hpp"

namespace kelnor {

struct MessageHeader {
  uint8_t num_required_signatures = 0;
  uint8_t num_readonly_signed_accounts = 0;
  uint8_t num_readonly_unsigned_accounts = 0;
  bool operator==(const MessageHeader&) const = default;
};

struct MessageHeaderLarge {
  uint16_t num_signed_accounts = 0;
  uint16_t num_readonly_signed_accounts = 0;
  uint16_t num_readonly_unsigned_accounts = 0;
  bool operator==(const MessageHeaderLarge&) const = default;
};

struct CompiledInstruction {
  uint8_t program_id_index = 0;
  std::vector<uint8_t> accounts;  // short vector
  std::vector<uint8_t> data;      // short vector
  bool operator==(const CompiledInstruction&) const = default;
};

namespace legacy {
struct Message {
  MessageHeader header;
  std::vector<Pubkey> account_keys;  // short vector
  Hash recent_blockhash;
  std::vector<CompiledInstruction> instructions;  // short vector
  bool operator==(const Message&) const = default;
};
}  // namespace legacy

// The numeric values go on the wire as a u32, so renumbering them changes the encoding.
enum class BatchStepSource : uint32_t { LegacyMessage = 0, Action = 1 };

struct CompiledBatchStep {
  BatchStepSource source = BatchStepSource::LegacyMessage;
  MessageHeader header;
  uint32_t compute_unit_limit = 0;
  Hash recent_blockhash;
  std::vector<uint16_t> account_indexes;         // short vector
  std::vector<uint8_t> inner_signer_indexes;     // short vector
  std::vector<CompiledInstruction> instructions;  // short vector
  Hash original_hash;
  bool operator==(const CompiledBatchStep&) const = default;
};

struct BatchedTransactionMessages {
  MessageHeaderLarge header;
  Hash recent_blockhash;
  uint64_t compute_unit_price = 0;
  std::vector<uint16_t> batch_signer_indexes;  // short vector
  std::vector<Pubkey> account_keys;            // short vector
  std::vector<CompiledBatchStep> steps;        // short vector
  uint64_t ordering_id = 0;
  bool operator==(const BatchedTransactionMessages&) const = default;
};

inline constexpr uint8_t kBatchedMessagePrefix = 0x81;

// The first byte of an encoded message: bit 0x80 set announces a versioned form.
struct MessagePrefix {
  enum class Kind : uint8_t { Legacy, Versioned };
  Kind kind;
  uint8_t byte;
  // A legacy message begins with `num_required_signatures`, so that count is the byte tested here:
  // 2 gives `Legacy`, while 0x81 & 0x80 is non-zero and gives `Versioned`. The byte is kept so
  // that callers can tell versioned forms apart.
  static MessagePrefix classify(uint8_t b) { return {(b & 0x80) ? Kind::Versioned : Kind::Legacy, b}; }
};

struct VersionedMessage {
  // A default-constructed value holds an empty legacy message, the first alternative. `is_batched`
  // relies on this order.
  std::variant<legacy::Message, BatchedTransactionMessages> value;

  bool is_batched() const { return value.index() == 1; }
  const legacy::Message* legacy() const { return std::get_if<legacy::Message>(&value); }
  const BatchedTransactionMessages* batched() const { return std::get_if<BatchedTransactionMessages>(&value); }
  // The message's account keys, in order.
  std::span<const Pubkey> static_account_keys() const;
  bool operator==(const VersionedMessage&) const = default;
};

// Decoding rejects any index not below this count, so it must grow with the enum, whose values
// must stay contiguous from 0.
constexpr std::size_t codec_variant_count(const BatchStepSource*) { return 2; }

// The pointer only selects the overload; the codec passes null, so it must not be dereferenced.
constexpr auto codec_fields(const MessageHeader*) {
  return std::tuple{&MessageHeader::num_required_signatures, &MessageHeader::num_readonly_signed_accounts,
                    &MessageHeader::num_readonly_unsigned_accounts};
}
constexpr auto codec_fields(const MessageHeaderLarge*) {
  return std::tuple{&MessageHeaderLarge::num_signed_accounts, &MessageHeaderLarge::num_readonly_signed_accounts,
                    &MessageHeaderLarge::num_readonly_unsigned_accounts};
}
// `short_vec` selects the ShortU16 count; a bare member pointer would still compile but write a
// u64 count. With 3 accounts and 200 data bytes the size is 1 + (1 + 3) + (2 + 200) = 207, as
// counts from 128 need a second byte.
constexpr auto codec_fields(const CompiledInstruction*) {
  using codec::short_vec;
  return std::tuple{&CompiledInstruction::program_id_index, short_vec(&CompiledInstruction::accounts),
                    short_vec(&CompiledInstruction::data)};
}
constexpr auto codec_fields(const CompiledBatchStep*) {
  using codec::short_vec;
  using S = CompiledBatchStep;
  return std::tuple{&S::source,
                    &S::header,
                    &S::compute_unit_limit,
                    &S::recent_blockhash,
                    short_vec(&S::account_indexes),
                    short_vec(&S::inner_signer_indexes),
                    short_vec(&S::instructions),
                    &S::original_hash};
}
// A short vector over 65535 elements, here or inside a step, fails the whole encoding.
constexpr auto codec_fields(const BatchedTransactionMessages*) {
  using codec::short_vec;
  using B = BatchedTransactionMessages;
  return std::tuple{&B::header,
                    &B::recent_blockhash,
                    &B::compute_unit_price,
                    short_vec(&B::batch_signer_indexes),
                    short_vec(&B::account_keys),
                    short_vec(&B::steps),
                    &B::ordering_id};
}
namespace legacy {
// Must stay in `legacy`, the namespace argument-dependent lookup searches for this `Message`.
constexpr auto codec_fields(const Message*) {
  using codec::short_vec;
  return std::tuple{&Message::header, short_vec(&Message::account_keys), &Message::recent_blockhash,
                    short_vec(&Message::instructions)};
}
}  // namespace legacy

}  // namespace kelnor

namespace kelnor::codec {
// The generic variant rule would put a u32 index before the payload, which neither form has.
template <>
struct Codec<VersionedMessage> {
  template <class S>
  static void encode(S& s, const VersionedMessage& m) {
    if (auto* b = m.batched()) {
      s.put_byte(kBatchedMessagePrefix);
      encode_value(s, *b);
    } else {
      encode_value(s, *m.legacy());
    }
  }
  // Returning false requires an error set on the reader, because `decode_into` dereferences it.
  static bool decode(Reader& r, VersionedMessage& out);
};
}  // namespace kelnor::codec
