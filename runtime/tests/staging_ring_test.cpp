#include "runtime/staging_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace zov::runtime {
namespace {

struct Read {
  uint32_t tag;
  std::vector<uint8_t> bytes;
};

std::vector<Read> read_all(StagingRing& ring) {
  std::vector<Read> out;
  ring.read([&](uint32_t tag, std::span<const uint8_t> bytes) { out.push_back({tag, {bytes.begin(), bytes.end()}}); });
  return out;
}

bool write_filled(StagingRing& ring, uint32_t tag, std::size_t size, uint8_t value) {
  return ring.try_write(tag, size, [&](std::span<uint8_t> out) { std::memset(out.data(), value, out.size()); });
}

// Entries of every size come back as written, in order, lap after lap,
// whether the reader keeps up or lets a few pile up.
TEST(StagingRingTest, EntriesComeBackAsWrittenInOrderAcrossManyLaps) {
  StagingRing ring(4096);
  ASSERT_EQ(ring.capacity(), 4096u);
  struct Case {
    const char* name;
    std::size_t per_read;  // entries written between reads
  };
  const Case cases[] = {{"read after each entry", 1}, {"read after a few", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t next_tag = 0;
    uint32_t expected_tag = 0;
    for (int round = 0; round < 400; ++round) {
      std::vector<uint32_t> written;
      for (std::size_t i = 0; i < c.per_read; ++i) {
        const std::size_t size = (next_tag * 37u) % (ring.max_entry() / c.per_read + 1);
        ASSERT_TRUE(write_filled(ring, next_tag, size, static_cast<uint8_t>(next_tag)));
        ++next_tag;
      }
      for (const Read& r : read_all(ring)) {
        ASSERT_EQ(r.tag, expected_tag);
        ASSERT_EQ(r.bytes.size(), (expected_tag * 37u) % (ring.max_entry() / c.per_read + 1));
        for (uint8_t b : r.bytes) ASSERT_EQ(b, static_cast<uint8_t>(expected_tag));
        ++expected_tag;
      }
      ASSERT_EQ(expected_tag, next_tag);
    }
  }
}

// A full ring refuses entries instead of waiting, and takes them again once
// read; an entry larger than an eighth of the ring is refused at once.
TEST(StagingRingTest, AFullRingRefusesWithoutWaitingAndTakesEntriesOnceRead) {
  StagingRing ring(4096);
  EXPECT_FALSE(write_filled(ring, 1, ring.max_entry() + 1, 0));
  int taken = 0;
  while (write_filled(ring, 2, 100, 0)) ++taken;
  EXPECT_EQ(taken, 4096 / 128);  // 100 bytes and a 16-byte header, in 16-byte steps
  EXPECT_EQ(read_all(ring).size(), static_cast<std::size_t>(taken));
  EXPECT_TRUE(write_filled(ring, 3, ring.max_entry(), 0));
  EXPECT_TRUE(read_all(ring).size() == 1);
  EXPECT_TRUE(read_all(ring).empty());
}

// What an earlier lap left in the ring is never read as an entry, even bytes
// that spell out a header of the next lap at the very place the reader looks.
TEST(StagingRingTest, BytesOfAnEarlierLapAreNeverReadAsAnEntry) {
  StagingRing ring(4096);
  const std::size_t size = ring.max_entry();  // 496 bytes: 512 with the header
  // Lap 1: every 8-byte word of each payload holds the position it will
  // have one lap later, as a committed header would.
  uint64_t position = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ring.try_write(7, size, [&](std::span<uint8_t> out) {
      for (std::size_t w = 0; w + 8 <= out.size(); w += 8) {
        const uint64_t next_lap = position + 16 + w + ring.capacity();
        std::memcpy(out.data() + w, &next_lap, 8);
      }
    }));
    position += 512;
    ASSERT_EQ(read_all(ring).size(), 1u);
  }
  // Lap 2: an entry of 16 bytes lands at the start; the next header position
  // (32) lies where lap 1's payload words said "32 + capacity". Nothing was
  // written there, so nothing may be read.
  ASSERT_TRUE(write_filled(ring, 8, 0, 0));
  EXPECT_EQ(read_all(ring).size(), 1u);
  EXPECT_TRUE(read_all(ring).empty());
}

// Writers on several threads at once, a reader beside them: every entry
// arrives once, each writer's in its order, and an entry written after
// another's write returned is read after it.
TEST(StagingRingTest, ManyWritersOneReaderKeepTheOrderOfTheirCalls) {
  constexpr int kWriters = 4;
  constexpr uint32_t kPerWriter = 20000;
  StagingRing ring(1 << 16);
  struct Entry {
    uint32_t writer;
    uint32_t seq;
    uint64_t completed_before;  // writes that had returned when this one began
  };
  std::atomic<uint64_t> completed{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (uint32_t seq = 0; seq < kPerWriter;) {
        Entry e{static_cast<uint32_t>(w), seq, completed.load()};
        const std::size_t size = sizeof e + (seq % 5) * 24;
        if (!ring.try_write(1, size, [&](std::span<uint8_t> out) { std::memcpy(out.data(), &e, sizeof e); })) {
          std::this_thread::yield();
          continue;
        }
        completed.fetch_add(1);
        ++seq;
      }
      finished.fetch_add(1);
    });
  }
  std::vector<uint32_t> next(kWriters, 0);
  uint64_t read = 0;
  bool ordered = true;
  auto visit = [&](uint32_t, std::span<const uint8_t> bytes) {
    Entry e;
    std::memcpy(&e, bytes.data(), sizeof e);
    if (e.writer >= kWriters || e.seq != next[e.writer] || e.completed_before > read) ordered = false;
    if (e.writer < kWriters) next[e.writer] = e.seq + 1;
    ++read;
  };
  while (finished.load() < kWriters) ring.read(visit);
  ring.read(visit);
  for (auto& t : writers) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(read, uint64_t{kWriters} * kPerWriter);
  for (uint32_t n : next) EXPECT_EQ(n, kPerWriter);
}

}  // namespace
}  // namespace zov::runtime
