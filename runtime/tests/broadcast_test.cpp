/*
 * Checks the broadcast channel: every receiver reads the same ordered stream from a bounded ring,
 * and one that falls too far behind is told how many values it lost. Single-threaded tests drive
 * an io_context by hand with start() and settle(), so a receiver is known to be waiting before a
 * send or close. Others put receivers on Runtime workers and publish from plain threads,
 * collecting results through promises. The rest cover closing, lost receivers, timeouts and a
 * context destroyed during a receive.
 */
#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "test_support.hpp"

namespace zov::runtime {
namespace {

using testing::DropFlag;
using testing::settle;
using testing::start;

// Reads every ready value; stops at the first error, which it returns too.
template <class T>
std::pair<std::vector<T>, TryRecvError> drain(BroadcastReceiver<T>& rx) {
  std::vector<T> values;
  for (;;) {
    auto got = rx.try_recv();
    // A lag is an error too and ends the loop, so a test that expects one has to take it off
    // before draining.
    if (!got) return {values, got.error()};
    values.push_back(*got);
  }
}

constexpr TryRecvError kEmpty{TryRecvError::Kind::Empty};
constexpr TryRecvError kClosed{TryRecvError::Kind::Closed};

// Holds the receiver by reference, so it must outlive the coroutine. An error ends the loop early,
// and the short result then fails the caller's comparison.
asio::awaitable<std::vector<int>> receive_n(BroadcastReceiver<int>& rx, int n) {
  std::vector<int> values;
  while (static_cast<int>(values.size()) < n) {
    auto got = co_await rx.recv();
    if (!got) break;
    values.push_back(*got);
  }
  co_return values;
}

class BroadcastTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(BroadcastTest, EveryReceiverSeesEveryValueInOrder) {
  auto [tx, rx] = make_broadcast<int>(16);
  auto rx2 = rx.resubscribe();
  // This receiver is parked before the first send and so covers the wake-up path, while `rx` finds
  // its values ready later.
  auto async_values = start(io, receive_n(rx2, 10));
  settle(io);
  // send() returns the number of receivers, here `rx` and `rx2`.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(tx.send(i), 2u);
  settle(io);

  std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto [values, end] = drain(rx);
  EXPECT_EQ(values, expected);
  EXPECT_EQ(end, kEmpty);
  ASSERT_TRUE(async_values->done);
  EXPECT_EQ(*async_values->value, expected);
}

// The loss is what was sent beyond the capacity: 11 values through a ring of 4 skip 7.
struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t skipped;  // 0: no lag reported
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter of a failing case.
void PrintTo(const LagCase& c, std::ostream* out) { *out << "capacity " << c.capacity << ", " << c.sent << " sent"; }

class BroadcastLagTest : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLagTest, OvertakenReceiverGetsLaggedThenOldestRetained) {
  const LagCase c = GetParam();
  auto [tx, rx] = make_broadcast<int>(c.capacity);
  for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i).has_value());

  // With capacity 4 and 11 sent, the first read reports Lagged with 7, and the reads after it give
  // 7, 8, 9 and 10, then Empty.
  if (c.skipped > 0) {
    auto first = rx.try_recv();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), (TryRecvError{TryRecvError::Kind::Lagged, c.skipped}));
  }
  std::vector<int> expected;
  // Each value equals its position in the stream, so the first one retained is the number skipped.
  for (int i = static_cast<int>(c.skipped); i < c.sent; ++i) expected.push_back(i);
  auto [values, end] = drain(rx);
  EXPECT_EQ(values, expected);
  EXPECT_EQ(end, kEmpty);
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLagTest,
                         ::testing::Values(LagCase{4, 4, 0},   // exactly full: nothing lost
                                           LagCase{4, 5, 1},   // one past capacity
                                           LagCase{4, 11, 7},  // far behind
                                           LagCase{1, 3, 2},   // smallest ring
                                           LagCase{2, 2, 0}),  // dictionary-channel size
                         [](const auto& info) {
                           const LagCase& c = info.param;
                           // Test names must be unique and free of spaces and punctuation, which
                           // gives names like "capacity4_sent11".
                           return "capacity" + std::to_string(c.capacity) + "_sent" + std::to_string(c.sent);
                         });

