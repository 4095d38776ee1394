#include "logger/repeat_limiter.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "logger/testing.hpp"

namespace zov::logger {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

constexpr const char* kServerTarget = "zov_geyser_server::quic_server";

// A clock that moves only when the test says so.
Clock::time_point g_now{};
Clock::time_point test_now() { return g_now; }

class RepeatLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now = Clock::time_point{} + 1000h; }
};

TEST_F(RepeatLimiterTest, OneLinePerIntervalCarriesTheCountHeldBack) {
  RepeatLimiter limiter(10s, &test_now);
  struct Step {
    std::chrono::milliseconds advance;
    bool write;
    uint64_t suppressed;
  };
  const Step steps[] = {
      {0ms, true, 0},       // the first line goes out at once
      {0ms, false, 0},      // the same instant
      {9999ms, false, 0},   // just inside the interval
      {1ms, true, 2},       // the interval is over: the two held back are counted
      {5000ms, false, 0},
      {60000ms, true, 1},   // a long pause: the next one goes out, with the one held back
      {10000ms, true, 0},   // nothing held back: no count
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    g_now += steps[i].advance;
    RepeatLimiter::Decision d = limiter.admit();
    EXPECT_EQ(d.write, steps[i].write);
    EXPECT_EQ(d.suppressed, steps[i].suppressed);
  }
}

TEST_F(RepeatLimiterTest, ConcurrentCallersLetOneLineThroughAndLoseNoCount) {
  RepeatLimiter limiter(10s, &test_now);
  std::atomic<uint64_t> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        if (limiter.admit().write) ++written;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 1u);
  g_now += 10s;
  RepeatLimiter::Decision next = limiter.admit();
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, 4u * 10000 - 1);
}

TEST_F(RepeatLimiterTest, TheLineKeepsItsTextAndGainsTheCount) {
  ScopedLogCapture capture("error");
  RepeatLimiter limiter(10s, &test_now);
  for (int i = 0; i < 1000; ++i) ZOV_LOG_ERROR_LIMITED(limiter, kServerTarget, "Error sending message: {}", "channel closed");
  g_now += 10s;
  ZOV_LOG_ERROR_LIMITED(limiter, kServerTarget, "Error sending message: {}", "channel closed");
  EXPECT_EQ(capture.messages(kServerTarget),
            (std::vector<std::string>{
                "Error sending message: channel closed",
                "Error sending message: channel closed (999 identical lines suppressed since the last one)"}));
}

}  // namespace
}  // namespace zov::logger
