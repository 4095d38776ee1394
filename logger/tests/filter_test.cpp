/*
 * Checks spec parsing, the level chosen for a target, and the level names. A parameterised test
 * parses one spec per case and compares level_for with the expected level. The plain tests cover
 * the rejected directives, enabled, max_level and parse_level.
 */
#include "logger/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zov::logger {
namespace {

struct MatchCase {
  std::string spec;
  std::string target;
  Level expected;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show a case as its spec and
// target instead of raw bytes.
void PrintTo(const MatchCase& c, std::ostream* out) { *out << "'" << c.spec << "' for '" << c.target << "'"; }

class FilterMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(FilterMatchTest, LevelForTarget) {
  const MatchCase& c = GetParam();
  Filter filter = Filter::parse(c.spec);
  EXPECT_EQ(filter.level_for(c.target), c.expected) << "spec '" << c.spec << "' target '" << c.target << "'";
}

// Some cases turn on small differences. "zov_geyser_server_x::y" starts with the prefix, but "_"
// follows it instead of "::", so nothing covers it and the level is Off. In "debug,error" both
// parts have the empty target, so the second overwrites the first. "a=loud" alone falls back to
// Error for every target, while "a=loud,b=debug" keeps a valid directive, gets no fallback and
// leaves a at Off.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterMatchTest,
    testing::Values(
        MatchCase{"info", "zov_geyser_server::quic_server", Level::Info},
        MatchCase{"INFO", "anything", Level::Info},
        MatchCase{"off", "zov_geyser_server", Level::Off},
        // Prefix at a module boundary.
        MatchCase{"zov_geyser_server=debug", "zov_geyser_server", Level::Debug},
        MatchCase{"zov_geyser_server=debug", "zov_geyser_server::quic_server", Level::Debug},
        MatchCase{"zov_geyser_server=debug", "zov_geyser_server_x::y", Level::Off},
        MatchCase{"zov_geyser_server=debug", "zov_geyser_serve", Level::Off},
        MatchCase{"zov_geyser_server=debug", "zov_geyser_plugin::quic_plugin", Level::Off},
        // A bare level applies where no target directive matches.
        MatchCase{"zov_geyser_server=debug,warn", "zov_geyser_plugin::quic_plugin", Level::Warn},
        MatchCase{"warn,zov_geyser_server=debug", "zov_geyser_server::quic_server", Level::Debug},
        // The longest matching prefix wins whatever the order.
        MatchCase{"zov_geyser_server::quic_server=trace,zov_geyser_server=error", "zov_geyser_server::quic_server",
                  Level::Trace},
        MatchCase{"zov_geyser_server=error,zov_geyser_server::quic_server=trace",
                  "zov_geyser_server::quinn_server_loop", Level::Error},
        MatchCase{"zov_geyser_server=error,zov_geyser_server::quic_server=off", "zov_geyser_server::quic_server",
                  Level::Off},
        // A later directive for the same target replaces the earlier one.
        MatchCase{"a=trace,a=warn", "a", Level::Warn},
        MatchCase{"debug,error", "a", Level::Error},
        // A bare target enables everything for it.
        MatchCase{"zov_geyser_common", "zov_geyser_common::dictionary_trainer", Level::Trace},
        MatchCase{"zov_geyser_common", "zov_geyser_server", Level::Off},
        // Spaces around directives and their parts are ignored; empty parts too.
        MatchCase{" a = debug , ,info ", "a", Level::Debug},
        MatchCase{" a = debug , ,info ", "b", Level::Info},
        // Nothing valid: errors still pass.
        MatchCase{"", "a", Level::Error},
        MatchCase{"a=loud", "a", Level::Error},
        // Invalid directives are skipped, valid ones kept.
        MatchCase{"a=loud,b=debug", "a", Level::Off},
        MatchCase{"a=loud,b=debug", "b", Level::Debug}));

// Each rejected part fails for its own reason: "x=loud" has an unknown level, "=info" an empty
// target, and "a=b=c" the level text "b=c". They are listed in spec order and already trimmed, so
// the space before "=info" is gone. The bare "info" is stored with an empty target.
TEST(FilterTest, InvalidDirectivesAreReported) {
  Filter filter = Filter::parse("x=loud, =info,info,a=b=c,y=warn");
  EXPECT_EQ(filter.invalid_directives(), (std::vector<std::string>{"x=loud", "=info", "a=b=c"}));
  EXPECT_EQ(filter.directives(), (std::vector<Filter::Directive>{{"", Level::Info}, {"y", Level::Warn}}));
}

// "noisy::inner" is covered by both directives; the longer prefix wins and caps it at Error,
// although the bare level would let Warn through.
TEST(FilterTest, EnabledComparesWithTheTargetLevel) {
  Filter filter = Filter::parse("info,noisy=error");
  EXPECT_TRUE(filter.enabled(Level::Error, "quiet"));
  EXPECT_TRUE(filter.enabled(Level::Info, "quiet"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "quiet"));
  EXPECT_TRUE(filter.enabled(Level::Error, "noisy::inner"));
  EXPECT_FALSE(filter.enabled(Level::Warn, "noisy::inner"));
}

TEST(FilterTest, MaxLevelIsTheMostVerboseDirective) {
  struct Case {
    const char* spec;
    Level expected;
  };
  // In "debug,debug=info" the first part is a bare level and the second names a target called
  // "debug", since a word before '=' is read as a target. Both directives are kept and the maximum
  // is Debug. The empty spec yields the Error fallback.
  const Case cases[] = {
      {"info", Level::Info},
      {"off", Level::Off},
      {"error,a::b=trace", Level::Trace},
      {"a=off,b=off", Level::Off},
      {"warn,a=off", Level::Warn},
      {"", Level::Error},
      {"debug,debug=info", Level::Debug},
  };
  for (const Case& c : cases) EXPECT_EQ(Filter::parse(c.spec).max_level(), c.expected) << c.spec;
}

TEST(LevelTest, NamesRoundTripIgnoringCase) {
  for (Level level : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    std::string lower(level_name(level));
    // This shift is valid only for capitals, which is all the names contain: 'W' becomes 'w'.
    for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
    EXPECT_EQ(parse_level(level_name(level)), level);
    EXPECT_EQ(parse_level(lower), level);
  }
  // The whole name has to match: "warning" has seven characters and "WARN" four, so the length
  // check rejects it.
  EXPECT_EQ(parse_level("warning"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
}

}  // namespace
}  // namespace zov::logger
