#pragma once
// The staged form of a node event: the bytes a node thread writes instead of
// building the channel message, and from which the encoder builds it, so
// that building (and its allocations) happens on the encoder's threads.
//
// An event is staged as the record encoding of the message value it builds
// (`AccountData`, `SlotMeta`, `BlockMeta` or `Transaction`), tagged with its
// kind. The node's side writes these bytes straight from the node's records,
// without building the value; `build_staged` decodes them into the message
// the node's side would have built (its tests hold the two to the same
// bytes).
//
// Threading: pure functions; the overload with a pool is as thread-safe as
// its taker (see message_pool.hpp).

#include <cstdint>
#include <span>

#include "common/channel_message.hpp"
#include "common/message_pool.hpp"

namespace zov_geyser_common {

enum class StagedKind : uint32_t { Account = 1, Slot = 2, BlockMeta = 3, Transaction = 4 };

// The message the staged bytes hold; null when they are not a staged event
// of `kind` (which the node's side never writes).
MessagePtr build_staged(uint32_t kind, std::span<const uint8_t> bytes);
// The same, accounts and transactions built into messages of `pool`.
MessagePtr build_staged(uint32_t kind, std::span<const uint8_t> bytes, MessagePool::Taker& pool);

}  // namespace zov_geyser_common
