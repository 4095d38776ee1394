#pragma once
// Log levels, from the least to the most verbose. `Off` is only a filter
// setting: no record carries it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zov::logger {

enum class Level : uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
};

// "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// The level named `text`, ignoring case ("info", "WARN", "off"); nullopt for
// anything else.
std::optional<Level> parse_level(std::string_view text);

}  // namespace zov::logger
