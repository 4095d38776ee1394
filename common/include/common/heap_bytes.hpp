#pragma once
// What a channel message costs in memory: the bytes the allocator hands out
// for it and for everything it owns, each allocation rounded as glibc's
// malloc rounds it (16-byte steps with an 8-byte header, 32 bytes at least).
// The event log counts what it retains in these bytes, so that its byte
// budget bounds the memory the retained events really hold.
//
// Vectors count their capacity, strings theirs when it is not inline.

#include <cstddef>
#include <cstdint>

#include "common/channel_message.hpp"

namespace zov_geyser_common {

// The bytes one allocation of `request` bytes takes from the heap; 0 for 0.
constexpr uint64_t allocated_bytes(std::size_t request) {
  if (request == 0) return 0;
  const uint64_t chunk = (static_cast<uint64_t>(request) + 8 + 15) & ~uint64_t{15};
  return chunk < 32 ? 32 : chunk;
}

// The one allocation `std::make_shared<T>` makes: T and, before it, the
// shared pointer's two counts and its control block's vtable pointer.
template <class T>
constexpr uint64_t shared_block_bytes() {
  constexpr std::size_t kSharedBlockHeader = 16;
  return allocated_bytes(kSharedBlockHeader + sizeof(T));
}

// The one allocation `std::make_shared_for_overwrite<uint8_t[]>(n)` makes:
// the n bytes behind the shared pointer's counts, its control block's vtable
// pointer and the padding libstdc++ leaves for the array's alignment.
constexpr uint64_t shared_array_bytes(std::size_t n) {
  constexpr std::size_t kSharedArrayHeader = 47;
  return allocated_bytes(kSharedArrayHeader + n);
}

// The heap a message made by `make_message` holds, its own block included.
uint64_t heap_bytes(const Message& message);

}  // namespace zov_geyser_common