TEST_F(BroadcastTest, LaggedAsyncReceiverContinuesWithOldestRetained) {
  auto [tx, rx] = make_broadcast<int>(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i).has_value());
  // Coroutine lambdas live in named variables: their frames refer to them.
  auto read_three = [&]() -> asio::awaitable<std::vector<std::int64_t>> {
    std::vector<std::int64_t> seen;  // lag reported as -skipped
    for (int i = 0; i < 3; ++i) {
      auto got = co_await rx.recv();
      if (got) {
        seen.push_back(*got);
      } else {
        EXPECT_EQ(got.error().kind, RecvError::Kind::Lagged);
        seen.push_back(-static_cast<std::int64_t>(got.error().skipped));
      }
    }
    co_return seen;
  };
  auto outcome = start(io, read_three());
  settle(io);
  ASSERT_TRUE(outcome->done);
  // Five values through a ring of two lose 0, 1 and 2: one lag of 3 comes first, then the retained
  // 3 and 4.
  EXPECT_EQ(*outcome->value, (std::vector<std::int64_t>{-3, 3, 4}));
}

TEST_F(BroadcastTest, SendFailsOnlyWithoutReceivers) {
  auto [tx, rx] = make_broadcast<int>(4);
  // A receiver that never reads still counts, however far behind it falls.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(tx.send(i), 1u);

  { auto gone = std::move(rx); }
  // Moving `rx` into the scoped variable above and destroying that removes the only receiver; the
  // moved-from object no longer counts.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(100), std::unexpected(SendError::NoReceiver));

  // Having had no receivers does not close the channel: a new subscriber makes sending work again,
  // and it sees neither the old values nor the refused 100.
  auto late = tx.subscribe();
  ASSERT_EQ(tx.send(101), 1u);
  auto [values, end] = drain(late);
  EXPECT_EQ(values, std::vector<int>{101});
  EXPECT_EQ(end, kEmpty);
}

TEST_F(BroadcastTest, ClosedOnlyAfterLastSenderAndAfterRemainingValues) {
  auto [tx, rx] = make_broadcast<int>(4);
  // The optional lets the test destroy the second sender at a chosen point.
  std::optional<BroadcastSender<int>> tx2(tx);
  ASSERT_TRUE(tx.send(1).has_value());
  { auto gone = std::move(tx); }
  ASSERT_TRUE(tx2->send(2).has_value());
  auto [before, open_end] = drain(rx);
  EXPECT_EQ(before, (std::vector<int>{1, 2}));
  // One sender is left, so a receiver that has caught up sees Empty and not Closed.
  EXPECT_EQ(open_end, kEmpty);

  ASSERT_TRUE(tx2->send(3).has_value());
  tx2.reset();
  auto [after, closed_end] = drain(rx);
  // The value sent before the close is still delivered, and only then does the receiver see
  // Closed.
  EXPECT_EQ(after, std::vector<int>{3});
  EXPECT_EQ(closed_end, kClosed);
}

TEST_F(BroadcastTest, WaitingReceiverIsWokenBySendAndByClose) {
  auto [tx, rx] = make_broadcast<int>(4);
  std::optional<BroadcastSender<int>> sender(std::move(tx));
  auto first = start(io, rx.recv());
  settle(io);
  // Proves that the receive is really waiting, so the send below has to wake it.
  EXPECT_FALSE(first->done);
  ASSERT_TRUE(sender->send(7).has_value());
  settle(io);
  ASSERT_TRUE(first->done);
  EXPECT_EQ(*first->value, 7);

  auto second = start(io, rx.recv());
  settle(io);
  EXPECT_FALSE(second->done);
  // Destroying the last sender must wake a parked receiver as well, or it would wait forever.
  sender.reset();
  settle(io);
  ASSERT_TRUE(second->done);
  EXPECT_EQ(*second->value, std::unexpected(RecvError::closed()));
}

