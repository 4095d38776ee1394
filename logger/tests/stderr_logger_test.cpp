/*
 * Checks the text layout of a log line, the parsing of the colour style and the output of several
 * threads writing to standard error at once. The layout tests pass a fixed time to format_line, so
 * the expected strings are exact. The threaded test points the standard error descriptor at a
 * temporary file, joins its threads, and only then restores the descriptor and parses what was
 * captured.
 */
#include "logger/stderr_logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zov::logger {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// 2026-12-22T13:37:21 UTC plus 123456789 ns.
const system_clock::time_point kWhen{std::chrono::duration_cast<system_clock::duration>(
    std::chrono::seconds{1797946641} + nanoseconds{123456789})};

TEST(FormatLineTest, PlainLayout) {
  Record record{Level::Info, "zov_geyser_server::quic_server", "connection closed"};
  EXPECT_EQ(format_line(record, kWhen, false),
            "[2026-12-22T13:37:21.123456789Z INFO  zov_geyser_server::quic_server] connection closed\n");
}

TEST(FormatLineTest, LevelsArePaddedToFiveColumns) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN "}, {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
  for (auto [level, text] : cases) {
    EXPECT_EQ(format_line(Record{level, "t", "m"}, kWhen, false),
              std::string("[2026-12-22T13:37:21.123456789Z ") + text + " t] m\n");
  }
}

TEST(FormatLineTest, SmallFractionsKeepLeadingZeros) {
  // The cast is needed because the tick of system_clock is left to the implementation. 5000 ns
  // must print as nine digits, 000005000.
  system_clock::time_point when{std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds{0} +
                                                                                   nanoseconds{5000})};
  EXPECT_EQ(format_line(Record{Level::Warn, "t", "m"}, when, false), "[1970-01-01T00:00:00.000005000Z WARN  t] m\n");
}

TEST(FormatLineTest, ColourWrapsOnlyTheLevel) {
  EXPECT_EQ(format_line(Record{Level::Error, "t", "m"}, kWhen, true),
            "[2026-12-22T13:37:21.123456789Z \x1b[31mERROR\x1b[0m t] m\n");
  // The padding counts as part of the level: the space after INFO comes before the reset sequence.
  EXPECT_EQ(format_line(Record{Level::Info, "t", "m"}, kWhen, true),
            "[2026-12-22T13:37:21.123456789Z \x1b[32mINFO \x1b[0m t] m\n");
}

TEST(WriteStyleTest, Parse) {
  EXPECT_EQ(parse_write_style("auto"), WriteStyle::Auto);
  EXPECT_EQ(parse_write_style("ALWAYS"), WriteStyle::Always);
  EXPECT_EQ(parse_write_style("never"), WriteStyle::Never);
  // An unknown word gives no value instead of falling back to a style, which leaves that choice to
  // the caller.
  EXPECT_EQ(parse_write_style("sometimes"), std::nullopt);
}

// Points standard error at a temporary file for the life of the object.
class StderrRedirect {
 public:
  StderrRedirect() {
    // Must be a writable array: mkstemp replaces the X's in place, and path_ is copied only
    // afterwards.
    char name[] = "/tmp/zov_logger_test_XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    // Pushes out text buffered earlier, so that it reaches the real standard error and not the
    // file.
    std::fflush(stderr);
    // Keeps a second descriptor for the original target, because dup2 closes the one it
    // overwrites.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrRedirect() {
    restore();
    std::remove(path_.c_str());
  }
  // Restores standard error and returns what was written meanwhile.
  std::string finish() {
    restore();
    // Opened by path, as the constructor closed its own descriptor. The file exists until the
    // destructor removes it.
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  void restore() {
    // Makes a second call harmless: finish restores first, and the destructor then finds -1.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(StderrLoggerTest, WritesFilteredRecordsAsWholeLines) {
  StderrLogger logger(Filter::parse("warn,chatty=trace"), WriteStyle::Never);
  EXPECT_FALSE(logger.coloured());
  EXPECT_EQ(logger.max_level(), Level::Trace);

  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 200;
  const std::string payload(3000, 'x');  // longer than an atomic pipe write
  StderrRedirect redirect;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the locals taken by reference outlive
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        std::string message = std::to_string(t) + ":" + std::to_string(i) + ":" + payload;
        logger.log(Record{Level::Debug, "chatty::inner", message});
        logger.log(Record{Level::Info, "quiet", "dropped"});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string output = redirect.finish();

  std::set<std::string> seen;
  std::istringstream lines(output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Interleaved writes would break this prefix or the payload at the end of the line, so both
    // are checked on each line.
    auto close = line.find("Z DEBUG chatty::inner] ");
    ASSERT_NE(close, std::string::npos) << line.substr(0, 80);
    std::string message = line.substr(close + std::string("Z DEBUG chatty::inner] ").size());
    ASSERT_TRUE(message.ends_with(":" + payload)) << line.substr(0, 80);
    // Cutting off the payload leaves a key such as "2:17:", unique to one thread and iteration.
    // The set thus reveals a duplicate that hides a lost line, which the count of 800 alone would
    // miss.
    seen.insert(message.substr(0, message.size() - payload.size()));
  }
  EXPECT_EQ(count, kThreads * kLinesPerThread);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

}  // namespace
}  // namespace zov::logger
