// The pump against a fake connection: rotation over the data streams, the
// dictionary set sent before the first frame that needs it, the backlog
// limits, and the ways it ends.
#include "server/connection_pump.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/waiter.hpp"

namespace zov_geyser_server {
namespace {

namespace common = zov_geyser_common;
using namespace std::chrono_literals;

// A one-byte frame: the fake output records its byte.
SharedBytes frame_of(uint8_t byte) { return SharedBytes::make(1, [&](std::span<uint8_t> out) { out[0] = byte; }); }

// Records every write: "d<set>" for a dictionary update, "s<stream>:<n>" for
// frame n on a data stream. Over the window after `window` writes, until
// `open_window()`. Lets go of each frame at once, as if the peer had it,
// but the first `unacknowledged` data frames, which it keeps.
class FakeOutput final : public FrameOutput {
 public:
  FakeOutput(asio::io_context& io, std::size_t data_streams, bool dictionary_stream)
      : data_streams_(data_streams), dictionary_stream_(dictionary_stream), timer_(io) {}

  std::size_t data_stream_count() const override { return data_streams_; }
  bool has_dictionary_stream() const override { return dictionary_stream_; }
  Write write_data(std::size_t stream, SharedBytes& frame) override {
    const Write written = record(fmt::format("s{}:{}", stream, frame.data()[0]));
    if (written != Write::Refused && kept.size() < unacknowledged) kept.push_back(std::move(frame));
    return written;
  }
  Write write_dictionary(SharedBytes&) override { return record("d"); }
  asio::awaitable<bool> wait_window() override {
    timer_.expires_at(asio::steady_timer::time_point::max());
    waiting = true;
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiting = false;
    co_return !gone;
  }

  void open_window() {
    window = std::numeric_limits<std::size_t>::max();
    timer_.cancel();
  }
  void disconnect() {
    gone = true;
    timer_.cancel();
  }

  std::vector<std::string> writes;
  std::size_t unacknowledged = 0;
  std::vector<SharedBytes> kept;
  std::size_t window = std::numeric_limits<std::size_t>::max();
  bool refuse = false;
  bool gone = false;
  bool waiting = false;

 private:
  Write record(std::string what) {
    if (refuse) return Write::Refused;
    writes.push_back(std::move(what));
    return writes.size() >= window ? Write::OverWindow : Write::Written;
  }

  std::size_t data_streams_;
  bool dictionary_stream_;
  asio::steady_timer timer_;
};

std::shared_ptr<const common::PreparedDictionaries> set(uint64_t id) {
  return std::make_shared<const common::PreparedDictionaries>(common::Dictionaries::create(id));
}

class PumpTest : public ::testing::Test {
 protected:
  // Appends and publishes slots numbered `from`..`to` (frames carry the low byte).
  void publish(uint64_t from, uint64_t to, const std::shared_ptr<const common::PreparedDictionaries>& dictionaries) {
    for (uint64_t n = from; n <= to; ++n) {
      auto frame = frame_of(static_cast<uint8_t>(n));
      log->append(EncodedEvent(common::make_message(common::SlotMeta{n, 0, common::SlotStatus::Processed}),
                               dictionaries, frame));
    }
    log->publish();
  }

  ConnectionPump& make_pump(std::size_t data_streams, bool dictionary_stream, std::optional<uint64_t> sent_set,
                            bool with_filters = true) {
    auto out = std::make_unique<FakeOutput>(io, data_streams, dictionary_stream);
    output = out.get();
    pump = std::make_unique<ConnectionPump>(log, log->cursor_at_head(), std::move(out), sent_set);
    if (with_filters) pump->add_filters({{common::filter_kind::Slot{}}});
    return *pump;
  }

  void append_account(uint8_t frame_byte) {
    log->append(EncodedEvent(common::make_message(common::AccountData{}), set(0),
                             frame_of(frame_byte)));
  }

  void start() {
    asio::co_spawn(io, pump->run(), [this](std::exception_ptr e, ConnectionPump::End how) {
      if (e) std::rethrow_exception(e);
      end = how;
    });
  }

