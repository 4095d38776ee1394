#pragma once
// Which records pass, from a directive list such as "info" or
// "zov_geyser_server=debug,warn".
//
// Directives are separated by commas; surrounding spaces are ignored. Each is
//   level          applies to every target
//   target=level   applies to `target` and the module paths below it
//   target         same as target=trace
// Level names ignore case; "off" switches logging off. A target directive
// matches a record's target when it equals it or is a prefix of it ending at a
// "::" boundary ("zov_geyser_server" matches "zov_geyser_server::quic_server",
// not "zov_geyser_server_x"). The longest matching directive decides; a later
// directive for the same target replaces an earlier one. Records matching no
// directive are dropped. A directive list without any valid directive lets
// errors through, so that errors are never silenced by a typo.
//
// Invalid directives ("x=loud", "=info", "a=b=c") are skipped and kept in
// `invalid_directives()` so that the caller can report them.
//
// A Filter is an immutable value after `parse`; concurrent reads are safe.

#include <string>
#include <string_view>
#include <vector>

#include "logger/level.hpp"

namespace zov::logger {

class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    Level level = Level::Off;
    bool operator==(const Directive&) const = default;
  };

  static Filter parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const { return level <= level_for(target); }
  // The most verbose level let through for `target`.
  Level level_for(std::string_view target) const;
  // The most verbose level let through for any target.
  Level max_level() const;

  const std::vector<Directive>& directives() const { return directives_; }
  const std::vector<std::string>& invalid_directives() const { return invalid_; }

 private:
  std::vector<Directive> directives_;
  std::vector<std::string> invalid_;
};

}  // namespace zov::logger
