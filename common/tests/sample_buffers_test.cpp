// Sample buffers: a buffer taken has room for its sample and not much more,
// and one given back is taken again, on its own thread or, once a thread
// holds more than its share, on another.
#include "common/sample_buffers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace zov_geyser_common {
namespace {

namespace sb = sample_buffers;

TEST(SampleBuffersTest, ABufferTakenHasRoomForItsSampleAndAQuarterMoreAtMost) {
  struct Case {
    std::size_t size;
    std::size_t least_room;
    std::size_t most_room;
  };
  constexpr std::size_t kLargest = sb::kLargestRoom;
  const Case cases[] = {
      {0, 64, 64},         {1, 64, 64},       {64, 64, 64},          {65, 80, 80},
      {1000, 1000, 1024},  {1025, 1280, 1280}, {40000, 40000, 40960}, {kLargest, kLargest, kLargest},
      {kLargest + 1, kLargest + 1, kLargest + 1},  // above the steps: exactly its size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> buffer = sb::take(c.size);
    EXPECT_TRUE(buffer.empty());
    EXPECT_GE(buffer.capacity(), c.least_room);
    EXPECT_LE(buffer.capacity(), c.most_room);
  }
}

TEST(SampleBuffersTest, BuffersGivenBackAreTakenAgainForSamplesTheirRoomHolds) {
  // On the same thread: the buffer itself comes back, emptied.
  std::vector<uint8_t> buffer = sb::take(3000);
  buffer.assign(3000, 7);
  const uint8_t* bytes = buffer.data();
  sb::give_back(std::move(buffer));
  std::vector<uint8_t> again = sb::take(2900);  // the same step of room
  EXPECT_EQ(again.data(), bytes);
  EXPECT_TRUE(again.empty());

  // From a thread that only gives back (the trainer's) to one that only
  // takes (an encoder's).
  constexpr std::size_t kGiven = 4 * sb::kMaxLocalBuffers;
  std::set<const uint8_t*> given;
  std::thread giver([&] {
    std::vector<std::vector<uint8_t>> held;
    for (std::size_t n = 0; n < kGiven; ++n) {
      held.push_back(sb::take(20000));
      given.insert(held.back().data());
    }
    for (auto& b : held) sb::give_back(std::move(b));
  });
  giver.join();
  std::vector<std::vector<uint8_t>> taken;
  std::size_t reused = 0;
  for (std::size_t n = 0; n < kGiven; ++n) {
    taken.push_back(sb::take(19000));
    reused += given.count(taken.back().data());
  }
  // All but those the giver kept to itself, freed when it ended.
  EXPECT_GE(reused, kGiven - sb::kMaxLocalBuffers - 1);
}

}  // namespace
}  // namespace zov_geyser_common
