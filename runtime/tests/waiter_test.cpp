#include "runtime/waiter.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace zov::runtime {
namespace {

using testing::DropFlag;
using testing::settle;
using testing::start;

// What an owner holds of the waits it will complete.
struct Owner {
  std::mutex mu;
  std::vector<Waiter<int>> kept;
  std::atomic<int> cancels{0};
  std::atomic<bool> touched_off_strand{false};
};

TEST(WaiterTest, FirstCompletionWinsAndResumesOnTheCoroutinesExecutor) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Owner owner;
  std::thread::id resumed_on;
  // Coroutine lambdas take what they use as parameters: captures would die
  // with the temporary closure.
  auto outcome = start(strand, [](Owner& owner, std::thread::id& resumed_on) -> asio::awaitable<int> {
    auto keep = [&](Waiter<int> w) {
      std::lock_guard lock(owner.mu);
      owner.kept.push_back(std::move(w));
    };
    auto cancel = complete_with(-1);
    const int value = co_await suspend<int>(keep, cancel);
    resumed_on = std::this_thread::get_id();
    co_return value;
  }(owner, resumed_on));
  settle(io);
  ASSERT_EQ(owner.kept.size(), 1u);
  EXPECT_TRUE(owner.kept[0].active());

  // Completers race from several threads; exactly one wins.
  std::atomic<int> winners{0};
  std::vector<std::thread> completers;
  for (int i = 1; i <= 4; ++i) {
    completers.emplace_back([&, i] {
      if (owner.kept[0].complete(i)) ++winners;
    });
  }
  for (auto& t : completers) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(owner.kept[0].active());
  EXPECT_FALSE(outcome->done) << "the resumption is posted, never run by the completer";

  io.run();
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->value);
  EXPECT_GE(*outcome->value, 1);
  EXPECT_LE(*outcome->value, 4);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// Cancellation asks the owner, on the owner's strand; the owner's value ends
// the wait and a completion that comes later is refused.
TEST(WaiterTest, CancellationGoesThroughTheOwnerOnItsStrand) {
  asio::io_context io;
  auto coroutine_strand = asio::make_strand(io);
  auto owner_strand = asio::make_strand(io);
  Owner owner;
  asio::cancellation_signal signal;
  std::optional<int> result;
  asio::co_spawn(
      coroutine_strand,
      [](Owner& owner, asio::strand<asio::io_context::executor_type>& owner_strand) -> asio::awaitable<int> {
        auto keep = [&](Waiter<int> w) {
          if (!owner_strand.running_in_this_thread()) owner.touched_off_strand = true;
          EXPECT_FALSE(w.cancel_requested());
          owner.kept.push_back(std::move(w));
        };
        auto cancel = [&](const Waiter<int>& w) {
          if (!owner_strand.running_in_this_thread()) owner.touched_off_strand = true;
          ++owner.cancels;
          ASSERT_EQ(owner.kept.size(), 1u);
          EXPECT_TRUE(owner.kept[0] == w);
          EXPECT_TRUE(w.cancel_requested());
          w.complete(-1);
        };
        co_return co_await suspend<int>(owner_strand, keep, cancel);
      }(owner, owner_strand),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int value) {
        EXPECT_FALSE(e);
        result = value;
      }));
  settle(io);
  ASSERT_EQ(owner.kept.size(), 1u);

  // The slot belongs to the coroutine's strand: emit it there.
  asio::post(coroutine_strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(owner.cancels.load(), 1);
  EXPECT_FALSE(owner.touched_off_strand.load());
  EXPECT_FALSE(owner.kept[0].complete(7));
}

// `start` may go on using the coroutine's frame after it published the
// waiter: a completion made meanwhile, from another thread, resumes the
// coroutine only once `start` has returned, even on an executor that runs on
// several threads.
TEST(WaiterTest, CompletionDuringStartResumesOnlyOnceStartHasReturned) {
  asio::io_context io;
  auto outcome = start(io, []() -> asio::awaitable<bool> {
    bool written_after_publishing = false;
    auto publish_then_write = [&](Waiter<int> w) {
      std::thread completer([w] { w.complete(1); });
      completer.join();
      // Time for the io_context's other thread to resume the coroutine, were
      // the resumption not held back.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      written_after_publishing = true;
    };
    auto cancel = complete_with(-1);
    const int value = co_await suspend<int>(publish_then_write, cancel);
    co_return value == 1 && written_after_publishing;
  }());
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->value);
  EXPECT_TRUE(*outcome->value) << "the coroutine resumed while start was still writing to its frame";
}

TEST(WaiterTest, ParkedWaitIsAbandonedWhenItsContextShutsDown) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  Owner owner;
  {
    asio::io_context io;
    auto outcome = start(io, [](Owner& owner, DropFlag) -> asio::awaitable<int> {
      auto keep = [&](Waiter<int> w) { owner.kept.push_back(std::move(w)); };
      auto cancel = complete_with(-1);
      co_return co_await suspend<int>(keep, cancel);
    }(owner, DropFlag(dropped)));
    settle(io);
    EXPECT_FALSE(outcome->done);
    EXPECT_FALSE(dropped->load());
  }
  EXPECT_TRUE(dropped->load()) << "the coroutine frame went with its context";
  ASSERT_EQ(owner.kept.size(), 1u);
  EXPECT_FALSE(owner.kept[0].active());
  EXPECT_FALSE(owner.kept[0].complete(1)) << "a late completion touches nothing of the dead context";
}

TEST(WaiterTest, ParkedWaitKeepsItsContextRunning) {
  asio::io_context io;
  Owner owner;
  auto outcome = start(io, [](Owner& owner) -> asio::awaitable<int> {
    auto keep = [&](Waiter<int> w) {
      std::lock_guard lock(owner.mu);
      owner.kept.push_back(std::move(w));
    };
    auto cancel = complete_with(-1);
    co_return co_await suspend<int>(keep, cancel);
  }(owner));
  std::thread completer([&] {
    for (;;) {
      {
        std::lock_guard lock(owner.mu);
        if (!owner.kept.empty()) break;
      }
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    owner.kept[0].complete(5);
  });
  io.run();  // returns only once the wait has been completed and resumed
  completer.join();
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value, 5);
}

}  // namespace
}  // namespace zov::runtime
