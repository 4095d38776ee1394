// The accounting of the end-to-end load benchmark: the keys that join the
// node's call times with the subscribers' decode times, the filters that
// must select every published event, the latency statistics and the
// node-thread call times.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_set>

#include "e2e_load_call_timer.hpp"
#include "e2e_load_keys.hpp"
#include "e2e_load_latency.hpp"
#include "e2e_load_subscriber.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::bench {
namespace {

// Enough events for every slot status, dead slots, blocks and batched transactions.
constexpr uint64_t kEvents = 20000;

// Walks a fixed-seed workload and derives each key twice, from the node's event and from the
// message a subscriber would decode. Unequal keys would leave a sample unmatched; a shared key
// would pair it with another event's call time.
TEST(E2eLoadKeys, NodeAndSubscriberNameEachPublishedEventAlikeAndNoTwoEventsShareAKey) {
  const zov::tools::SyntheticWorkload workload(7);
  std::unordered_set<uint64_t> keys;
  uint64_t published = 0, unpublished = 0, batched = 0;
  for (uint64_t n = 0; n < kEvents; ++n) {
    const auto event = workload.event(n);
    const auto message = zov::tools::published_message(event);
    const auto key = event_key(event);
    if (!message) {
      // Both sides must agree on what is published: an event without a message must have no key
      // either.
      EXPECT_FALSE(key.has_value()) << "event " << n << " publishes nothing yet has a key";
      ++unpublished;
      continue;
    }
    ++published;
    if (const auto* t = message->transaction(); t && t->is_batched_transaction) ++batched;
    // Fatal, unlike the checks after it, because the key is dereferenced below.
    ASSERT_TRUE(key.has_value()) << "event " << n;
    EXPECT_EQ(key, message_key(*message)) << "event " << n;
    EXPECT_TRUE(keys.insert(*key).second) << "event " << n << " repeats a key";
  }
  // These guard the test itself: a workload without unpublished events or batched transactions
  // would pass the loop without trying those cases.
  EXPECT_GT(unpublished, 0u);
  EXPECT_GT(batched, 0u);
  EXPECT_EQ(keys.size(), published);
}

TEST(E2eLoadKeys, SamplingPicksRoughlyOneInN) {
  const zov::tools::SyntheticWorkload workload(3);
  uint64_t keyed = 0, sampled = 0;
  for (uint64_t n = 0; n < kEvents; ++n)
    if (auto key = event_key(workload.event(n))) {
      ++keyed;
      sampled += is_sampled(*key, 8);
    }
  // The tolerance of a fortieth accepts shares from 10 % to 15 % around the ideal 12.5 %; with
  // 16000 keyed events that is 1600 to 2400 samples.
  EXPECT_NEAR(static_cast<double>(sampled), static_cast<double>(keyed) / 8, static_cast<double>(keyed) / 40);
}

// One accepting filter is enough for an event to count as selected. A gap here would make the
// benchmark's accounting report events as lost that were never subscribed to.
TEST(E2eLoadFilters, EveryPublishedEventIsSelected) {
  const zov::tools::SyntheticWorkload workload(11);
  const auto filters = every_event_filters();
  for (uint64_t n = 0; n < kEvents; ++n) {
    const auto message = zov::tools::published_message(workload.event(n));
    if (!message) continue;
    const bool selected =
        std::any_of(filters.begin(), filters.end(), [&](const auto& f) { return f.allows(*message); });
    ASSERT_TRUE(selected) << "event " << n << " would never reach a subscriber";
  }
}

// The nearest rank is the value at position ceil(p * n) of the sorted list, with no interpolation,
// so exact comparison of doubles works. For {9, 1} the median is position 1, which is 1, and p99
// is position 2, which is 9. An empty list gives zeros.
TEST(E2eLoadLatency, NearestRankPercentiles) {
  struct Case {
    const char* name;
    std::vector<double> values;
    Percentiles want;
  };
  std::vector<double> thousand;
  // Filled from 1000 down to 1, so a result taken without sorting would be wrong: p99 must be 990,
  // the value at position 990 in ascending order.
  for (int i = 1000; i >= 1; --i) thousand.push_back(i);
  const std::vector<Case> cases = {
      {"none", {}, {0, 0, 0, 0, 0}},
      {"one", {4.5}, {1, 4.5, 4.5, 4.5, 4.5}},
      {"two", {9, 1}, {2, 1, 9, 9, 9}},
      {"thousand unsorted", thousand, {1000, 500, 990, 999, 1000}},
  };
  for (auto c : cases) {
    const Percentiles got = percentiles(c.values);
    EXPECT_EQ(got.count, c.want.count) << c.name;
    EXPECT_EQ(got.p50, c.want.p50) << c.name;
    EXPECT_EQ(got.p99, c.want.p99) << c.name;
    EXPECT_EQ(got.p999, c.want.p999) << c.name;
    EXPECT_EQ(got.max, c.want.max) << c.name;
  }
}

TEST(E2eLoadLatency, JoinUsesTheFirstNodeStampAndCountsStrangers) {
  // Key 7 is stamped twice, at 5 ms and 9 ms, and counts once in the size. The later stamp would
  // make its latency 6.5 - 9 = -2.5 ms instead of 1.5 ms.
  const NodeSampleIndex index({{7, 5'000'000}, {3, 1'000'000}, {7, 9'000'000}, {5, 2'000'000}});
  EXPECT_EQ(index.size(), 3u);
  // Key 4 has no node stamp, so it is counted as unmatched and adds no latency. The others keep
  // the order received: 6.5 - 5, 4 - 1 and 2 - 2 ms.
  const auto joined = index.join({{7, 6'500'000}, {3, 4'000'000}, {4, 1}, {5, 2'000'000}});
  EXPECT_EQ(joined.unmatched, 1u);
  EXPECT_EQ(joined.latency_ms, (std::vector<double>{1.5, 3.0, 0.0}));
}

TEST(E2eLoadLatency, SampleFileRoundTripAndRefusal) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("e2e-load-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // A negative time and the largest key show that sign and full 64-bit width survive the file.
  const std::vector<TimedKey> samples = {{1, -2}, {UINT64_MAX, INT64_MAX}};
  ASSERT_TRUE(write_samples(dir / "s.bin", samples));
  auto back = read_samples(dir / "s.bin");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].key, UINT64_MAX);
  EXPECT_EQ((*back)[0].ns, -2);

  // Seven bytes cannot hold even one key and time of 8 bytes each. The temporary stream closes at
  // the end of this statement, so the bytes are in the file before it is read.
  std::ofstream(dir / "odd.bin") << "seven b";
  EXPECT_FALSE(read_samples(dir / "odd.bin"));
  EXPECT_FALSE(read_samples(dir / "missing.bin"));
  std::filesystem::remove_all(dir);
}

