#pragma once
// The interface of a logger: decides which records pass and writes them.
//
// Implementations must be safe to call from several threads at once; the
// library calls them from any thread that logs.

#include <string_view>

#include "logger/level.hpp"

namespace zov::logger {

// One log statement. The views are only valid for the duration of the call
// that receives the record.
struct Record {
  Level level = Level::Info;
  std::string_view target;  // the module path, e.g. "zov_geyser_server::quic_server"
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Whether a record of `level` for `target` would be written.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Writes `record` if it passes the filter.
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
  // The most verbose level that passes for some target; `Off` if none does.
  virtual Level max_level() const = 0;
};

}  // namespace zov::logger