  void settle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>(EventLog::Limits{5, 1 << 20});
  std::unique_ptr<ConnectionPump> pump;
  FakeOutput* output = nullptr;
  std::optional<ConnectionPump::End> end;
};

TEST_F(PumpTest, AcceptedFramesGoToTheDataStreamsInStrictRotation) {
  make_pump(3, false, std::nullopt);
  start();
  settle();
  publish(1, 3, set(0));
  // An account no filter takes is skipped without using a stream.
  append_account(99);
  publish(4, 7, set(0));
  settle();
  EXPECT_EQ(output->writes, (std::vector<std::string>{"s0:1", "s1:2", "s2:3", "s0:4", "s1:5", "s2:6", "s0:7"}));
  EXPECT_FALSE(end);  // parked, waiting for more
  pump->stop();
  settle();
  EXPECT_EQ(end, ConnectionPump::End::Stopped);
}

TEST_F(PumpTest, EachSetGoesOutOnceBeforeTheFirstFrameCompressedWithIt) {
  struct Case {
    const char* name;
    std::optional<uint64_t> already_sent;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"subscriber has set 4", 4, {"s0:1", "s1:2", "d", "s0:3", "s1:4"}},
      {"subscriber has nothing", std::nullopt, {"d", "s0:1", "s1:2", "d", "s0:3", "s1:4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_pump(2, true, c.already_sent);
    start();
    settle();
    auto four = set(4), five = set(5);
    publish(1, 2, four);
    publish(3, 4, five);
    settle();
    EXPECT_EQ(output->writes, c.expected);
    pump->stop();
    settle();
  }
}

TEST_F(PumpTest, WaitsForTheWindowAndGoesOnWhereItStopped) {
  make_pump(2, false, std::nullopt);
  output->window = 2;
  start();
  publish(1, 4, set(0));
  settle();
  EXPECT_EQ(output->writes, (std::vector<std::string>{"s0:1", "s1:2"}));
  EXPECT_TRUE(output->waiting);
  output->open_window();
  settle();
  EXPECT_EQ(output->writes, (std::vector<std::string>{"s0:1", "s1:2", "s0:3", "s1:4"}));
}

TEST_F(PumpTest, ALaggardIsDroppedOncePastTheLimitAndNotBefore) {
  make_pump(1, false, std::nullopt);
  int drops = 0;
  pump->watch_limits([&] {
    ++drops;
    output->disconnect();
  });
  output->window = 1;  // stalls after its first frame
  start();
  publish(1, 1, set(0));
  settle();
  ASSERT_TRUE(output->waiting);
  // The pump reported its place when it began to wait: after event 1.
  publish(2, 6, set(0));  // exactly 5 behind: the limit, not past it
  log->enforce_limits();
  EXPECT_EQ(drops, 0);
  publish(7, 7, set(0));
  log->enforce_limits();
  log->enforce_limits();
  EXPECT_EQ(drops, 1);
  settle();
  EXPECT_EQ(end, ConnectionPump::End::ConnectionGone);
}

// A frame the peer has not acknowledged keeps its part of the log alive: the
// reader is as far behind as that frame, whatever it has sent since.
TEST_F(PumpTest, AReaderIsBehindByTheOldestFrameItsPeerHasNotAcknowledged) {
  struct Case {
    const char* what;
    std::size_t unacknowledged;
    int drops;
  };
  const Case cases[] = {{"a peer that acknowledges everything", 0, 0},
                        {"a peer that never acknowledges the first frame", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log = std::make_shared<EventLog>(EventLog::Limits{EventLog::kSegmentSize, 1ull << 30});
    make_pump(1, false, std::nullopt);
    output->unacknowledged = c.unacknowledged;
    int drops = 0;
    pump->watch_limits([&] { ++drops; });
    start();
    settle();
    // Two segments on: the first frame's is long passed.
    publish(1, 2 * EventLog::kSegmentSize, set(0));
    settle();
    ASSERT_EQ(output->writes.size(), 2 * EventLog::kSegmentSize);
    log->enforce_limits();
    EXPECT_EQ(drops, c.drops);
    pump->stop();
    settle();
  }
}

// A pump that has ended lives on while its connection lets go of it; the
// limits no longer watch it meanwhile, so a connection that is over is not
// reported dropped.
TEST_F(PumpTest, APumpThatHasEndedIsNotDroppedAfterwards) {
  make_pump(1, false, std::nullopt);
  int drops = 0;
  pump->watch_limits([&] { ++drops; });
  start();
  settle();
  pump->stop();
  settle();
  ASSERT_EQ(end, ConnectionPump::End::Stopped);
  publish(1, 20, set(0));  // far past the limit of 5
  log->enforce_limits();
  log->enforce_limits();
  EXPECT_EQ(drops, 0);
}

TEST_F(PumpTest, ASubscriberThatJoinsALongRunningLogIsNotTakenForALaggard) {
  // More has passed through the log than the byte limit allows a reader to
  // be behind, before this subscriber came.
  log = std::make_shared<EventLog>(EventLog::Limits{1'000'000, 4096});
  for (int round = 0; round < 20; ++round) publish(1, 10, set(0));
  ASSERT_GT(log->published_end_bytes(), 4096u);
  make_pump(1, false, std::nullopt);
  int drops = 0;
  pump->watch_limits([&] { ++drops; });
  start();
  settle();  // caught up: parks at once, having passed no event
  log->enforce_limits();
  EXPECT_EQ(drops, 0);
  publish(11, 12, set(0));
  settle();
  log->enforce_limits();
  EXPECT_EQ(drops, 0);
  EXPECT_EQ(output->writes, (std::vector<std::string>{"s0:11", "s0:12"}));
}

TEST_F(PumpTest, EndsWithoutADataStreamOrWhenWritesAreRefused) {
  make_pump(0, true, 0);
  start();
  publish(1, 1, set(0));
  settle();
  EXPECT_EQ(end, ConnectionPump::End::NoDataStream);

  end.reset();
  make_pump(2, false, std::nullopt);
  output->refuse = true;
  start();
  publish(2, 2, set(0));
  settle();
  EXPECT_EQ(end, ConnectionPump::End::ConnectionGone);
}

TEST_F(PumpTest, ReadsWhatWasPublishedBeforeItStartedFromItsCursor) {
  // The cursor is taken when the connection is accepted; the pump starts
  // once its streams are open.
  make_pump(1, false, std::nullopt);
  publish(1, 3, set(0));
  start();
  settle();
  EXPECT_EQ(output->writes, (std::vector<std::string>{"s0:1", "s0:2", "s0:3"}));
}

TEST_F(PumpTest, FiltersThatArriveWhileParkedAreServedAtOnce) {
  // Limits far off: nothing but the filters' kinds would wake the pump soon.
  log = std::make_shared<EventLog>(EventLog::Limits{1'000'000, 1ull << 30});
  make_pump(1, false, std::nullopt, /*with_filters=*/false);
  start();
  settle();  // parked, with no filter yet
  pump->add_filters({{common::filter_kind::Slot{}}});
  settle();
  publish(1, 1, set(0));
  settle();
  EXPECT_EQ(output->writes, (std::vector<std::string>{"s0:1"}));
}

// A reader parked on the log, counting its wakes; it reads up to the newest
// event each time it is woken.
asio::awaitable<void> count_wakes(EventLog& log, common::KindMask kinds, int& wakes) {
  EventLog::Cursor cursor = log.cursor_at_head();
  for (;;) {
    auto start = [&](zov::runtime::Waiter<zov::runtime::WakeReason> waiter) {
      log.wake_when_published(cursor, kinds, std::move(waiter));
    };
    auto cancel = zov::runtime::complete_with(zov::runtime::WakeReason::Cancelled);
    co_await zov::runtime::suspend<zov::runtime::WakeReason>(start, cancel);
    ++wakes;
    while (log.peek(cursor)) log.advance(cursor);
  }
}

TEST_F(PumpTest, AParkedReaderWakesForItsKindsAndNowAndThenToMoveOnPastOthers) {
  // A sixteenth of the event limit: the reader moves on every 100 events.
  log = std::make_shared<EventLog>(EventLog::Limits{1600, 1ull << 30});
  const common::KindMask slots = common::kind_of(common::Message{common::SlotMeta{}});
  int wakes = 0;
  asio::co_spawn(io, count_wakes(*log, slots, wakes), asio::detached);
  settle();
  struct Step {
    const char* what;
    int accounts;
    bool with_slot;
    int wakes_after;
  };
  const Step steps[] = {
      {"accounts alone do not wake it", 10, false, 0},
      {"a batch with a slot does", 5, true, 1},
      {"nor do 98 more accounts", 98, false, 1},
      {"two more, the 100th event since it parked, do", 2, false, 2},
      {"a lone slot does", 0, true, 3},
  };
  uint64_t n = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (int i = 0; i < step.accounts; ++i) append_account(0);
    if (step.with_slot) {
      log->append(EncodedEvent(common::make_message(common::SlotMeta{n++, 0, common::SlotStatus::Processed}), set(0),
                               frame_of(0)));
    }
    log->publish();
    settle();
    EXPECT_EQ(wakes, step.wakes_after);
  }
}

}  // namespace
}  // namespace zov_geyser_server
