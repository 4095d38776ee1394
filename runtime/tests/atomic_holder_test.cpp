/*
 * Checks that AtomicHolder hands out whole, current snapshots and frees values that have been
 * replaced. The tests store Tracked objects, whose instance count exposes leaks and whose paired
 * fields expose damaged values. Two tests use one thread to pin down lifetimes; two others race
 * loads against stores and stores against each other, then join the threads before checking
 * totals.
 */
#include "runtime/atomic_holder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace zov::runtime {
namespace {

// A value that counts its instances and carries a self-check.
struct Tracked {
  static inline std::atomic<int> alive{0};
  // `check` is the complement of `seq`, so a value whose fields do not belong together fails
  // intact().
  explicit Tracked(std::uint64_t s) : seq(s), check(~s) { alive.fetch_add(1); }
  ~Tracked() {
    // Zero is not the complement of any sequence number used in these tests.
    check = 0;
    alive.fetch_sub(1);
  }
  bool intact() const { return check == ~seq; }
  std::uint64_t seq;
  std::uint64_t check;
};

class AtomicHolderTest : public ::testing::Test {
 protected:
  // The counter is static and shared by all the tests, so each one starts it from zero.
  void SetUp() override { Tracked::alive = 0; }
};

TEST_F(AtomicHolderTest, LoadSeesLatestStore) {
  AtomicHolder<Tracked> holder;
  EXPECT_EQ(holder.load(), nullptr);
  holder.store(std::make_shared<const Tracked>(1));
  EXPECT_EQ(holder.load()->seq, 1u);
  holder.store(std::make_shared<const Tracked>(2));
  holder.store(std::make_shared<const Tracked>(3));
  EXPECT_EQ(holder.load()->seq, 3u);
  EXPECT_EQ(Tracked::alive.load(), 1) << "replaced values must not be kept";
}

TEST_F(AtomicHolderTest, SnapshotOutlivesReplacement) {
  AtomicHolder<Tracked> holder(std::make_shared<const Tracked>(1));
  auto snapshot = holder.load();
  holder.store(std::make_shared<const Tracked>(2));
  holder.store(std::make_shared<const Tracked>(3));
  ASSERT_TRUE(snapshot->intact());
  EXPECT_EQ(snapshot->seq, 1u);
  // Value 1 lives on through the snapshot and value 3 in the holder, while value 2 had no other
  // owner and is gone.
  EXPECT_EQ(Tracked::alive.load(), 2);
  snapshot.reset();
  EXPECT_EQ(Tracked::alive.load(), 1);
}

TEST_F(AtomicHolderTest, ConcurrentLoadsSeeWholeValuesInStoreOrder) {
  constexpr int kReaders = 4;
  constexpr std::uint64_t kStores = 20000;
  AtomicHolder<Tracked> holder(std::make_shared<const Tracked>(0));
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto snapshot = holder.load();
        if (!snapshot || !snapshot->intact()) broken.fetch_add(1);
        // Loading the same value twice is fine; only a step back to an older one counts.
        if (snapshot && snapshot->seq < last) backwards.fetch_add(1);
        if (snapshot) last = snapshot->seq;
      }
    });
  }
  // With a single writer, sequence numbers rise in store order, which is what lets readers detect
  // a step back.
  for (std::uint64_t i = 1; i <= kStores; ++i) holder.store(std::make_shared<const Tracked>(i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(holder.load()->seq, kStores);
  EXPECT_EQ(Tracked::alive.load(), 1);
}

TEST_F(AtomicHolderTest, ConcurrentStoresLeaveOneOfTheirValues) {
  constexpr int kWriters = 3;
  constexpr std::uint64_t kPerWriter = 5000;
  AtomicHolder<Tracked> holder;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&holder, w] {
      for (std::uint64_t i = 0; i < kPerWriter; ++i) {
        // Each writer has its own range: writer 1 stores 5000 to 9999.
        holder.store(std::make_shared<const Tracked>(w * kPerWriter + i));
        // The snapshot may already be another writer's value, so only its soundness is checked.
        auto snapshot = holder.load();
        ASSERT_TRUE(snapshot && snapshot->intact());
      }
    });
  }
  for (auto& t : writers) t.join();
  auto last = holder.load();
  ASSERT_TRUE(last);
  // A writer's last store follows all its others, so the survivor is 4999, 9999 or 14999, each
  // leaving 4999 modulo 5000.
  EXPECT_EQ(last->seq % kPerWriter, kPerWriter - 1) << "the final value is some writer's last";
  last.reset();
  EXPECT_EQ(Tracked::alive.load(), 1);
}

}  // namespace
}  // namespace zov::runtime
