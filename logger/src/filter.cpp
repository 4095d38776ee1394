/*
 * Turns a comma-separated spec into directives, each a target prefix with a level, and finds the
 * level that applies to a module path. Parsing keeps one directive per target and at least one in
 * total, and sets rejected parts aside. Lookup picks the longest covering prefix; one directive
 * per target means there are no ties.
 */
#include "logger/filter.hpp"

#include <algorithm>

namespace zov::logger {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Whether a directive for `prefix` covers the module path `target`.
bool covers(std::string_view prefix, std::string_view target) {
  // An empty prefix comes from a bare level and covers every target.
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The prefix must end at a module boundary: "a::b" covers "a::b::c" but not "a::bc".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

bool valid_target(std::string_view target) {
  return !target.empty() && target.find_first_of(" \t=") == std::string_view::npos;
}

}  // namespace

Filter Filter::parse(std::string_view spec) {
  Filter filter;
  auto add = [&filter](std::string target, Level level) {
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      same->level = level;
    } else {
      filter.directives_.push_back(Directive{std::move(target), level});
    }
  };

  while (!spec.empty()) {
    auto comma = spec.find(',');
    // Without a comma, find gives npos and substr takes the whole rest.
    std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;

    // Splits at the first '=', so "a=b=c" leaves "b=c" as the level, which does not parse.
    auto equals = part.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        add("", *level);
      } else if (valid_target(part)) {
        add(std::string(part), Level::Trace);
      } else {
        filter.invalid_.emplace_back(part);
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, equals));
    auto level = parse_level(trim(part.substr(equals + 1)));
    if (!valid_target(target) || !level) {
      filter.invalid_.emplace_back(part);
      continue;
    }
    add(std::string(target), *level);
  }

  // "" and "a=loud" end up here and let errors through; "off" is itself a directive and stays off.
  if (filter.directives_.empty()) filter.directives_.push_back(Directive{"", Level::Error});
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // The null check lets an empty prefix, of length 0, become the first match.
    if (covers(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  return best == nullptr ? Level::Off : best->level;
}

Level Filter::max_level() const {
  Level most = Level::Off;
  for (const Directive& d : directives_) most = std::max(most, d.level);
  return most;
}

}  // namespace zov::logger
