/*
 * Converts levels to names and back through one table indexed by the numeric value of the level.
 */
#include "logger/level.hpp"

#include <array>
#include <cctype>

namespace zov::logger {

namespace {
// The order must follow the values 0 to 5 of Level, because the index is cast to a level and back.
constexpr std::array<std::string_view, 6> kNames = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // toupper is undefined for negative char values, hence the casts to unsigned char.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

std::string_view level_name(Level level) {
  auto index = static_cast<std::size_t>(level);
  return index < kNames.size() ? kNames[index] : "?";
}

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (equals_ignoring_case(text, kNames[i])) return static_cast<Level>(i);
  }
  return std::nullopt;
}

}  // namespace zov::logger
