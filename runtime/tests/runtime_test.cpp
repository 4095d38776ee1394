/*
 * Runs coroutines on the runtime and checks where they execute, how escaped exceptions are
 * reported and what shutdown does to tasks that are suspended, running or spawned too late. The
 * end of a task is seen through an object its coroutine frame owns: a DropFlag or Signal fires
 * when the frame is destroyed. Promises set inside a task tell the test thread how far it has
 * come. Locals that a task holds by reference have to outlive it.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_rwlock.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/unbounded_queue.hpp"
#include "test_support.hpp"

namespace zov::runtime {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using Flag = std::shared_ptr<std::atomic<bool>>;

Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The unnamed DropFlag is still moved into the coroutine frame and lives as long as the frame
// does. The promise is set before the wait, so a waiter knows that the task has begun, not that it
// is already suspended.
asio::awaitable<void> sleep_an_hour(DropFlag, std::promise<void> started) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  started.set_value();
  co_await timer.async_wait(asio::use_awaitable);
  ADD_FAILURE() << "the timer cannot expire during the test";
}

TEST(RuntimeTest, ShutdownDestroysSuspendedTasks) {
  auto runtime = Runtime::create(2).value();
  auto [tx, rx] = make_broadcast<int>(4);
  auto [qtx, qrx] = make_unbounded<int>();
  AsyncRwLock<int> lock;
  // Keeps the write lock to the end of the test, so the reader spawned below has to wait for it.
  auto held = lock.try_write();

  std::vector<Flag> flags;
  std::vector<std::future<void>> started;
  // Stores a flag and a future at the same index and hands out their counterparts. The index
  // follows the order of the spawns, so a failure for task 2 means the queue receiver: 0 is the
  // timer, 1 the broadcast, 3 the lock.
  auto next = [&] {
    flags.push_back(make_flag());
    std::promise<void> p;
    started.push_back(p.get_future());
    return std::pair{DropFlag(flags.back()), std::move(p)};
  };
  {
    auto [flag, p] = next();
    runtime->spawn(sleep_an_hour(std::move(flag), std::move(p)));
  }
  {
    auto [flag, p] = next();
    // State goes in as parameters, which move into the frame, and not as captures: the lambda
    // object itself is gone at the end of this statement.
    runtime->spawn([](BroadcastReceiver<int> rx, DropFlag, std::promise<void> started) -> asio::awaitable<void> {
      started.set_value();
      co_await rx.recv();
    }(std::move(rx), std::move(flag), std::move(p)));
  }
  {
    auto [flag, p] = next();
    runtime->spawn([](QueueReceiver<int> rx, DropFlag, std::promise<void> started) -> asio::awaitable<void> {
      started.set_value();
      co_await rx.recv();
    }(std::move(qrx), std::move(flag), std::move(p)));
  }
  {
    auto [flag, p] = next();
    runtime->spawn([](AsyncRwLock<int>& lock, DropFlag, std::promise<void> started) -> asio::awaitable<void> {
      started.set_value();
      co_await lock.read();
    }(lock, std::move(flag), std::move(p)));
  }
  for (auto& f : started) f.wait();

  runtime->shutdown();
  for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_TRUE(flags[i]->load()) << "task " << i;
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(qtx.send(1), std::unexpected(1));
}

TEST(RuntimeTest, ShutdownIsIdempotentAndLaterSpawnsAreDropped) {
  auto runtime = Runtime::create(2).value();
  runtime->shutdown();
  runtime->shutdown();
  auto flag = make_flag();
  std::atomic<bool> ran{false};
  runtime->spawn([](DropFlag, std::atomic<bool>& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(DropFlag(flag), ran));
  // Checked with no wait: the dropped task's frame has to be gone as soon as the spawn statement
  // ends.
  EXPECT_TRUE(flag->load());
  runtime.reset();
  EXPECT_FALSE(ran.load());
}

TEST(RuntimeTest, ShutdownLetsARunningStepFinish) {
  auto runtime = Runtime::create(2).value();
  std::promise<void> started;
  auto started_future = started.get_future();
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  runtime->spawn(
      [](std::promise<void> started, std::atomic<bool>& release, std::atomic<bool>& finished) -> asio::awaitable<void> {
        started.set_value();
        while (!release.load()) std::this_thread::yield();  // a CPU-bound step
        finished = true;
        co_return;
      }(std::move(started), release, finished));
  started_future.wait();
  // Releases the step from another thread, because shutdown is expected to block this one. The
  // delay lets shutdown begin first; if it begins later, the check still holds but the two no
  // longer overlap.
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    release = true;
  });
  runtime->shutdown();
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(RuntimeTest, WorkersRunSideBySideUnderTheirName) {
  constexpr int kWorkers = 3;
  auto runtime = Runtime::create(kWorkers).value();
  EXPECT_EQ(runtime->worker_count(), static_cast<std::size_t>(kWorkers));
  EXPECT_FALSE(runtime->on_worker_thread());
  // Waiting here blocks the thread and not just the coroutine, so a worker cannot pick up a second
  // task meanwhile. With fewer than three threads the test would hang, not fail.
  std::latch all_running(kWorkers);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::vector<std::string> names;
  std::vector<bool> on_worker;
  std::latch done(kWorkers);
  // Coroutine lambdas live in named variables: their frames refer to them.
  auto report = [&]() -> asio::awaitable<void> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
      names.emplace_back(name);
      on_worker.push_back(runtime->on_worker_thread());
    }
    // Completes only if every task occupies its own worker at once.
    all_running.arrive_and_wait();
    done.count_down();
    co_return;
  };
  for (int i = 0; i < kWorkers; ++i) runtime->spawn(report());
  done.wait();
  runtime->shutdown();  // no worker touches the locals below any more
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWorkers));
  EXPECT_EQ(names, std::vector<std::string>(kWorkers, "zov-geyser-wk"));
  EXPECT_EQ(on_worker, std::vector<bool>(kWorkers, true));
}

TEST(RuntimeTest, ShardsEachRunOnAThreadOfTheirOwnInTurn) {
  constexpr std::size_t kShards = 3;
  auto runtime = Runtime::create(1, kShards).value();
  EXPECT_EQ(runtime->shard_count(), kShards);
  EXPECT_EQ(runtime->worker_count(), 1 + kShards);
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::string>> seen;
  std::latch done(2 * kShards);
  // Twice round the shards: each turn lands on the next one's own thread.
  for (std::size_t i = 0; i < 2 * kShards; ++i) {
    asio::post(runtime->next_shard(), [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mu);
        seen.emplace_back(std::this_thread::get_id(), name);
      }
      done.count_down();
    });
  }
  done.wait();
  runtime->shutdown();
  std::set<std::thread::id> threads;
  for (const auto& [id, name] : seen) {
    threads.insert(id);
    EXPECT_EQ(name, "zov-geyser-sh");
  }
  // Six handlers on exactly three threads: shards sharing a thread would give fewer ids, a shard
  // that changed threads could give more.
  EXPECT_EQ(threads.size(), kShards);
}

TEST(RuntimeTest, DefaultHasAtLeastTwoWorkers) {
  auto runtime = Runtime::create().value();
  EXPECT_GE(runtime->worker_count(), 2u);
}

TEST(RuntimeTest, EscapedExceptionGoesToHandlerAndTasksGoOn) {
  auto runtime = Runtime::create(2).value();
  std::promise<std::string> reported;
  auto reported_future = reported.get_future();
  runtime->set_error_handler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported.set_value(ex.what());
    }
  });
  runtime->spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("Server loop closed by error : boom");
    // Unreachable, but it makes the lambda a coroutine; without it the exception would be thrown
    // on the test thread, before spawn is called.
    co_return;
  }());
  EXPECT_EQ(reported_future.get(), "Server loop closed by error : boom");
  runtime->set_error_handler(nullptr);

  std::promise<void> later;
  auto later_future = later.get_future();
  runtime->spawn([](std::promise<void> p) -> asio::awaitable<void> {
    p.set_value();
    co_return;
  }(std::move(later)));
  later_future.wait();
  runtime->shutdown();
}

TEST(RuntimeTest, ShutdownFromAWorkerIsFinishedByTheOwner) {
  auto runtime = Runtime::create(2).value();
  auto sleeper = make_flag();
  std::promise<void> sleeping;
  auto sleeping_future = sleeping.get_future();
  runtime->spawn(sleep_an_hour(DropFlag(sleeper), std::move(sleeping)));
  sleeping_future.wait();

  std::promise<void> returned;
  auto returned_future = returned.get_future();
  runtime->spawn([](Runtime& rt, std::promise<void> returned) -> asio::awaitable<void> {
    rt.shutdown();  // must not wait for its own thread
    returned.set_value();
    co_return;
  }(*runtime, std::move(returned)));
  returned_future.wait();

  // Unlike the call made on a worker, this one can wait for both workers, so the sleeper's frame
  // has to be gone when it returns.
  runtime->shutdown();
  EXPECT_TRUE(sleeper->load());
}

TEST(RuntimeTest, RuntimeDestroyedByItsOwnTaskStillDestroysTheOthers) {
  // The extra shared_ptr lets a task take over the unique_ptr and reset it. The plain reference
  // below does not keep the runtime alive and must not be used after the second spawn.
  auto owned = std::make_shared<std::unique_ptr<Runtime>>(Runtime::create(2).value());
  Runtime& runtime = **owned;
  // The sleeper's frame dies with the context; its flag tells when.
  struct Signal {
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    // A moved-from Signal holds a null promise, so only the object in the frame fires. A second
    // set_value would throw out of a destructor and end the process.
    ~Signal() {
      if (promise) promise->set_value();
    }
    Signal() = default;
    Signal(Signal&& other) noexcept = default;
  };
  Signal signal;
  // Has to be taken before signal is moved, since the move leaves its promise null.
  auto destroyed = signal.promise->get_future();
  std::promise<void> sleeping;
  auto sleeping_future = sleeping.get_future();
  runtime.spawn([](Signal, std::promise<void> sleeping) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    sleeping.set_value();
    co_await timer.async_wait(asio::use_awaitable);
  }(std::move(signal), std::move(sleeping)));
  sleeping_future.wait();

  runtime.spawn([](std::shared_ptr<std::unique_ptr<Runtime>> owned) -> asio::awaitable<void> {
    owned->reset();
    co_return;
  }(std::move(owned)));
  // The frame is destroyed on another thread at an unknown moment; the time limit turns a leaked
  // frame into a failure, not a hang.
  EXPECT_EQ(destroyed.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace zov::runtime
