#pragma once
// The library's process logger: a `LoggerShim` installed once as the library
// logger, forwarding to a current logger that can be replaced at any time.
//
// The current logger is owned here and guarded by a read-write lock: the shim
// holds the read lock while it forwards a request, `replace_logger` holds the
// write lock only while swapping. All functions are thread-safe.

#include <memory>
#include <string_view>

#include "logger/logger.hpp"

namespace zov::logger {

// Environment variables read by `setup_with_default`.
inline constexpr const char* kFilterEnvVar = "ZOV_GEYSER_LOG";
inline constexpr const char* kStyleEnvVar = "ZOV_GEYSER_LOG_STYLE";

// Forwards every request to the current logger under the read lock; drops
// everything while there is none. Its flush does nothing.
class LoggerShim final : public Logger {
 public:
  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;
  void flush() override {}
  Level max_level() const override;
};

// Makes `logger` the current logger (the previous one is destroyed): sets the
// global maximum level to `logger->max_level()`, swaps under the write lock and
// installs the shim as the library logger if no library logger is installed
// yet. A null `logger` switches logging off.
void replace_logger(std::unique_ptr<Logger> logger);

// Installs a standard-error logger (logger/stderr_logger.hpp) with
// `default_filter`, or with the value of ZOV_GEYSER_LOG when that variable is
// set. The output style comes from ZOV_GEYSER_LOG_STYLE ("auto", "always",
// "never"; "auto" when unset or unrecognised). Invalid directives are reported
// once each on standard error and otherwise ignored.
void setup_with_default(std::string_view default_filter);

}  // namespace zov::logger
