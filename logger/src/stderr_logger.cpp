/*
 * Formats a record as one timestamped line and writes it to standard error. StderrLogger::log
 * filters first, formats without a lock, and holds the mutex only while the bytes go out. Whether
 * to colour is settled once, in the constructor.
 */
#include "logger/stderr_logger.hpp"

#include <cerrno>
#include <ctime>
#include <iterator>

#include <unistd.h>

#include <fmt/format.h>

namespace zov::logger {

namespace {

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";  // red
    case Level::Warn: return "\x1b[33m";   // yellow
    case Level::Info: return "\x1b[32m";   // green
    case Level::Debug: return "\x1b[34m";  // blue
    case Level::Trace: return "\x1b[36m";  // cyan
    case Level::Off: break;
  }
  return "";
}

constexpr std::string_view kColourReset = "\x1b[0m";

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace

std::optional<WriteStyle> parse_write_style(std::string_view text) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    // Maps ASCII letters only, so the locale has no influence.
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  std::string value = lower(text);
  if (value == "auto") return WriteStyle::Auto;
  if (value == "always") return WriteStyle::Always;
  if (value == "never") return WriteStyle::Never;
  return std::nullopt;
}

std::string format_line(const Record& record, std::chrono::system_clock::time_point when, bool coloured) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  // floor rounds down even before 1970, which keeps nanos within 0 to 999999999: half a second
  // before the epoch gives second -1 and 500000000 nanos.
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  auto nanos = (since_epoch - seconds).count();
  std::time_t whole_seconds = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole_seconds, &utc);

  fmt::memory_buffer line;
  auto out = std::back_inserter(line);
  // tm counts years from 1900 and months from 0. The width 09 keeps leading zeros, so 5 ns prints
  // as 000000005.
  fmt::format_to(out, "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z ", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, nanos);
  if (coloured) {
    // Only the name is padded; the escape sequences stay outside the field and do not count
    // towards its five columns.
    fmt::format_to(out, "{}{:<5}{}", level_colour(record.level), level_name(record.level), kColourReset);
  } else {
    fmt::format_to(out, "{:<5}", level_name(record.level));
  }
  fmt::format_to(out, " {}] {}\n", record.target, record.message);
  return fmt::to_string(line);
}

StderrLogger::StderrLogger(Filter filter, WriteStyle style)
    : filter_(std::move(filter)),
      coloured_(style == WriteStyle::Always || (style == WriteStyle::Auto && stderr_is_terminal())) {}

void StderrLogger::log(const Record& record) {
  // Checked again here because the current logger may have been replaced between the caller's
  // enabled and this call.
  if (!enabled(record.level, record.target)) return;
  std::string line = format_line(record, std::chrono::system_clock::now(), coloured_);
  std::lock_guard lock(write_mutex_);
  write_to_stderr(line);
}

void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // write may accept only part: if 60 of 100 bytes went out, the next round sends the other 40.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace zov::logger
