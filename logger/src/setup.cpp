/*
 * Keeps the current logger behind a shared mutex and routes library requests to it through one
 * static shim. The library logger can be installed only once, so the shim stays in place while
 * replace_logger changes what is behind it. setup_with_default builds its logger from the
 * environment and hands it over the same way.
 */
#include "logger/setup.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "logger/filter.hpp"
#include "logger/log.hpp"
#include "logger/stderr_logger.hpp"

namespace zov::logger {

namespace {

struct CurrentLogger {
  mutable std::shared_mutex mutex;
  std::unique_ptr<Logger> logger;
};

// A function-local static is built on first use, so it is ready even for calls made during static
// initialisation.
CurrentLogger& current() {
  static CurrentLogger instance;
  return instance;
}

LoggerShim g_shim;

}  // namespace

bool LoggerShim::enabled(Level level, std::string_view target) const {
  CurrentLogger& c = current();
  std::shared_lock lock(c.mutex);
  return c.logger != nullptr && c.logger->enabled(level, target);
}

void LoggerShim::log(const Record& record) {
  CurrentLogger& c = current();
  std::shared_lock lock(c.mutex);
  // The read lock is held through the call, so the logger cannot be swapped out and destroyed
  // while it writes.
  if (c.logger != nullptr) c.logger->log(record);
}

Level LoggerShim::max_level() const {
  CurrentLogger& c = current();
  std::shared_lock lock(c.mutex);
  return c.logger != nullptr ? c.logger->max_level() : Level::Off;
}

void replace_logger(std::unique_ptr<Logger> logger) {
  set_max_level(logger != nullptr ? logger->max_level() : Level::Off);
  CurrentLogger& c = current();
  {
    std::unique_lock lock(c.mutex);
    c.logger.swap(logger);
  }
  logger.reset();  // the previous logger, destroyed outside the lock
  set_library_logger(&g_shim);
}

void setup_with_default(std::string_view default_filter) {
  const char* filter_env = std::getenv(kFilterEnvVar);
  // A variable that is set but empty still beats the default, and an empty spec parses to errors
  // only.
  std::string spec = filter_env != nullptr ? std::string(filter_env) : std::string(default_filter);
  const char* style_env = std::getenv(kStyleEnvVar);
  WriteStyle style = WriteStyle::Auto;
  if (style_env != nullptr) style = parse_write_style(style_env).value_or(WriteStyle::Auto);

  Filter filter = Filter::parse(spec);
  for (const std::string& directive : filter.invalid_directives()) {
    write_to_stderr(fmt::format("warning: invalid logging directive '{}', ignoring it\n", directive));
  }
  replace_logger(std::make_unique<StderrLogger>(std::move(filter), style));
}

}  // namespace zov::logger
