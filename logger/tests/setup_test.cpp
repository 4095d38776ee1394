/*
 * Checks how the process-wide logger is swapped, filtered and reached through the logging macros.
 * The tests share global state (the current logger, its maximum level and two environment
 * variables), which the fixture resets around each test, so they cannot run at the same time
 * within one process. Many install a capturing logger, log through the macros and compare the
 * exact records; those for the environment call setup_with_default and read back the resulting
 * levels.
 */
#include "logger/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger/log.hpp"
#include "logger/testing.hpp"

namespace zov::logger {
namespace {

constexpr const char* kPluginTarget = "zov_geyser_plugin::quic_plugin";

// Each test starts and ends with logging switched off and the logging
// environment variables unset.
class LoggerSetupTest : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ::unsetenv(kFilterEnvVar);
    ::unsetenv(kStyleEnvVar);
    // A null logger stands for logging switched off: the maximum level is then expected to read
    // Off.
    replace_logger(nullptr);
  }
};

TEST_F(LoggerSetupTest, NothingIsLoggedBeforeALoggerIsInstalled) {
  EXPECT_EQ(max_level(), Level::Off);
  EXPECT_FALSE(log_enabled(Level::Error, kPluginTarget));
}

TEST_F(LoggerSetupTest, ShimForwardsToTheCurrentLogger) {
  ScopedLogCapture capture("info");
  EXPECT_EQ(max_level(), Level::Info);
  ZOV_LOG_INFO(kPluginTarget, "loaded {} of {}", 1, "two");
  ZOV_LOG_ERROR("other::module", "bad {}", 7);
  // Debug is more verbose than the info filter, so the exact comparison below fails if this record
  // gets through.
  ZOV_LOG_DEBUG(kPluginTarget, "too verbose");
  EXPECT_EQ(capture.records(), (std::vector<CapturedRecord>{{Level::Info, kPluginTarget, "loaded 1 of two"},
                                                            {Level::Error, "other::module", "bad 7"}}));
  EXPECT_TRUE(capture.contains(Level::Error, "other::module", "bad 7"));
  EXPECT_EQ(capture.messages(kPluginTarget), (std::vector<std::string>{"loaded 1 of two"}));
}

TEST_F(LoggerSetupTest, ReplacingSwitchesLoggerAndMaxLevel) {
  // Test and logger share the record store, so the first logger's records can still be read after
  // it has been replaced.
  auto first = std::make_shared<CapturedRecords>();
  auto second = std::make_shared<CapturedRecords>();
  // A directive for a single module is enough to raise the global maximum to Trace.
  replace_logger(std::make_unique<CapturingLogger>(first, Filter::parse("zov_geyser_plugin=trace")));
  EXPECT_EQ(max_level(), Level::Trace);
  ZOV_LOG_TRACE(kPluginTarget, "to first");

  replace_logger(std::make_unique<CapturingLogger>(second, Filter::parse("warn")));
  EXPECT_EQ(max_level(), Level::Warn);
  ZOV_LOG_TRACE(kPluginTarget, "dropped");
  ZOV_LOG_WARN(kPluginTarget, "to second");

  EXPECT_EQ(first->snapshot(), (std::vector<CapturedRecord>{{Level::Trace, kPluginTarget, "to first"}}));
  EXPECT_EQ(second->snapshot(), (std::vector<CapturedRecord>{{Level::Warn, kPluginTarget, "to second"}}));
}

TEST_F(LoggerSetupTest, ArgumentsAreOnlyEvaluatedWhenTheLevelPasses) {
  // The server directive lifts the global maximum to Debug, while the plugin target falls under
  // the bare info. Trace lies above both.
  ScopedLogCapture capture("zov_geyser_server=debug,info");
  int evaluations = 0;
  auto costly = [&evaluations] { return ++evaluations; };
  ZOV_LOG_TRACE(kPluginTarget, "{}", costly());  // above the global maximum: not evaluated
  EXPECT_EQ(evaluations, 0);
  // The lambda returns the incremented count, so the message "1" also proves a single evaluation.
  ZOV_LOG_INFO(kPluginTarget, "{}", costly());
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(capture.messages(kPluginTarget), (std::vector<std::string>{"1"}));
}

TEST_F(LoggerSetupTest, ShimAnswersEnabledFromTheCurrentLogger) {
  // The maximum follows the most verbose directive, here Debug, although only the server module
  // may use it. A level within the maximum can therefore still be refused for another target.
  ScopedLogCapture capture("warn,zov_geyser_server=debug");
  Logger& logger = library_logger();
  EXPECT_TRUE(logger.enabled(Level::Debug, "zov_geyser_server::quic_server"));
  EXPECT_FALSE(logger.enabled(Level::Debug, kPluginTarget));
  EXPECT_EQ(logger.max_level(), Level::Debug);
  EXPECT_FALSE(log_enabled(Level::Info, kPluginTarget));
  EXPECT_TRUE(log_enabled(Level::Warn, kPluginTarget));
}

TEST_F(LoggerSetupTest, TheLibraryLoggerIsInstalledOnlyOnce) {
  replace_logger(nullptr);
  Logger& installed = library_logger();
  class Other final : public Logger {
    bool enabled(Level, std::string_view) const override { return true; }
    void log(const Record&) override {}
    void flush() override {}
    Level max_level() const override { return Level::Trace; }
  };
  // Static, so that the address would stay valid for the rest of the process if the logger were
  // installed after all.
  static Other other;
  EXPECT_FALSE(set_library_logger(&other));
  EXPECT_EQ(&library_logger(), &installed);
}

TEST_F(LoggerSetupTest, DefaultFilterAppliesWithoutEnvironment) {
  setup_with_default("zov_geyser_server=debug,warn");
  EXPECT_EQ(max_level(), Level::Debug);
  EXPECT_TRUE(log_enabled(Level::Debug, "zov_geyser_server::quic_server"));
  EXPECT_FALSE(log_enabled(Level::Info, kPluginTarget));
}

TEST_F(LoggerSetupTest, EnvironmentFilterOverridesTheDefault) {
  ::setenv(kFilterEnvVar, "error,zov_geyser_plugin=info", 1);
  ::setenv(kStyleEnvVar, "never", 1);
  // With a default of trace, a maximum of Info shows that the environment's filter replaces the
  // default and is not merged with it.
  setup_with_default("trace");
  EXPECT_EQ(max_level(), Level::Info);
  EXPECT_TRUE(log_enabled(Level::Info, kPluginTarget));
  EXPECT_FALSE(log_enabled(Level::Debug, kPluginTarget));
  EXPECT_FALSE(log_enabled(Level::Warn, "zov_geyser_server::quic_server"));
}

TEST_F(LoggerSetupTest, LoggingWhileReplacingIsSafe) {
  auto records = std::make_shared<CapturedRecords>();
  replace_logger(std::make_unique<CapturingLogger>(records, Filter::parse("info")));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) ZOV_LOG_INFO(kPluginTarget, "{} {}", t, i);
    });
  }
  // Swaps the logger 50 times while the threads log, with debug for even i and info for odd. All
  // loggers append to the same store, so 4 * 500 = 2000 records are expected whichever logger took
  // each one.
  for (int i = 0; i < 50; ++i)
    replace_logger(std::make_unique<CapturingLogger>(records, Filter::parse(i % 2 ? "info" : "debug")));
  for (auto& thread : threads) thread.join();
  // Every logger in the sequence lets info through, so nothing is lost.
  EXPECT_EQ(records->snapshot().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zov::logger
