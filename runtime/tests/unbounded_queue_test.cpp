/*
 * Checks the order of queued values, what closing means from either end, and how a waiting receive
 * is woken or times out. Most waits are driven on the test thread: start spawns the receive on an
 * io_context, settle polls until nothing is ready, and the outcome shows whether the receive has
 * ended. Where a short timer has to expire, io.run is used, because polling does not wait for it.
 */
#include "runtime/unbounded_queue.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace zov::runtime {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using testing::settle;
using testing::start;

class UnboundedQueueTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(UnboundedQueueTest, KeepsEachProducersOrder) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 1000;
  auto [tx, rx] = make_unbounded<int>();
  {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([sender = tx, p] {
        // The value carries its producer: p = 2 and i = 5 send 2005, and 2005 / 1000 gives 2 again
        // below. ASSERT_TRUE leaves only this thread's lambda on failure.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.send(p * kPerProducer + i).has_value());
      });
    }
    for (auto& t : producers) t.join();
  }
  std::vector<int> last(kProducers, -1);
  int received = 0;
  // The producers have been joined, so the values are already queued and the first empty result
  // means the end.
  while (auto got = rx.try_recv()) {
    int p = *got / kPerProducer;
    EXPECT_GT(*got, last[p]);
    last[p] = *got;
    ++received;
  }
  EXPECT_EQ(received, kProducers * kPerProducer);
}

TEST_F(UnboundedQueueTest, CloseRefusesNewValuesButDrainsQueuedOnes) {
  auto [tx, rx] = make_unbounded<std::string>();
  ASSERT_TRUE(tx.send("a").has_value());
  ASSERT_TRUE(tx.send("b").has_value());
  rx.close();
  EXPECT_EQ(tx.send("c"), std::unexpected(std::string("c")));
  EXPECT_EQ(rx.try_recv(), "a");
  auto outcome = start(io, rx.recv());
  settle(io);
  // The outer optional is set when the task ended without an exception; the inner one is what recv
  // returned.
  EXPECT_EQ(*outcome->value, std::optional<std::string>("b"));
  EXPECT_EQ(rx.try_recv(), std::unexpected(QueueRecvError::Closed));
}

// A structured binding cannot be destroyed early, so rx is moved into a variable whose block ends
// at once.
TEST_F(UnboundedQueueTest, DroppedReceiverHandsValuesBack) {
  auto [tx, rx] = make_unbounded<int>();
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(3), std::unexpected(3));
}

TEST_F(UnboundedQueueTest, LastSenderGoneClosesAfterDrain) {
  auto [tx, rx] = make_unbounded<int>();
  std::optional<QueueSender<int>> copy(tx);
  ASSERT_TRUE(tx.send(1).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 1);
  // Empty and not Closed, because the copy still counts as a sender.
  EXPECT_EQ(rx.try_recv(), std::unexpected(QueueRecvError::Empty));
  ASSERT_TRUE(copy->send(2).has_value());
  copy.reset();
  // Coroutine lambdas live in named variables: their frames refer to them.
  auto receive_twice = [&]() -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> got;
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv());
    co_return got;
  };
  auto outcome = start(io, receive_twice());
  settle(io);
  EXPECT_EQ(*outcome->value, (std::vector<std::optional<int>>{2, std::nullopt}));
}

TEST_F(UnboundedQueueTest, WaitingConsumerIsWokenBySendAndBySenderGone) {
  auto [tx, rx] = make_unbounded<int>();
  // After the move tx no longer counts as a sender, so resetting the optional drops the last one.
  std::optional<QueueSender<int>> sender(std::move(tx));
  auto first = start(io, rx.recv());
  settle(io);
  EXPECT_FALSE(first->done);
  ASSERT_TRUE(sender->send(4).has_value());
  settle(io);
  EXPECT_EQ(*first->value, std::optional<int>(4));

  auto second = start(io, rx.recv());
  settle(io);
  EXPECT_FALSE(second->done);
  sender.reset();
  settle(io);
  ASSERT_TRUE(second->done);
  EXPECT_EQ(*second->value, std::nullopt);
}

struct RecvForCase {
  const char* name;
  bool queued_value;
  bool senders_gone;
  RecvTimeoutResult<int> expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name, not the bytes of
// the struct.
void PrintTo(const RecvForCase& c, std::ostream* out) { *out << c.name; }

class UnboundedQueueRecvForTest : public ::testing::TestWithParam<RecvForCase> {};

TEST_P(UnboundedQueueRecvForTest, YieldsValueTimeoutOrClosed) {
  const RecvForCase& c = GetParam();
  asio::io_context io;
  auto [tx, rx] = make_unbounded<int>();
  std::optional<QueueSender<int>> sender(std::move(tx));
  if (c.queued_value) {
    ASSERT_TRUE(sender->send(8).has_value());
  }
  if (c.senders_gone) sender.reset();
  auto outcome = start(io, rx.recv_for(1ms));
  // Waits out the 1 ms timer in the empty case. With a value queued and the senders gone, the
  // value 8 has to win over Closed.
  io.run();
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(*outcome->value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnboundedQueueRecvForTest,
                         ::testing::Values(RecvForCase{"value", true, false, 8},
                                           RecvForCase{"value_then_closed", true, true, 8},
                                           RecvForCase{"empty", false, false, std::unexpected(QueueRecvError::Timeout)},
                                           RecvForCase{"closed", false, true, std::unexpected(QueueRecvError::Closed)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnboundedQueueTest, RecvForIsWokenByValueBeforeItsDeadline) {
  auto [tx, rx] = make_unbounded<int>();
  auto outcome = start(io, rx.recv_for(1h));
  // Polling does not wait for timers, so the receive stays suspended here and its later result
  // cannot come from the deadline.
  settle(io);
  EXPECT_FALSE(outcome->done);
  ASSERT_TRUE(tx.send(6).has_value());
  settle(io);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(*outcome->value, 6);
}

TEST_F(UnboundedQueueTest, TimedOutWaitLeavesLaterValuesQueued) {
  auto [tx, rx] = make_unbounded<int>();
  auto first = start(io, rx.recv_for(1ms));
  io.run();
  // run leaves the context stopped when it is out of work; without a restart the poll in settle
  // would do nothing.
  io.restart();
  EXPECT_EQ(*first->value, std::unexpected(QueueRecvError::Timeout));
  // The expired wait must not have left a waiter that swallows this wake.
  ASSERT_TRUE(tx.send(9).has_value());
  ASSERT_TRUE(tx.send(10).has_value());
  auto second = start(io, rx.recv_for(1h));
  settle(io);
  EXPECT_EQ(*second->value, 9);
  EXPECT_EQ(rx.try_recv(), 10);
}

TEST(UnboundedQueueTeardownTest, PendingReceiveIsDestroyedWithItsContext) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_unbounded<int>();
  {
    // Lives in an inner block so that it is destroyed, along with the pending wait and the frame
    // behind it, while tx is still there to show that the receiver is gone.
    asio::io_context io;
    start(io, [](QueueReceiver<int> rx, DropFlag) -> asio::awaitable<void> {
      co_await rx.recv_for(1h);
      ADD_FAILURE() << "the wait cannot end";
    }(std::move(rx), DropFlag(dropped)));
    settle(io);
    EXPECT_FALSE(dropped->load());
  }
  EXPECT_TRUE(dropped->load());
  EXPECT_EQ(tx.send(1), std::unexpected(1));  // the receiver died with the frame
}

}  // namespace
}  // namespace zov::runtime
