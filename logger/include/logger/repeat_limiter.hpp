#pragma once
// Rate limit for a log statement that can repeat at the rate of node events
// (every publish after the server failed to start, say): at most one line per
// interval, and that line tells how many identical ones it stands for.
//
//   zov::logger::RepeatLimiter limiter;   // one per statement, e.g. at namespace scope
//   ZOV_LOG_ERROR_LIMITED(limiter, kTarget, "Error sending message: {}", "channel closed");
//
// writes "Error sending message: channel closed" the first time, then nothing
// until the interval has passed; the next line that gets through reads
// "Error sending message: channel closed (41 identical lines suppressed since
// the last one)". The text of the line itself is unchanged.
//
// Threading: `admit` is lock-free (two atomics) and may be called from any
// number of threads at once; a node thread never waits on it. Under
// contention the counts are exact in total, and at most one line per interval
// is let through.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>

#include "logger/log.hpp"

namespace zov::logger {

inline constexpr std::chrono::seconds kRepeatInterval{10};

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  using NowFunction = Clock::time_point (*)();

  // `now` reads the time (a test passes its own clock).
  constexpr explicit RepeatLimiter(Clock::duration interval = kRepeatInterval, NowFunction now = &Clock::now)
      : interval_(interval.count()), now_(now) {}

  struct Decision {
    bool write = false;
    uint64_t suppressed = 0;  // when writing: the lines held back since the last one written
  };

  // Whether a line due now is written.
  Decision admit() {
    const Clock::rep at = now_().time_since_epoch().count();
    Clock::rep next = next_.load(std::memory_order_relaxed);
    if (at >= next && next_.compare_exchange_strong(next, at + interval_, std::memory_order_relaxed))
      return Decision{true, suppressed_.exchange(0, std::memory_order_relaxed)};
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return Decision{};
  }

 private:
  const Clock::rep interval_;
  const NowFunction now_;
  std::atomic<Clock::rep> next_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<uint64_t> suppressed_{0};
};

namespace detail {
template <typename... Args>
void write_limited_log(RepeatLimiter& limiter, Level level, std::string_view target,
                       fmt::format_string<Args...> format, Args&&... args) {
  const RepeatLimiter::Decision decision = limiter.admit();
  if (!decision.write) return;
  Logger& logger = library_logger();
  if (!logger.enabled(level, target)) return;
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  if (decision.suppressed > 0)
    fmt::format_to(std::back_inserter(message), " ({} identical lines suppressed since the last one)",
                   decision.suppressed);
  logger.log(Record{level, target, std::string_view(message.data(), message.size())});
}
}  // namespace detail

}  // namespace zov::logger

#define ZOV_LOG_LIMITED(limiter, level, target, ...)                                  \
  do {                                                                                \
    if (::zov::logger::level_enabled(level))                                          \
      ::zov::logger::detail::write_limited_log(limiter, level, target, __VA_ARGS__);  \
  } while (false)

#define ZOV_LOG_ERROR_LIMITED(limiter, target, ...) \
  ZOV_LOG_LIMITED(limiter, ::zov::logger::Level::Error, target, __VA_ARGS__)
#define ZOV_LOG_WARN_LIMITED(limiter, target, ...) \
  ZOV_LOG_LIMITED(limiter, ::zov::logger::Level::Warn, target, __VA_ARGS__)
