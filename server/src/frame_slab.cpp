/*
 * Swaps in a fresh, uninitialised block; returns the old one's unused tail plus heap overhead.
 */
#include "server/frame_slab.hpp"

namespace zov_geyser_server {

uint64_t FrameSlab::open_block() {
  const uint64_t unused = block_ ? kBlockBytes - used_ : 0;
  block_ = std::make_shared_for_overwrite<uint8_t[]>(kBlockBytes);
  used_ = 0;
  return unused + frame_heap_bytes(kBlockBytes) - kBlockBytes;
}

}  // namespace zov_geyser_server
