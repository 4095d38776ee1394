#pragma once
// Log statements of the library.
//
//   ZOV_LOG_INFO("zov_geyser_server::quic_server", "connection from {}", addr);
//
// Every statement first compares its level with the global maximum level (one
// relaxed atomic load, no lock); only when that passes are the arguments
// evaluated, the installed library logger asked, and the message formatted with
// fmt. The global maximum level starts at `Off`, so nothing is logged until a
// logger is installed (see logger/setup.hpp).
//
// All state here is plain static storage of this library (no thread-locals);
// every function is safe to call from any thread.

#include <atomic>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

#include "logger/level.hpp"
#include "logger/logger.hpp"

namespace zov::logger {

namespace detail {
extern std::atomic<Level> g_max_level;
}  // namespace detail

inline Level max_level() { return detail::g_max_level.load(std::memory_order_relaxed); }
void set_max_level(Level level);
inline bool level_enabled(Level level) { return level != Level::Off && level <= max_level(); }

// Installs `logger` (not owned; must live as long as the library) as the one
// library logger. Only the first call succeeds; later calls return false and
// change nothing.
bool set_library_logger(Logger* logger);
// The installed library logger, or one that drops everything.
Logger& library_logger();

// Whether a statement of `level` for `target` would be written now.
bool log_enabled(Level level, std::string_view target);

namespace detail {
template <typename... Args>
void write_log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Logger& logger = library_logger();
  if (!logger.enabled(level, target)) return;
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  logger.log(Record{level, target, std::string_view(message.data(), message.size())});
}
}  // namespace detail

}  // namespace zov::logger

#define ZOV_LOG(level, target, ...)                                   \
  do {                                                                \
    if (::zov::logger::level_enabled(level))                          \
      ::zov::logger::detail::write_log(level, target, __VA_ARGS__);   \
  } while (false)

#define ZOV_LOG_ERROR(target, ...) ZOV_LOG(::zov::logger::Level::Error, target, __VA_ARGS__)
#define ZOV_LOG_WARN(target, ...) ZOV_LOG(::zov::logger::Level::Warn, target, __VA_ARGS__)
#define ZOV_LOG_INFO(target, ...) ZOV_LOG(::zov::logger::Level::Info, target, __VA_ARGS__)
#define ZOV_LOG_DEBUG(target, ...) ZOV_LOG(::zov::logger::Level::Debug, target, __VA_ARGS__)
#define ZOV_LOG_TRACE(target, ...) ZOV_LOG(::zov::logger::Level::Trace, target, __VA_ARGS__)
