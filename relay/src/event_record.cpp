/*
 * Turns an event into what the relay publishes, a subject, a deduplication id and a body, and
 * turns a body back into an event. The publisher calls encode_event_body and address_of for each
 * message; the source calls decode_event_body on what it fetches. Bodies use the wire form made
 * for compressed messages, but with each payload marked uncompressed, and decoding refuses a body
 * that breaks this. Failures come back as error text, which the helpers pass up unchanged.
 */
#include "relay/event_record.hpp"

#include <array>

#include <fmt/format.h>

#include "client/decoder.hpp"
#include "common/message.hpp"
#include "common/types.hpp"
#include "sdk/codec.hpp"

namespace zov::relay {
namespace {

namespace common = zov_geyser_common;

// Indexed by the numeric value of SlotStatus, so the order must follow the enum. The words end up
// in both the subject and the message id of slot events, so changing one changes what subscribers
// must match.
constexpr std::array<std::string_view, 6> kSlotStatusTokens = {
    "processed", "confirmed", "finalized", "first_shred_received", "last_shred_received", "dead",
};

std::string signature_text(const kelnor::TypedSignature& s) {
  auto bytes = s.typed_signature();
  return kelnor::base58_encode(bytes.data(), bytes.size());
}

// Serialises `value` and labels the bytes as uncompressed, so the recorded size equals the stored
// length: 300 encoded bytes give a size of 300.
template <class T>
std::expected<common::CompressedPayload, std::string> plain_payload(const T& value) {
  auto bytes = kelnor::codec::encode_to_vec(value);
  if (!bytes) return std::unexpected(bytes.error().message);
  // Read before the bytes are moved out below; braced initialisers run left to right, so asking
  // for the size there would come after the move.
  const auto size = static_cast<uint32_t>(bytes->size());
  return common::CompressedPayload{common::compression_kind::None{}, std::move(*bytes), size};
}

std::expected<common::CompressedTransactionMeta, std::string> plain_meta(const common::TransactionMeta& meta) {
  auto inner = plain_payload(meta.inner_instructions);
  if (!inner) return std::unexpected(inner.error());
  return common::CompressedTransactionMeta{meta.error, meta.fee, std::move(*inner), meta.return_data,
                                           meta.compute_units_consumed};
}

// The message, the meta and each batched step's meta are encoded in turn, and the first failure
// abandons the whole transaction.
std::expected<common::CompressedMessage, std::string> plain_transaction(const common::Transaction& t) {
  auto message = plain_payload(t.message);
  if (!message) return std::unexpected(message.error());
  auto meta = plain_meta(t.transaction_meta);
  if (!meta) return std::unexpected(meta.error());
  std::optional<std::vector<common::CompressedBatchedStepMeta>> steps;
  if (t.batched_steps_meta) {
    // Makes the list present even if the loop adds nothing, so an empty list of steps stays
    // distinct from an absent one.
    steps.emplace();
    for (const auto& step : *t.batched_steps_meta) {
      auto step_meta = plain_meta(step.meta);
      if (!step_meta) return std::unexpected(step_meta.error());
      steps->push_back({step.signatures, std::move(*step_meta)});
    }
  }
  return common::CompressedMessage{common::wire::TransactionMsg{common::CompressedTransaction{
      .slot_identifier = t.slot_identifier,
      .signatures = t.signatures,
      .message = std::move(*message),
      .is_vote = t.is_vote,
      .transaction_meta = std::move(*meta),
      .index = t.index,
      .is_batched_transaction = t.is_batched_transaction,
      .batched_steps_meta = std::move(steps),
  }}};
}

// Can't fail, unlike the transaction path: the account bytes are copied as they are, with no
// separate encoding step.
common::CompressedMessage plain_account(const common::AccountData& a) {
  return common::CompressedMessage{common::wire::AccountMsg{common::Account{
      .slot_identifier = a.slot,
      .pubkey = a.pubkey,
      .owner = a.account.owner,
      .lamports = a.account.lamports,
      .executable = a.account.executable,
      .write_version = a.write_version,
      .data = a.account.data,
      .compression_type = common::compression_kind::None{},
      .data_length = a.account.data.size(),
  }}};
}

bool is_plain(const common::CompressionType& type) {
  return std::holds_alternative<common::compression_kind::None>(type);
}
// An absent payload counts as plain, since there is nothing to decompress.
bool is_plain(const std::optional<common::CompressedPayload>& payload) {
  return !payload || is_plain(payload->compression_type);
}
bool is_plain(const common::CompressedTransactionMeta& meta) { return is_plain(meta.inner_instructions); }

// Whether every payload of the wire message is stored uncompressed.
bool all_payloads_plain(const common::CompressedMessage& m) {
  if (const auto* a = std::get_if<common::wire::AccountMsg>(&m.value)) return is_plain(a->account.compression_type);
  if (const auto* t = std::get_if<common::wire::TransactionMsg>(&m.value)) {
    const auto& tx = t->transaction;
    if (!is_plain(tx.message) || !is_plain(tx.transaction_meta)) return false;
    if (tx.batched_steps_meta)
      for (const auto& step : *tx.batched_steps_meta)
        if (!is_plain(step.meta)) return false;
  }
  return true;
}

}  // namespace

std::string_view slot_status_subject_token(common::SlotStatus status) {
  return kSlotStatusTokens[static_cast<std::size_t>(status)];
}

// The owner comes before the key in an account subject, so a subscriber can select by either with
// a wildcard. The write version in the id keeps two updates of one account in the same slot from
// being taken as duplicates.
EventAddress address_of(const common::Message& message, std::string_view prefix) {
  if (const auto* a = message.account()) {
    std::string key = a->pubkey.to_base58();
    return {fmt::format("{}.account.{}.{}", prefix, a->account.owner.to_base58(), key),
            fmt::format("account:{}:{}:{}", key, a->slot, a->write_version), a->slot, "account"};
  }
  if (const auto* s = message.slot()) {
    auto status = slot_status_subject_token(s->slot_status);
    return {fmt::format("{}.slot.{}", prefix, status), fmt::format("slot:{}:{}", s->slot, status), s->slot, "slot"};
  }
  if (const auto* b = message.block_meta())
    return {fmt::format("{}.block", prefix), fmt::format("block:{}", b->slot), b->slot, "block_meta"};
  // Reached when the message is no account, slot or block meta; it must then hold a transaction,
  // as the pointer is dereferenced unchecked.
  const auto& t = *message.transaction();
  // The first signature identifies a transaction; without one, slot and index do, so slot 250 and
  // index 3 give "tx:250:3".
  std::string id = t.signatures.empty() ? fmt::format("tx:{}:{}", t.slot_identifier, t.index)
                                        : "tx:" + signature_text(t.signatures.front());
  return {fmt::format("{}.tx.{}", prefix, t.is_vote ? "vote" : "user"), std::move(id), t.slot_identifier,
          "transaction"};
}

std::expected<std::vector<uint8_t>, std::string> encode_event_body(const common::Message& message) {
  std::expected<common::CompressedMessage, std::string> wire;
  if (const auto* a = message.account())
    wire = plain_account(*a);
  else if (const auto* t = message.transaction())
    wire = plain_transaction(*t);
  else if (const auto* s = message.slot())
    wire = common::CompressedMessage{common::wire::SlotMsg{*s}};
  else
    wire = common::CompressedMessage{common::wire::BlockMetaMsg{*message.block_meta()}};
  if (!wire) return std::unexpected(wire.error());
  auto body = kelnor::codec::encode_to_vec(*wire);
  if (!body) return std::unexpected(body.error().message);
  return std::move(*body);
}

// The checks run from cheap structure to content, and the source reports a failure here as a
// skipped message.
std::expected<common::Message, std::string> decode_event_body(std::span<const uint8_t> body) {
  std::size_t consumed = 0;
  auto wire = kelnor::codec::decode<common::CompressedMessage>(body, &consumed);
  if (!wire) return std::unexpected(fmt::format("undecodable body: {}", wire.error().message));
  // The body must be exactly one event: if 112 of 120 bytes are consumed, it is refused with 8
  // left over.
  if (consumed != body.size())
    return std::unexpected(fmt::format("{} bytes after the event in the body", body.size() - consumed));
  if (wire->value.index() > 3) return std::unexpected(std::string("the body holds no event"));
  // Must come before decode_event, so that a compressed payload is refused here and doesn't reach
  // the decoder.
  if (!all_payloads_plain(*wire)) return std::unexpected(std::string("a payload of the body is compressed"));
  // Built once, on the first call that gets this far, and shared read-only by later ones.
  static const client::DictionaryStore kNoDictionaries(0);
  auto decoded = client::decode_event(std::move(*wire), kNoDictionaries);
  if (!decoded) return std::unexpected(decoded.error().message);
  return std::move(decoded->message);
}

}  // namespace zov::relay
