// The values that load but break the service, each named in a warning.
#include "plugin/config_warnings.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zov_geyser_plugin {
namespace {

using zov_geyser_common::ConfigQuicPlugin;

// Compares against an empty vector, so a single unexpected warning fails the test. The sound
// values sit right at the edge of what is accepted, which pins the limits from the quiet side; the
// next test pins them from the other side.
TEST(ConfigWarningsTest, DefaultsAndSoundValuesGiveNone) {
  EXPECT_EQ(config_warnings(ConfigQuicPlugin{}), std::vector<std::string>{});
  ConfigQuicPlugin sound;
  sound.log_level = "zov_geyser_server=debug,warn";
  // Two is the lowest count without a warning: the first stream carries dictionaries, which leaves
  // one for data.
  sound.quic_parameters.max_number_of_streams_per_client = 2;
  // Above 32 bits yet accepted, because only a zero low half is reported: 4294967297 leaves 1,
  // while 4294967296 leaves 0.
  sound.quic_parameters.recieve_window_size = (1ull << 32) + 1;  // low 32 bits: 1
  sound.dictionary_compression_config.update_interval_secs = 1;
  // The smallest size that can still be trained; 255 draws a warning below.
  sound.dictionary_compression_config.max_dictionary_size = 256;
  EXPECT_EQ(config_warnings(sound), std::vector<std::string>{});
  // Switching logging off is a choice, not a fault.
  for (const char* off : {"off", "OFF", "zov_geyser_plugin=off"}) {
    SCOPED_TRACE(off);
    ConfigQuicPlugin quiet;
    quiet.log_level = off;
    EXPECT_EQ(config_warnings(quiet), std::vector<std::string>{});
  }
}

// Each case breaks one setting and expects the full text of one warning, so rewording a message in
// the code means changing it here as well.
TEST(ConfigWarningsTest, EachBreakingValueIsNamedWithWhatItCauses) {
  struct Case {
    const char* name;
    std::function<void(ConfigQuicPlugin&)> set;
    std::string warning;
  };
  // The prefixes and endings shared by several cases; the value as printed goes between them, as
  // in streams + "0" + no_data_stream.
  const std::string streams = "quic_plugin.quic_parameters.max_number_of_streams_per_client is ";
  const std::string no_data_stream =
      ": no data stream is opened (the first stream carries dictionaries), so subscribers receive no events";
  const std::string window = "quic_plugin.quic_parameters.recieve_window_size is ";
  const std::string no_window =
      ": the receive windows are its low 32 bits, 0, so subscribers cannot send their filters and receive nothing";
  // The three window cases are multiples of 2^32, namely 0, 1 and 3 times, so the low 32 bits are
  // 0 in each although two of the values are large.
  const Case cases[] = {
      {"no stream", [](auto& c) { c.quic_parameters.max_number_of_streams_per_client = 0; }, streams + "0" + no_data_stream},
      {"dictionary stream only", [](auto& c) { c.quic_parameters.max_number_of_streams_per_client = 1; },
       streams + "1" + no_data_stream},
      {"more streams than a subscriber allows",
       [](auto& c) { c.quic_parameters.max_number_of_streams_per_client = UINT64_MAX; },
       streams + "18446744073709551615: a subscriber that allows fewer concurrent streams (this system's client "
                 "allows 100) never gets all its streams and receives no events"},
      {"window 0", [](auto& c) { c.quic_parameters.recieve_window_size = 0; }, window + "0" + no_window},
      {"window 2^32", [](auto& c) { c.quic_parameters.recieve_window_size = 1ull << 32; },
       window + "4294967296" + no_window},
      {"window 3 * 2^32", [](auto& c) { c.quic_parameters.recieve_window_size = 3ull << 32; },
       window + "12884901888" + no_window},
      {"interval 0", [](auto& c) { c.dictionary_compression_config.update_interval_secs = 0; },
       "quic_plugin.dictionary_compression_config.update_interval_secs is 0: training passes are one second apart "
       "instead (without a pause every pass would train and rewrite the dictionary file)"},
      {"dictionary above 64 KiB", [](auto& c) { c.dictionary_compression_config.max_dictionary_size = 65537; },
       "quic_plugin.dictionary_compression_config.max_dictionary_size is 65537: dictionaries are at most 65536 bytes"},
      {"dictionary too small to train", [](auto& c) { c.dictionary_compression_config.max_dictionary_size = 255; },
       "quic_plugin.dictionary_compression_config.max_dictionary_size is 255: below 256 bytes every training fails, "
       "so payloads stay on LZ4"},
      {"level read as a target", [](auto& c) { c.log_level = "verbose"; },
       "quic_plugin.log_level \"verbose\" lets no record of this plugin through: nothing will be logged (levels are "
       "error, warn, info, debug, trace, off)"},
      {"invalid directive", [](auto& c) { c.log_level = "info,zov_geyser_server=loud"; },
       "quic_plugin.log_level: the directive 'zov_geyser_server=loud' is invalid and ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new default config per case keeps one case's bad value from adding a warning to the next.
    ConfigQuicPlugin config;
    c.set(config);
    // Equality with a one-element vector also checks that the bad value causes no second warning.
    EXPECT_EQ(config_warnings(config), std::vector<std::string>{c.warning});
  }
}

// An interval of 0 and a size below 256 each draw a warning while dictionaries are on. With
// disable_dictionary set, neither value may be reported.
TEST(ConfigWarningsTest, DictionaryValuesDoNotMatterWhenDictionariesAreOff) {
  ConfigQuicPlugin config;
  config.dictionary_compression_config.disable_dictionary = true;
  config.dictionary_compression_config.update_interval_secs = 0;
  config.dictionary_compression_config.max_dictionary_size = 0;
  EXPECT_EQ(config_warnings(config), std::vector<std::string>{});
}

}  // namespace
}  // namespace zov_geyser_plugin
