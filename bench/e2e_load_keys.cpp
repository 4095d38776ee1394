/*
 * Turns a node event or a decoded message into the 64-bit key on which the two are joined. The
 * node side enters through event_key and the subscriber side through message_key, and both end in
 * the same per-kind functions, so equal fields give equal keys. What those functions mix, and in
 * what order, may therefore change only for both sides at once. Nothing here keeps state between
 * calls.
 */
#include "e2e_load_keys.hpp"

#include <span>
#include <variant>

#include "tools/rng.hpp"

namespace zov::bench {
namespace {

using zov_geyser_common::Message;
using zov::tools::mix_seed;

// Each kind seeds its hash with its own number, so the status of slot 7 and the block meta of slot
// 7 start from different values.
enum KeyKind : uint64_t { kAccount = 1, kSlot = 2, kBlock = 3, kTransaction = 4 };

uint64_t hash_bytes(uint64_t h, std::span<const uint8_t> bytes) {
  uint64_t word = 0;
  std::size_t filled = 0;
  for (uint8_t b : bytes) {
    word |= uint64_t{b} << (8 * filled);
    if (++filled == 8) {
      h = mix_seed(h, word);
      word = 0;
      filled = 0;
    }
  }
  // The last mix also takes the number of leftover bytes, placed in the top byte, which at most 7
  // leftover bytes cannot reach. So {1} ends with 1 ^ (1 << 56) and {1, 0} with 1 ^ (2 << 56),
  // although both pack to the word 1.
  return mix_seed(h, word ^ (uint64_t{filled} << 56));
}

uint64_t account_key(const kelnor::Pubkey& pubkey, uint64_t write_version) {
  return mix_seed(hash_bytes(kAccount, pubkey.bytes), write_version);
}
uint64_t slot_key(uint64_t slot, zov_geyser_common::SlotStatus status) {
  return mix_seed(mix_seed(kSlot, slot), static_cast<uint64_t>(status));
}
uint64_t block_key(uint64_t slot) { return mix_seed(kBlock, slot); }
uint64_t signature_key(const kelnor::TypedSignature& signature) {
  return hash_bytes(kTransaction, signature.typed_signature());
}

// The first signature the plugin publishes for the transaction: a batched
// one carries only its batch signers' signatures.
const kelnor::TypedSignature* first_published_signature(const zov::tools::NodeTransaction& t) {
  const auto& all = t.transaction.signatures;
  std::size_t published = all.size();
  if (const auto* batched = t.transaction.message.batched()) {
    published = batched->batch_signer_indexes.size();
    if (all.size() < published) return nullptr;
  }
  return published == 0 ? nullptr : &all.front();
}

}  // namespace

// Accounts, blocks and transactions are keyed from the event's own fields, without building the
// published message.
std::optional<uint64_t> event_key(const zov::tools::NodeEvent& event) {
  if (const auto* a = std::get_if<zov::tools::NodeAccountUpdate>(&event)) return account_key(a->pubkey, a->write_version);
  if (const auto* b = std::get_if<zov::tools::NodeBlock>(&event)) return block_key(b->slot);
  if (const auto* t = std::get_if<zov::tools::NodeTransaction>(&event)) {
    const auto* signature = first_published_signature(*t);
    if (!signature) return std::nullopt;
    return signature_key(*signature);
  }
  // A slot update: the published message is small, and its status mapping is the plugin's own.
  auto message = zov::tools::published_message(event);
  if (!message) return std::nullopt;
  return message_key(*message);
}

std::optional<uint64_t> message_key(const Message& message) {
  if (const auto* a = message.account()) return account_key(a->pubkey, a->write_version);
  if (const auto* s = message.slot()) return slot_key(s->slot, s->slot_status);
  if (const auto* b = message.block_meta()) return block_key(b->slot);
  if (const auto* t = message.transaction()) {
    if (t->signatures.empty()) return std::nullopt;
    return signature_key(t->signatures.front());
  }
  return std::nullopt;
}

}  // namespace zov::bench
