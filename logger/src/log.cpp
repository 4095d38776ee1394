/*
 * Holds the two atomics behind log statements: the maximum level, checked first, and the pointer
 * to the installed logger.
 */
#include "logger/log.hpp"

namespace zov::logger {

namespace detail {
std::atomic<Level> g_max_level{Level::Off};
}  // namespace detail

namespace {

class DropEverything final : public Logger {
 public:
  bool enabled(Level, std::string_view) const override { return false; }
  void log(const Record&) override {}
  void flush() override {}
  Level max_level() const override { return Level::Off; }
};

// Stands in while no logger is installed, so library_logger can return a reference in either case.
DropEverything g_drop_everything;
std::atomic<Logger*> g_library_logger{nullptr};

}  // namespace

void set_max_level(Level level) { detail::g_max_level.store(level, std::memory_order_relaxed); }

bool set_library_logger(Logger* logger) {
  Logger* expected = nullptr;
  // The exchange succeeds only while the pointer is null. Its release pairs with the acquire in
  // library_logger, so other threads see a fully built logger.
  return g_library_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

Logger& library_logger() {
  Logger* logger = g_library_logger.load(std::memory_order_acquire);
  return logger != nullptr ? *logger : g_drop_everything;
}

bool log_enabled(Level level, std::string_view target) {
  return level_enabled(level) && library_logger().enabled(level, target);
}

}  // namespace zov::logger
