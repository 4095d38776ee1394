#include "common/stream_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/message.hpp"

namespace zov_geyser_common {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::size_t kRing = StreamBuffer::kCapacity;

// `n` bytes counting up from `first`, so that any misplaced byte shows.
Bytes pattern(std::size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * 7 + i / 251);
  return b;
}

Bytes joined(const StreamBuffer& buffer) {
  auto [head, tail] = buffer.as_slices();
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(StreamBufferTest, StartsEmptyWithTheWholeRingFree) {
  StreamBuffer buffer;
  EXPECT_TRUE(buffer.is_empty());
  EXPECT_EQ(buffer.capacity(), 131072u);
  EXPECT_TRUE(buffer.as_buffer().empty());
  auto [head, tail] = buffer.as_slices();
  EXPECT_TRUE(head.empty());
  EXPECT_TRUE(tail.empty());
}

TEST(StreamBufferTest, AcceptsAChunkOnlyWhenStrictlySmallerThanTheFreeSpace) {
  {
    StreamBuffer buffer;
    EXPECT_FALSE(buffer.append_bytes(pattern(kRing)));
    EXPECT_TRUE(buffer.is_empty());
    EXPECT_TRUE(buffer.append_bytes(pattern(kRing - 1)));
    EXPECT_EQ(buffer.capacity(), 1u);
    EXPECT_EQ(buffer.as_buffer(), pattern(kRing - 1));
  }
  {
    StreamBuffer buffer;
    ASSERT_TRUE(buffer.append_bytes(pattern(kRing - 72)));
    ASSERT_EQ(buffer.capacity(), 72u);
    EXPECT_FALSE(buffer.append_bytes(pattern(72, 1)));
    EXPECT_EQ(buffer.capacity(), 72u);
    EXPECT_EQ(buffer.as_buffer(), pattern(kRing - 72));
    EXPECT_TRUE(buffer.append_bytes(pattern(71, 1)));
    EXPECT_EQ(buffer.capacity(), 1u);
    Bytes expected = pattern(kRing - 72);
    Bytes tail = pattern(71, 1);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(buffer.as_buffer(), expected);
  }
}

TEST(StreamBufferTest, ConsumeRemovesOnlyWhatIsBuffered) {
  StreamBuffer buffer;
  const Bytes ten = pattern(10);
  ASSERT_TRUE(buffer.append_bytes(ten));
  EXPECT_FALSE(buffer.consume(11));
  EXPECT_EQ(buffer.as_buffer(), ten);
  EXPECT_TRUE(buffer.consume(4));
  EXPECT_EQ(buffer.as_buffer(), Bytes(ten.begin() + 4, ten.end()));
  EXPECT_EQ(buffer.capacity(), kRing - 6);
  EXPECT_TRUE(buffer.consume(6));
  EXPECT_TRUE(buffer.is_empty());
  EXPECT_EQ(buffer.capacity(), kRing);
}

TEST(StreamBufferTest, BytesThatWrapAroundTheRingStayInOrder) {
  StreamBuffer buffer;
  const Bytes first = pattern(100'000);
  ASSERT_TRUE(buffer.append_bytes(first));
  ASSERT_TRUE(buffer.consume(99'990));
  const Bytes second = pattern(60'000, 3);  // runs past the end of the ring
  ASSERT_TRUE(buffer.append_bytes(second));

  Bytes expected(first.end() - 10, first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  auto [head, tail] = buffer.as_slices();
  EXPECT_EQ(head.size(), kRing - 99'990);
  EXPECT_EQ(tail.size(), expected.size() - head.size());
  EXPECT_EQ(buffer.as_buffer(), expected);

  // Consuming across the end of the ring: what remains starts with the byte
  // that followed the consumed ones.
  const std::size_t n = head.size() + 5;
  ASSERT_TRUE(buffer.consume(n));
  EXPECT_EQ(buffer.as_buffer(), Bytes(expected.begin() + n, expected.end()));
  EXPECT_EQ(buffer.capacity(), kRing - (expected.size() - n));
}

// Many rounds of appends and consumes, checked against a plain queue, walk the
// ring's positions through every kind of wrap.
TEST(StreamBufferTest, BehavesLikeAQueueOverManyWraps) {
  StreamBuffer buffer;
  std::deque<uint8_t> model;
  uint32_t state = 12345;
  auto next = [&](uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  for (int round = 0; round < 4000; ++round) {
    const Bytes chunk = pattern(next(1351), static_cast<uint8_t>(round));
    const bool fits = chunk.size() < kRing - model.size();
    ASSERT_EQ(buffer.append_bytes(chunk), fits) << round;
    if (fits) model.insert(model.end(), chunk.begin(), chunk.end());
    // Consume a little less than is appended on average, so the ring also fills up.
    const std::size_t n = next(1300);
    const bool enough = n <= model.size();
    ASSERT_EQ(buffer.consume(n), enough) << round;
    if (enough) model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(buffer.capacity(), kRing - model.size()) << round;
    ASSERT_EQ(buffer.is_empty(), model.empty()) << round;
    if (round % 50 == 0) {
      ASSERT_EQ(joined(buffer), Bytes(model.begin(), model.end())) << round;
      ASSERT_EQ(buffer.as_buffer(), Bytes(model.begin(), model.end())) << round;
    }
  }
}

// A reader loop: chunks in, then every frame the buffer holds out. Frames cut
// across chunks and across the end of the ring still come out whole and in
// order.
TEST(StreamBufferTest, ReaderLoopRecoversFramesSplitAcrossChunks) {
  std::vector<CompressedMessage> sent;
  Bytes stream;
  for (uint64_t i = 0; i < 400; ++i) {
    CompressedMessage m = i % 3 == 0 ? CompressedMessage{wire::SlotMsg{SlotMeta{i, i - 1, SlotStatus::Finalized}}}
                                     : CompressedMessage{wire::DictionaryUpdate{Bytes(i * 5, uint8_t(i))}};
    Bytes frame = *m.to_binary_stream();
    stream.insert(stream.end(), frame.begin(), frame.end());
    sent.push_back(std::move(m));
  }

  StreamBuffer buffer;
  std::vector<CompressedMessage> received;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t len = std::min<std::size_t>(1350 - at % 17, stream.size() - at);
    ASSERT_TRUE(buffer.append_bytes(std::span(stream).subspan(at, len)));
    at += len;
    while (!buffer.is_empty()) {
      auto result = CompressedMessage::from_binary_stream(buffer.as_buffer());
      ASSERT_FALSE(std::holds_alternative<FrameMalformed>(result));
      auto* decoded = std::get_if<FrameDecoded>(&result);
      if (!decoded) break;
      ASSERT_TRUE(buffer.consume(decoded->consumed));
      received.push_back(std::move(decoded->message));
    }
  }
  EXPECT_TRUE(buffer.is_empty());
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace zov_geyser_common
