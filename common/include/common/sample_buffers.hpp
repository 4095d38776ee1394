#pragma once
// Buffers for training samples, used again instead of freed.
//
// The encoder's threads copy every categorised payload into a sample, and
// the trainer's sample loop lets the oldest sample of a window go for each
// new one. Freed there, each sample would take the lock of the allocator
// arena of the encoder thread that made it, while that thread allocates.
// The trainer hands the buffers back here instead (`give_back`), and the
// encoder takes one with room for its next sample (`take`). Buffers wait by
// their room, in steps of a quarter of a power of two from 64 bytes to
// 64 KiB, so that a buffer taken has room for its sample and not much more.
//
// Each thread keeps a few buffers of each step to itself and exchanges them
// with the shared lists in batches, so a lock is taken once per batch.
// Bounds: at most kMaxSharedBytes of buffers wait in the shared lists, and
// kMaxLocalBuffers of a step with a thread; buffers beyond that, and any
// larger than the largest step, are freed.
//
// Threading: both functions may be called on any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zov_geyser_common::sample_buffers {

inline constexpr std::size_t kLargestRoom = 64 << 10;
inline constexpr std::size_t kMaxSharedBytes = 32 << 20;
inline constexpr std::size_t kMaxLocalBuffers = 32;

// An empty buffer with room for at least `size` bytes: a quarter more at
// most (64 bytes at least), up to kLargestRoom; exactly `size` above it.
std::vector<uint8_t> take(std::size_t size);

// Keeps `buffer` for a later `take` (of a size its room holds), or frees it.
void give_back(std::vector<uint8_t>&& buffer);

}  // namespace zov_geyser_common::sample_buffers