TEST_F(BroadcastTest, ReceiverWaitingOnAWorkerIsWokenFromAnotherThread) {
  auto runtime = Runtime::create(2).value();
  auto [tx, rx] = make_broadcast<int>(4);
  std::promise<int> got;
  auto got_future = got.get_future();
  // The lambda captures nothing and takes its state as parameters, which live in the coroutine
  // frame; the closure itself is gone at the end of this statement, perhaps before the task runs.
  runtime->spawn([](BroadcastReceiver<int> rx, std::promise<int> got) -> asio::awaitable<void> {
    auto value = co_await rx.recv();
    got.set_value(value ? *value : -1);
  }(std::move(rx), std::move(got)));
  // Whether the receiver is already waiting or not, the value must arrive.
  std::thread([&] { ASSERT_TRUE(tx.send(42).has_value()); }).join();
  // Blocks until the task has answered; -1 would mean that the receive ended in an error.
  EXPECT_EQ(got_future.get(), 42);
}

TEST_F(BroadcastTest, ResubscribedReceiverSeesOnlyLaterValues) {
  auto [tx, rx] = make_broadcast<int>(8);
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  // The new receiver starts at the current end of the stream and does not copy the position of
  // `rx`, which still has 1 and 2 unread.
  auto rx2 = rx.resubscribe();
  ASSERT_TRUE(tx.send(3).has_value());
  EXPECT_EQ(drain(rx2).first, std::vector<int>{3});
  EXPECT_EQ(drain(rx).first, (std::vector<int>{1, 2, 3}));
}

TEST_F(BroadcastTest, ConcurrentPublishersProduceOneOrderSeenByAll) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 2000;
  constexpr int kTotal = kPublishers * kPerPublisher;
  auto runtime = Runtime::create(3).value();
  // The ring holds all 8000 values, so a slow reader cannot lag; a lag would end its loop and fail
  // the size check below.
  auto [tx, rx] = make_broadcast<int>(kTotal);

  std::vector<std::future<std::vector<int>>> seen;
  auto spawn_reader = [&](BroadcastReceiver<int> receiver) {
    std::promise<std::vector<int>> promise;
    seen.push_back(promise.get_future());
    runtime->spawn([](BroadcastReceiver<int> rx, std::promise<std::vector<int>> out) -> asio::awaitable<void> {
      std::vector<int> values;
      for (;;) {
        auto got = co_await rx.recv();
        if (!got) break;
        values.push_back(*got);
      }
      out.set_value(std::move(values));
    }(std::move(receiver), std::move(promise)));
  };
  // All three receivers exist before the first send, so each one must see the whole stream.
  spawn_reader(rx.resubscribe());
  spawn_reader(rx.resubscribe());
  spawn_reader(std::move(rx));

  {
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&tx = tx, p] {
        // Publisher 2 sends 4000 to 5999, so dividing a value by 2000 gives its publisher back.
        for (int i = 0; i < kPerPublisher; ++i) ASSERT_TRUE(tx.send(p * kPerPublisher + i).has_value());
      });
    }
    for (auto& t : publishers) t.join();
  }
  { auto closing = std::move(tx); }

  std::vector<std::vector<int>> results;
  // The last sender is gone by now, so each reader drains what is left, sees Closed and fulfils
  // its promise; with a sender alive, get() would block forever.
  for (auto& f : seen) results.push_back(f.get());
  ASSERT_EQ(results[0].size(), static_cast<std::size_t>(kTotal));
  // How the publishers interleave is left to chance, but it must be the same for all receivers.
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
  // Starting at -1 lets publisher 0's first value, 0, pass the strict comparison.
  std::vector<int> last(kPublishers, -1);
  for (int v : results[0]) {
    int p = v / kPerPublisher;
    EXPECT_GT(v, last[p]) << "publisher " << p << " reordered";
    last[p] = v;
  }
}

