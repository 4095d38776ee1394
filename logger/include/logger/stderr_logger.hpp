#pragma once
// The logger that writes records to standard error, one line each:
//   [2026-12-22T13:37:21.123456789Z INFO  zov_geyser_server::quic_server] message
// The timestamp is UTC with nanoseconds; the level is padded to five columns
// and coloured when the output is styled.
//
// Thread-safe: each line is assembled first and written with one write call
// under a mutex, so lines of concurrent threads never interleave.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logger/filter.hpp"
#include "logger/logger.hpp"

namespace zov::logger {

enum class WriteStyle {
  Auto,    // colour when standard error is a terminal
  Always,
  Never,
};

// "auto", "always", "never" (ignoring case); nullopt for anything else.
std::optional<WriteStyle> parse_write_style(std::string_view text);

// The output line for `record` written at `when`, newline included.
std::string format_line(const Record& record, std::chrono::system_clock::time_point when, bool coloured);

class StderrLogger final : public Logger {
 public:
  StderrLogger(Filter filter, WriteStyle style);

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void log(const Record& record) override;
  void flush() override {}
  Level max_level() const override { return filter_.max_level(); }

  bool coloured() const { return coloured_; }

 private:
  const Filter filter_;
  const bool coloured_;
  std::mutex write_mutex_;
};

// Writes all of `text` to standard error, retrying on partial writes and EINTR.
void write_to_stderr(std::string_view text);

}  // namespace zov::logger