// The call-time histogram: ranks across its 10 ns buckets, the exact slow
// calls above them, and several recording threads.
TEST(E2eLoadCallTimes, PercentilesTakeTheNearestRankAcrossBucketsSlowCallsAndThreads) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> per_thread;  // ns recorded by each thread
    // A fast call is reported as the upper edge of its 10 ns bucket: 5 gives 10, and 1000 gives
    // 1010. That holds for the maximum too, hence 3010 for calls of 3000 ns.
    uint64_t p50, p99, max;
  };
  const std::vector<Case> cases = {
      {"one fast call", {{5}}, 10, 10, 10},
      // 98 calls of 1 µs and two slow ones: p99 is the first slow call, exactly.
      {"slow tail", {{std::vector<uint64_t>(98, 1000)}, {250'000, 4'000'000}}, 1010, 250'000, 4'000'000},
      // Threads' histograms add up: 60 at 2 µs on one, 40 at 3 µs on another.
      {"two threads", {std::vector<uint64_t>(60, 2000), std::vector<uint64_t>(40, 3000)}, 2010, 3010, 3010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallTimes times;
    std::vector<std::thread> threads;
    for (const auto& calls : c.per_thread)
      threads.emplace_back([&times, &calls] {
        for (uint64_t ns : calls) times.record(ns);
      });
    for (auto& t : threads) t.join();
    // Taken after the joins, so each recorded call is in the ranks: with 60 and 40 calls, rank 50
    // falls among the first thread's and rank 99 among the second's.
    const auto s = times.summary();
    EXPECT_EQ(s["p50_ns"], c.p50);
    EXPECT_EQ(s["p99_ns"], c.p99);
    EXPECT_EQ(s["max_ns"], c.max);
  }
}

}  // namespace
}  // namespace zov::bench
