/*
 * Checks the rules of AsyncRwLock: readers share, a writer excludes, and requests are served in
 * queue order. Most tests run on a single-threaded io_context, where start() launches a coroutine
 * and settle() lets it go as far as it can, so each step can be checked through `log`. Two further
 * tests cover a request whose context is destroyed while it waits, and contention between real
 * worker threads.
 */
#include "runtime/async_rwlock.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <latch>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace zov::runtime {
namespace {

using testing::DropFlag;
using testing::settle;
using testing::start;

using Lock = AsyncRwLock<std::vector<std::string>>;

// Tasks that take the lock, log the event and keep their guard in `held`
// until the test releases it.
class AsyncRwLockTest : public ::testing::Test {
 protected:
  asio::awaitable<void> reader(std::string name) {
    // The logged size tells how many writers had finished when the lock was granted, as each
    // writer() adds one element.
    auto guard = co_await lock.read();
    log.push_back(name + " read " + std::to_string(guard->size()));
    read_guards.push_back(std::move(guard));
  }

  asio::awaitable<void> writer(std::string name) {
    auto guard = co_await lock.write();
    guard->push_back(name);
    log.push_back(name + " wrote");
    // Moving the guard out of the frame keeps the lock held after the coroutine has ended;
    // clearing the vector releases it.
    write_guards.push_back(std::move(guard));
  }

  asio::io_context io;
  Lock lock;
  std::vector<std::string> log;
  // Both guard vectors are declared after `lock`, so leftover guards are destroyed first and
  // release a lock that still exists.
  std::vector<Lock::ReadGuard> read_guards;
  std::vector<Lock::WriteGuard> write_guards;
};

TEST_F(AsyncRwLockTest, ReadersShareWriterExcludes) {
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  r1.reset();
  // One of the two readers is still in, so the writer must go on failing until the last one
  // leaves.
  EXPECT_FALSE(lock.try_write());
  r2.reset();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
}

TEST_F(AsyncRwLockTest, ReaderWaitsForWriterAndSeesItsWrite) {
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  (*held)->push_back("first");
  start(io, reader("r"));
  settle(io);
  EXPECT_TRUE(log.empty());
  held.reset();
  settle(io);
  EXPECT_EQ(log, std::vector<std::string>{"r read 1"});
}

TEST_F(AsyncRwLockTest, QueuedWriterIsNotOvertakenByLaterReaders) {
  auto held = lock.try_read();
  ASSERT_TRUE(held);
  start(io, writer("w"));
  // The writer has to be in the queue before the readers start, or they would simply share the
  // held read lock.
  settle(io);
  start(io, reader("r1"));
  start(io, reader("r2"));
  settle(io);
  EXPECT_TRUE(log.empty());
  // Only a read lock is held at this point, so it is the waiting writer alone that makes this
  // fail.
  EXPECT_FALSE(lock.try_read()) << "a new reader must queue behind the writer";

  held.reset();
  settle(io);
  EXPECT_EQ(log, std::vector<std::string>{"w wrote"});

  write_guards.clear();
  settle(io);
  // Both queued readers are let in together.
  EXPECT_EQ(log, (std::vector<std::string>{"w wrote", "r1 read 1", "r2 read 1"}));
  EXPECT_EQ(read_guards.size(), 2u);
  EXPECT_FALSE(lock.try_write());
}

TEST_F(AsyncRwLockTest, CancelledWriterLetsReadersBehindItThrough) {
  auto held = lock.try_read();
  ASSERT_TRUE(held);
  asio::cancellation_signal cancel;
  std::exception_ptr writer_end;
  bool writer_done = false;
  // Spawned directly because the completion handler must carry the cancellation slot; it also
  // records the exception the writer ends with.
  asio::co_spawn(io, writer("w"), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   writer_end = e;
                   writer_done = true;
                 }));
  settle(io);
  start(io, reader("r"));
  settle(io);
  EXPECT_TRUE(log.empty());

  // The writer leaves the queue while `held` is still a reader, so nothing but the cancellation
  // can let "r" in.
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(writer_done);
  EXPECT_TRUE(writer_end) << "a cancelled request ends with operation_aborted";
  // With the writer withdrawn, the reader behind it shares the held read lock.
  EXPECT_EQ(log, std::vector<std::string>{"r read 0"});
  held.reset();
  // Both read locks, the test's own and the one taken by "r", must go before a writer fits.
  read_guards.clear();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLockTeardownTest, PendingRequestIsDestroyedWithItsContext) {
  // The lock outlives the io_context below, so a request left in its queue would refer to a
  // destroyed coroutine.
  Lock lock;
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto held = lock.try_write();
  {
    asio::io_context io;
    start(io, [](Lock& lock, DropFlag) -> asio::awaitable<void> {
      auto guard = co_await lock.read();
      ADD_FAILURE() << "the lock is never released";
    }(lock, DropFlag(dropped)));
    settle(io);
    EXPECT_FALSE(dropped->load());
  }
  EXPECT_TRUE(dropped->load());
  // Releasing the write lock would wake the next request in the queue; the destroyed one must not
  // be resumed.
  held.reset();
  EXPECT_TRUE(lock.try_write()) << "the destroyed request must have left the queue";
}

TEST(AsyncRwLockStressTest, WritersAreExclusiveAcrossWorkers) {
  // A writer raises both fields under one guard, so seeing them differ means a reader got in
  // halfway.
  struct Pair {
    long a = 0;
    long b = 0;
  };
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  AsyncRwLock<Pair> lock;
  std::atomic<int> torn_reads{0};
  std::latch finished(2 * kTasks);
  {
    auto write_rounds = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await lock.write();
        ++guard->a;
        // Give other workers a chance to interleave while the lock is held.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ++guard->b;
      }
      finished.count_down();
    };
    auto read_rounds = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await lock.read();
        if (guard->a != guard->b) torn_reads.fetch_add(1);
        // Moving through the executor while holding the guard leaves time for a writer to break in
        // before the second check.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (guard->a != guard->b) torn_reads.fetch_add(1);
      }
      finished.count_down();
    };
    // Declared after the two lambdas, so the workers are joined before the closures that the
    // coroutine frames refer to go away.
    auto runtime = Runtime::create(4).value();
    for (int t = 0; t < kTasks; ++t) {
      runtime->spawn(write_rounds());
      runtime->spawn(read_rounds());
    }
    // Each task counts down after its last guard is released, so the lock is free once all 16 have
    // reported.
    finished.wait();
  }
  EXPECT_EQ(torn_reads.load(), 0);
  auto guard = lock.try_read();
  ASSERT_TRUE(guard);
  // 8 writers of 200 rounds each give 1600; a smaller number would mean that increments were lost.
  EXPECT_EQ((*guard)->a, kTasks * kRounds);
  EXPECT_EQ((*guard)->b, kTasks * kRounds);
}

}  // namespace
}  // namespace zov::runtime
