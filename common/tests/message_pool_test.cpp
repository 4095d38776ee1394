#include "common/message_pool.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/heap_bytes.hpp"
#include "random_events.hpp"
#include "sdk/codec.hpp"

namespace zov_geyser_common {
namespace {

using Bytes = std::vector<uint8_t>;

// The record encoding of an account's or a transaction's value; empty for
// the kinds the pool does not hold.
Bytes record_of(const Message& message) {
  if (const auto* a = message.account()) return kelnor::codec::encode_to_vec(*a).value();
  if (const auto* t = message.transaction()) return kelnor::codec::encode_to_vec(*t).value();
  return {};
}

MessagePtr decode(MessagePool::Taker& taker, const Message& like, const Bytes& bytes) {
  return like.account() ? taker.decode<AccountData>(bytes) : taker.decode<Transaction>(bytes);
}

AccountData account_with(std::size_t data_bytes) {
  AccountData a;
  a.account.data.assign(data_bytes, 5);
  return a;
}

// A message built into one that held another event must equal that event
// exactly: every part the earlier one had and this one lacks (fewer
// elements, an absent option, the other kind of message) is gone.
TEST(MessagePoolTest, AMessageBuiltAgainHoldsExactlyTheNewEvent) {
  struct Case {
    const char* what;
    uint64_t seed;
    std::size_t held;  // messages alive at once: how soon one is built again
  };
  const Case cases[] = {
      {"each one built again at once", 1, 1},
      {"a few alive at once", 2, 3},
      {"many alive at once", 3, 40},
  };
  const random_events::Pools pools = random_events::make_pools();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessagePool pool(1024, 1u << 20);
    MessagePool::Taker taker(pool);
    random_events::Gen g(c.seed);
    std::deque<MessagePtr> alive;
    std::set<const Message*> distinct;
    std::size_t built = 0;
    for (uint64_t n = 1; n <= 3000; ++n) {
      const MessagePtr event = random_events::random_event(g, pools, n);
      const Bytes bytes = record_of(*event);
      if (bytes.empty()) continue;
      MessagePtr message = decode(taker, *event, bytes);
      ASSERT_NE(message, nullptr) << "event " << n;
      ASSERT_EQ(*message, *event) << "event " << n;
      distinct.insert(message.get());
      ++built;
      alive.push_back(std::move(message));
      if (alive.size() > c.held) alive.pop_front();
    }
    // Built again, not made anew: a message is only new while the kind's
    // messages that came back are all alive.
    EXPECT_LE(distinct.size(), 2 * (c.held + 1)) << built << " built";
  }
}

// A small event built into a message that held a large one does not keep
// the large one's room: the log counts (and the heap holds) what a message
// holds, so that room would cost as much as the large event did.
// Accounts come in a few sizes; each is built into a message whose data has
// room for it and not much more, so that a large account's room is neither
// held by a small one nor grown again for every large one.
TEST(MessagePoolTest, AnAccountIsBuiltIntoOneWithRoomForItsDataAndNotMuchMore) {
  struct Case {
    const char* what;
    std::size_t first;   // data bytes of the account released first
    std::size_t second;  // and of the one built after it
    bool reused;         // into the first one's message
    bool same_room;      // and into its data's heap
  };
  const Case cases[] = {
      {"the same size", 165, 165, true, true},
      {"a little larger", 100, 110, true, true},
      {"a little smaller", 110, 100, true, true},
      {"no data after some", 40, 0, true, true},
      {"small after large", 10000, 100, false, false},
      {"large after small", 100, 10000, false, false},
      {"in the largest step", 8000, 8150, true, true},
      {"beyond the largest step, near", 21000, 20000, true, true},
      {"beyond the largest step, far smaller", 60000, 20000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessagePool pool(16, 1u << 20);
    MessagePool::Taker taker(pool);
    MessagePtr held = taker.decode<AccountData>(kelnor::codec::encode_to_vec(account_with(c.first)).value());
    const Message* first = held.get();
    const uint8_t* first_data = held->account()->account.data.data();
    held.reset();
    MessagePtr second = taker.decode<AccountData>(kelnor::codec::encode_to_vec(account_with(c.second)).value());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second.get() == first, c.reused);
    EXPECT_EQ(second->account()->account.data.data() == first_data, c.same_room);
    EXPECT_EQ(*second->account(), account_with(c.second));
    const std::size_t room = second->account()->account.data.capacity();
    EXPECT_GE(room, c.second);
    EXPECT_LE(room, c.second + c.second / 4 + 64);
  }
}

TEST(MessagePoolTest, BytesThatAreNotOneValueBuildNothingAndSpoilNothing) {
  MessagePool pool(16, 1u << 20);
  MessagePool::Taker taker(pool);
  const Bytes good = kelnor::codec::encode_to_vec(account_with(40)).value();
  for (const Bytes& bad : {Bytes(good.begin(), good.end() - 1), [&] {
         Bytes longer = good;
         longer.push_back(0);
         return longer;
       }()}) {
    EXPECT_EQ(taker.decode<AccountData>(bad), nullptr);
    // The message the failed attempt wrote into is built again whole.
    MessagePtr next = taker.decode<AccountData>(good);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(*next->account(), account_with(40));
  }
}

TEST(MessagePoolTest, KeepsAtMostItsLimitsWaiting) {
  struct Case {
    const char* what;
    std::size_t max_idle;
    std::size_t data_bytes;
    std::size_t released;
    std::size_t kept;
  };
  const uint64_t small_heap = heap_bytes(Message{account_with(100)});
  const Case cases[] = {
      {"fewer than the idle limit", 8, 100, 5, 5},
      {"more than the idle limit", 3, 100, 5, 3},
      {"each holding more heap than a message may keep", 8, 4000, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessagePool pool(c.max_idle, small_heap + 64);
    MessagePool::Taker taker(pool);
    const Bytes bytes = kelnor::codec::encode_to_vec(account_with(c.data_bytes)).value();
    std::vector<MessagePtr> taken;
    for (std::size_t i = 0; i < c.released; ++i) taken.push_back(taker.decode<AccountData>(bytes));
    EXPECT_EQ(pool.idle(), 0u);
    taken.clear();
    EXPECT_EQ(pool.idle(), c.kept);
    // Taken again, the kept ones first.
    for (std::size_t i = 0; i < c.released; ++i) taken.push_back(taker.decode<AccountData>(bytes));
    EXPECT_EQ(pool.idle(), 0u);
    for (const auto& m : taken) EXPECT_EQ(*m->account(), account_with(c.data_bytes));
  }
}

// Messages go back from other threads while one thread builds, and may
// outlive the pool and its taker (the sanitizers check what is freed).
TEST(MessagePoolTest, MessagesComeBackFromOtherThreadsAndMayOutliveThePool) {
  const random_events::Pools pools = random_events::make_pools();
  std::vector<MessagePtr> outliving;
  {
    MessagePool pool(64, 1u << 20);
    MessagePool::Taker taker(pool);
    std::mutex mu;
    std::deque<std::pair<MessagePtr, MessagePtr>> handed;  // built, and the event it must equal
    bool done = false;
    std::vector<std::thread> droppers;
    std::atomic<std::size_t> mismatches{0};
    for (int t = 0; t < 3; ++t)
      droppers.emplace_back([&] {
        for (;;) {
          std::pair<MessagePtr, MessagePtr> item;
          {
            std::lock_guard lock(mu);
            if (handed.empty()) {
              if (done) return;
              continue;
            }
            item = std::move(handed.front());
            handed.pop_front();
          }
          if (!(*item.first == *item.second)) mismatches.fetch_add(1);
        }
      });
    random_events::Gen g(9);
    for (uint64_t n = 1; n <= 4000; ++n) {
      const MessagePtr event = random_events::random_event(g, pools, n);
      const Bytes bytes = record_of(*event);
      if (bytes.empty()) continue;
      MessagePtr message = decode(taker, *event, bytes);
      ASSERT_NE(message, nullptr);
      if (n % 100 == 0) {
        outliving.push_back(message);
        continue;
      }
      std::lock_guard lock(mu);
      handed.emplace_back(std::move(message), event);
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    for (auto& t : droppers) t.join();
    EXPECT_EQ(mismatches.load(), 0u);
  }
  EXPECT_FALSE(outliving.empty());
  for (const auto& m : outliving) EXPECT_TRUE(m->account() || m->transaction());
  outliving.clear();
}

}  // namespace
}  // namespace zov_geyser_common
