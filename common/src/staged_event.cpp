/*
 * Rebuilds a message from the kind number and bytes of a staged event. One overload makes a fresh
 * message; the other decodes accounts and transactions through the caller's pool taker and leaves
 * the rest to the first. Without the pool, an unknown kind, a failed decode or leftover bytes give
 * nullptr.
 */
#include "common/staged_event.hpp"

#include "sdk/codec.hpp"

namespace zov_geyser_common {
namespace {

template <class T>
MessagePtr build(std::span<const uint8_t> bytes) {
  std::size_t consumed = 0;
  auto value = kelnor::codec::decode<T>(bytes, &consumed);
  // The node's side writes exactly one value; bytes left over mean a layout
  // that is not the one decoded here.
  if (!value || consumed != bytes.size()) return nullptr;
  return make_message(std::move(*value));
}

}  // namespace

MessagePtr build_staged(uint32_t kind, std::span<const uint8_t> bytes) {
  switch (static_cast<StagedKind>(kind)) {
    case StagedKind::Account: return build<AccountData>(bytes);
    case StagedKind::Slot: return build<SlotMeta>(bytes);
    case StagedKind::BlockMeta: return build<BlockMeta>(bytes);
    case StagedKind::Transaction: return build<Transaction>(bytes);
  }
  return nullptr;
}

MessagePtr build_staged(uint32_t kind, std::span<const uint8_t> bytes, MessagePool::Taker& pool) {
  switch (static_cast<StagedKind>(kind)) {
    case StagedKind::Account: return pool.decode<AccountData>(bytes);
    case StagedKind::Transaction: return pool.decode<Transaction>(bytes);
    case StagedKind::Slot:
    case StagedKind::BlockMeta: break;
  }
  // Slots, block metas and unknown numbers end here; the plain overload answers an unknown number
  // with nullptr.
  return build_staged(kind, bytes);
}

}  // namespace zov_geyser_common