TEST_F(BroadcastTest, LappedReceiverAccountsForEveryValue) {
  // A tiny ring under fast publishers: the reader is overtaken again and again
  // while it copies, yet every value is either received once, in order, or
  // counted as skipped.
  constexpr int kPublishers = 2;
  constexpr int kPerPublisher = 10000;
  auto runtime = Runtime::create(2).value();
  // Copying a shared_ptr out of the ring touches its reference count, so a slot overwritten during
  // the copy would do real damage and not just yield a wrong number.
  auto [tx, rx] = make_broadcast<std::shared_ptr<const int>>(16);

  struct Tally {
    std::vector<int> received;
    std::uint64_t skipped = 0;
  };
  std::promise<Tally> tally;
  auto tally_future = tally.get_future();
  runtime->spawn(
      [](BroadcastReceiver<std::shared_ptr<const int>> rx, std::promise<Tally> out) -> asio::awaitable<void> {
        Tally t;
        for (;;) {
          auto got = co_await rx.recv();
          if (got) {
            t.received.push_back(**got);
          } else if (got.error().kind == RecvError::Kind::Lagged) {
            // A lag is counted and reading goes on; only Closed ends this loop.
            t.skipped += got.error().skipped;
          } else {
            break;
          }
        }
        out.set_value(std::move(t));
      }(std::move(rx), std::move(tally)));

  {
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&tx = tx, p] {
        for (int i = 0; i < kPerPublisher; ++i) {
          ASSERT_TRUE(tx.send(std::make_shared<const int>(p * kPerPublisher + i)).has_value());
        }
      });
    }
    for (auto& t : publishers) t.join();
  }
  { auto closing = std::move(tx); }

  Tally t = tally_future.get();
  // Received and skipped must add up to exactly 20000; a value both delivered and counted as
  // skipped would push the sum over.
  EXPECT_EQ(t.received.size() + t.skipped, static_cast<std::size_t>(kPublishers * kPerPublisher));
  std::vector<int> last(kPublishers, -1);
  for (int v : t.received) {
    int p = v / kPerPublisher;
    // The strict comparison catches duplicates as well as values out of order; gaps are expected,
    // since skipped values leave them.
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

TEST(BroadcastTeardownTest, PendingReceiveIsDestroyedWithItsContext) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_broadcast<int>(4);
  {
    // Leaving this block destroys the context while the receive is still parked, which must
    // destroy the coroutine frame with its receiver and DropFlag.
    asio::io_context io;
    auto outcome = start(io, [](BroadcastReceiver<int> rx, DropFlag) -> asio::awaitable<void> {
      co_await rx.recv();
      ADD_FAILURE() << "no value was sent";
    }(std::move(rx), DropFlag(dropped)));
    settle(io);
    EXPECT_FALSE(outcome->done);
    EXPECT_FALSE(dropped->load());
  }
  EXPECT_TRUE(dropped->load());
  // The receiver went with the frame, and a send now touches no dead context.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), std::unexpected(SendError::NoReceiver));
}

TEST_F(BroadcastTest, WithTimeoutYieldsAResultThatCameInTime) {
  auto [tx, rx] = make_broadcast<int>(4);
  ASSERT_TRUE(tx.send(3).has_value());
  auto outcome = start(io, with_timeout(rx.recv(), std::chrono::hours(1)));
  // run() returns only when no work is left, so the one-hour timer has to be cancelled once the
  // value arrives, or the test would hang here.
  io.run();
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->value->has_value()) << "the timer won";
  // The outer layer is the task's result and the next one tells whether the time limit was met;
  // what remains is the outcome of recv().
  EXPECT_EQ(**outcome->value, 3);
}

TEST_F(BroadcastTest, TimedOutReceiveLosesNoLaterValue) {
  auto [tx, rx] = make_broadcast<int>(4);
  auto time_out_then_receive = [&]() -> asio::awaitable<int> {
    auto timed_out = co_await with_timeout(rx.recv(), std::chrono::milliseconds(1));
    EXPECT_FALSE(timed_out.has_value());
    // Sent after the timed-out wait was given up: the value must stay in the ring for the next
    // recv() and not go to the abandoned one.
    EXPECT_TRUE(tx.send(5).has_value());
    auto got = co_await rx.recv();
    co_return got ? *got : -1;
  };
  auto outcome = start(io, time_out_then_receive());
  // A real timer has to expire here, so the context is run until the whole task is done.
  io.run();
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(*outcome->value, 5);
}

}  // namespace
}  // namespace zov::runtime
