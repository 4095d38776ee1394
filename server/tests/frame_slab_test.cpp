// Frames written into a slab's blocks: each keeps its bytes, however many
// frames come after it and after the slab is gone, and the heap the frames
// count adds up to the blocks the slab took.
#include "server/frame_slab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/heap_bytes.hpp"

namespace zov_geyser_server {
namespace {

using zov::quic::SharedBytes;

constexpr std::size_t kBlock = FrameSlab::kBlockBytes;
constexpr std::size_t kCarved = FrameSlab::kLargestCarved;
// What a block costs on the heap beyond its payload. The frame that opens a block is charged for
// it.
const uint64_t kOverhead = zov_geyser_common::shared_array_bytes(kBlock) - kBlock;

TEST(FrameSlabTest, FramesKeepTheirBytesAndCountTheBlocksTheyFill) {
  struct Case {
    const char* what;
    std::size_t size;
    uint64_t heap;
  };
  // One slab makes these frames in order, so each expected count depends on the cases before it.
  std::vector<Case> cases{{"the first frame opens a block", kCarved, kOverhead + kCarved}};
  // With the first frame these make eight, which fill the block exactly only if kBlock is eight
  // times kCarved.
  for (int i = 0; i < 7; ++i) cases.push_back({"frames that fill the block to its end", kCarved, kCarved});
  cases.push_back({"a block filled exactly leaves nothing unused", 1, kOverhead + 1});
  cases.push_back({"a frame too large to carve has a block of its own", kCarved + 1,
                   zov_geyser_common::shared_array_bytes(kCarved + 1)});
  cases.push_back({"the open block goes on after a large frame", 8000, 8000});
  for (int i = 0; i < 7; ++i) cases.push_back({"more frames in the second block", kCarved, kCarved});
  // The second block already holds 1 byte, 8000 bytes and seven carved frames. One byte more than
  // the rest cannot fit, yet is still small enough to be carved.
  const std::size_t left = kBlock - 1 - 8000 - 7 * kCarved;
  // This frame pays for the abandoned end, the new block's overhead and its own bytes.
  cases.push_back({"a frame that does not fit counts the end it leaves", left + 1, kOverhead + left + left + 1});

  std::vector<SharedBytes> frames;
  {
    FrameSlab slab;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      // Each frame is filled with its own number, from 1 up, so a later frame written over it
      // would show.
      FrameSlab::Frame frame =
          slab.make(cases[i].size, [&](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), uint8_t(i + 1)); });
      ASSERT_EQ(frame.bytes.size(), cases[i].size);
      EXPECT_EQ(frame.heap_bytes, cases[i].heap);
      frames.push_back(std::move(frame.bytes));
    }
  }
  // Checked only here, after the slab's scope has closed.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto bytes = frames[i].span();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == uint8_t(i + 1); }))
        << "frame " << i << " was overwritten";
  }
}

}  // namespace
}  // namespace zov_geyser_server
