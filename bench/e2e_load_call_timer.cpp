/*
 * Times plugin calls and condenses the durations into percentiles. Each notification passes
 * through `timed`, which reads the clock around the wrapped call and hands the difference to
 * `record`. That adds it to a histogram belonging to the calling thread, registered under the lock
 * on the thread's first call and written without it afterwards. `summary` adds up the histograms
 * of all threads, and since the lock does not cover their contents, the calling threads must have
 * finished by then.
 */
#include "e2e_load_call_timer.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace zov::bench {
namespace {

// A call of 1234 ns lands in bucket 123; one of exactly 100,000 ns is already past the last bucket
// and goes to the slow list.
constexpr uint64_t kBucketNs = 10;
constexpr std::size_t kBuckets = 10'000;  // up to 100 µs

}  // namespace

// Plain integers suffice because only the owning thread writes them. The buckets alone take 80 kB,
// so the struct is allocated on the heap.
struct CallTimes::PerThread {
  std::array<uint64_t, kBuckets> buckets{};
  std::vector<uint64_t> slow;  // calls of 100 µs and more, exactly
  uint64_t count = 0;
  uint64_t sum_ns = 0;
};

// Defined here and not in the header, because destroying the `unique_ptr`s needs the complete
// `PerThread`.
CallTimes::CallTimes() = default;
CallTimes::~CallTimes() = default;

CallTimes::PerThread& CallTimes::mine() {
  // One histogram per thread and CallTimes; a node's sender threads live for one run.
  thread_local const CallTimes* owner = nullptr;
  thread_local PerThread* histogram = nullptr;
  // The cache remembers one owner. A thread that switches to another `CallTimes` registers a
  // further histogram there, and `summary` still counts them all.
  if (owner != this || histogram == nullptr) {
    auto fresh = std::make_unique<PerThread>();
    fresh->slow.reserve(1024);
    histogram = fresh.get();
    owner = this;
    // Only registration takes the lock. The cached pointer stays valid when `threads_` grows, as
    // the vector moves the `unique_ptr`s and not the histograms.
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(fresh));
  }
  return *histogram;
}

void CallTimes::record(uint64_t ns) {
  PerThread& h = mine();
  ++h.count;
  h.sum_ns += ns;
  if (const uint64_t b = ns / kBucketNs; b < kBuckets)
    ++h.buckets[b];
  else
    h.slow.push_back(ns);
}

nlohmann::json CallTimes::summary() const {
  std::lock_guard lock(mutex_);
  std::vector<uint64_t> buckets(kBuckets, 0);
  std::vector<uint64_t> slow;
  uint64_t count = 0, sum = 0;
  for (const auto& t : threads_) {
    for (std::size_t b = 0; b < kBuckets; ++b) buckets[b] += t->buckets[b];
    slow.insert(slow.end(), t->slow.begin(), t->slow.end());
    count += t->count;
    sum += t->sum_ns;
  }
  std::sort(slow.begin(), slow.end());
  // The value of nearest rank `rank` (1-based): the bucket's upper edge, or the exact slow call.
  auto at_rank = [&](uint64_t rank) -> uint64_t {
    uint64_t seen = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      seen += buckets[b];
      // Reports the upper edge, so a figure is rounded up by at most 10 ns: bucket 123 gives 1240.
      if (seen >= rank) return (b + 1) * kBucketNs;
    }
    // Ranks past the buckets index the sorted slow calls: with 98 calls in buckets, rank 100 gives
    // index 1, the second slow call.
    const uint64_t i = rank - seen - 1;
    return i < slow.size() ? slow[i] : (slow.empty() ? 0 : slow.back());
  };
  // Adding 0.999 before truncation rounds the rank up: 150 calls at 0.99 give 148.5, hence rank
  // 149. The minimum of 1 keeps the rank valid, and no calls at all yield 0.
  auto pct = [&](double p) {
    return count == 0 ? 0 : at_rank(std::max<uint64_t>(1, static_cast<uint64_t>(p * static_cast<double>(count) + 0.999)));
  };
  // Any slow call exceeds every bucketed one, so buckets matter only when the slow list is empty.
  uint64_t max = 0;
  if (!slow.empty()) {
    max = slow.back();
  } else {
    for (std::size_t b = kBuckets; b-- > 0;)
      if (buckets[b] > 0) {
        max = (b + 1) * kBucketNs;
        break;
      }
  }
  return {{"count", count},
          {"p50_ns", pct(0.50)},
          {"p99_ns", pct(0.99)},
          {"p99_9_ns", pct(0.999)},
          {"max_ns", max},
          {"mean_ns", count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count)},
          {"calls_over_100us", slow.size()}};
}

// Recording follows the second clock read, so its own cost stays out of the figure. The plugin's
// result is passed on unchanged.
template <class Call>
geyser::Result TimedPlugin::timed(Call&& call) {
  const auto before = std::chrono::steady_clock::now();
  auto result = call();
  const auto after = std::chrono::steady_clock::now();
  times_.record(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count()));
  return result;
}

geyser::Result TimedPlugin::update_account(const geyser::ReplicaAccountInfoVersions& account, uint64_t slot,
                                           bool is_startup) {
  return timed([&] { return inner_.update_account(account, slot, is_startup); });
}
geyser::Result TimedPlugin::notify_end_of_startup() {
  return timed([&] { return inner_.notify_end_of_startup(); });
}
geyser::Result TimedPlugin::update_slot_status(uint64_t slot, std::optional<uint64_t> parent,
                                               const geyser::SlotStatus& status) {
  return timed([&] { return inner_.update_slot_status(slot, parent, status); });
}
geyser::Result TimedPlugin::notify_transaction(const geyser::ReplicaTransactionInfoVersions& transaction,
                                               uint64_t slot) {
  return timed([&] { return inner_.notify_transaction(transaction, slot); });
}
geyser::Result TimedPlugin::notify_entry(const geyser::ReplicaEntryInfoVersions& entry) {
  return timed([&] { return inner_.notify_entry(entry); });
}
geyser::Result TimedPlugin::notify_block_metadata(const geyser::ReplicaBlockInfoVersions& blockinfo) {
  return timed([&] { return inner_.notify_block_metadata(blockinfo); });
}

}  // namespace zov::bench
