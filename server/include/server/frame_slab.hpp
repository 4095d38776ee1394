#pragma once
// Frames written one after another into blocks of one thread's, instead of
// one allocation each.
//
// The encoder makes a frame for every event, and the log frees it on its
// reclaiming thread once every reader has passed the event. With a block of
// its own per frame, those frees would take the lock of the encoder's
// allocator arena once per event, while the encoder allocates there. A slab
// writes its frames into a block of kBlockBytes, which they keep alive
// (`SharedBytes::owned_by`) and which is freed with the last of them: one
// free per block. A frame larger than kLargestCarved gets a block of its own.
//
// Heap: each frame comes with what it counts of the heap: its bytes, and,
// for the frame that opens a block, the block's overhead and the end of the
// slab's previous block that it did not fit into; so the counts of a slab's
// frames add up to the heap of its blocks.
//
// Threading: a slab is used by one thread at a time; its frames may be read,
// copied and let go on any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/heap_bytes.hpp"
#include "quic/stream.hpp"

namespace zov_geyser_server {

// The heap a frame of `size` bytes in a block of its own holds
// (`SharedBytes::make`), as the allocator counts it.
inline uint64_t frame_heap_bytes(std::size_t size) { return zov_geyser_common::shared_array_bytes(size); }

class FrameSlab {
 public:
  static constexpr std::size_t kBlockBytes = 64 << 10;
  static constexpr std::size_t kLargestCarved = 8 << 10;

  struct Frame {
    zov::quic::SharedBytes bytes;
    uint64_t heap_bytes = 0;
  };

  // `size` bytes, written by `fill(std::span<uint8_t>)`.
  template <class Fill>
  Frame make(std::size_t size, Fill&& fill) {
    if (size > kLargestCarved) {
      auto bytes = zov::quic::SharedBytes::make(size, fill);
      return Frame{std::move(bytes), frame_heap_bytes(size)};
    }
    const uint64_t opened = size > kBlockBytes - used_ ? open_block() : 0;
    std::span<uint8_t> out(block_.get() + used_, size);
    fill(out);
    used_ += size;
    return Frame{zov::quic::SharedBytes::owned_by(block_, out), opened + size};
  }

 private:
  // Starts a new block; returns its overhead and the unused end of the last.
  uint64_t open_block();

  std::shared_ptr<uint8_t[]> block_;
  std::size_t used_ = kBlockBytes;  // no block yet: nothing fits
};

}  // namespace zov_geyser_server
