/*
 * Collects warnings by running four independent checks over one configuration, each appending
 * finished texts to a shared list. Nothing is rejected or changed, so a value that triggers a
 * warning is still passed on as written. The limits come from the client transport defaults, the
 * dictionary constants and the log filter rather than from copies here, so the warnings follow
 * when those change.
 */
#include "plugin/config_warnings.hpp"

#include <fmt/format.h>

#include "common/dictionary.hpp"
#include "logger/filter.hpp"
#include "quic/client_config.hpp"

namespace zov_geyser_plugin {
namespace {

using zov_geyser_common::ConfigQuicPlugin;

// Selects the part of the window size that takes effect. 4294967296 is not zero, yet its low 32
// bits are.
constexpr uint64_t kLow32Bits = 0xFFFFFFFFu;

// The log targets of this plugin's modules.
constexpr std::string_view kPluginTargets[] = {"zov_geyser_plugin::quic_plugin", "zov_geyser_server::quic_server",
                                               "zov_geyser_server::quinn_server_loop",
                                               "zov_geyser_common::dictionary_trainer"};

void add_stream_warnings(const ConfigQuicPlugin& config, std::vector<std::string>& out) {
  const uint64_t streams = config.quic_parameters.max_number_of_streams_per_client;
  const uint64_t client_limit = zov::quic::client_transport_defaults().max_concurrent_uni_streams;
  // At most one of the two stream warnings is given. A value equal to the client's limit passes,
  // since the second test is strict.
  if (streams <= 1) {
    out.push_back(fmt::format(
        "quic_plugin.quic_parameters.max_number_of_streams_per_client is {}: no data stream is opened (the first "
        "stream carries dictionaries), so subscribers receive no events",
        streams));
  } else if (streams > client_limit) {
    out.push_back(fmt::format(
        "quic_plugin.quic_parameters.max_number_of_streams_per_client is {}: a subscriber that allows fewer "
        "concurrent streams (this system's client allows {}) never gets all its streams and receives no events",
        streams, client_limit));
  }
}

void add_window_warning(const ConfigQuicPlugin& config, std::vector<std::string>& out) {
  const uint64_t window = config.quic_parameters.recieve_window_size;
  // 4294967296 masks to 0 and is reported with its full value; 4294967297 masks to 1 and is not
  // reported, however small that window is.
  if ((window & kLow32Bits) != 0) return;
  out.push_back(fmt::format(
      "quic_plugin.quic_parameters.recieve_window_size is {}: the receive windows are its low 32 bits, 0, so "
      "subscribers cannot send their filters and receive nothing",
      window));
}

void add_dictionary_warnings(const ConfigQuicPlugin& config, std::vector<std::string>& out) {
  const auto& dictionaries = config.dictionary_compression_config;
  // With dictionaries disabled, the interval and the size are not checked at all.
  if (dictionaries.disable_dictionary) return;
  if (dictionaries.update_interval_secs == 0) {
    out.push_back(
        "quic_plugin.dictionary_compression_config.update_interval_secs is 0: training passes are one second apart "
        "instead (without a pause every pass would train and rewrite the dictionary file)");
  }
  // Both bounds are themselves accepted. This check is separate from the interval check, so one
  // configuration can produce both warnings.
  if (dictionaries.max_dictionary_size > zov_geyser_common::kMaxDictionarySize) {
    out.push_back(fmt::format(
        "quic_plugin.dictionary_compression_config.max_dictionary_size is {}: dictionaries are at most {} bytes",
        dictionaries.max_dictionary_size, zov_geyser_common::kMaxDictionarySize));
  } else if (dictionaries.max_dictionary_size < zov_geyser_common::kMinDictionarySize) {
    out.push_back(fmt::format(
        "quic_plugin.dictionary_compression_config.max_dictionary_size is {}: below {} bytes every training fails, "
        "so payloads stay on LZ4",
        dictionaries.max_dictionary_size, zov_geyser_common::kMinDictionarySize));
  }
}

void add_log_level_warnings(const ConfigQuicPlugin& config, std::vector<std::string>& out) {
  // Parsing does not stop at a bad directive: bad ones are collected for the loop below, and the
  // filter is still used to work out the levels.
  const zov::logger::Filter filter = zov::logger::Filter::parse(config.log_level);
  for (const std::string& directive : filter.invalid_directives()) {
    out.push_back(fmt::format("quic_plugin.log_level: the directive '{}' is invalid and ignored", directive));
  }
  // "off" (for everything or for a target) is a choice; anything else that lets
  // no record of the plugin through is a typo, such as "verbose" (read as the
  // name of a target).
  bool any_enabled = false;
  // One target that can log is enough to suppress the warning, even if the other three are silent.
  for (std::string_view target : kPluginTargets)
    any_enabled = any_enabled || filter.level_for(target) != zov::logger::Level::Off;
  bool chose_off = false;
  // An explicit off counts whichever target it names. For plain "off", no target is enabled but
  // this flag is set, so no warning follows.
  for (const auto& directive : filter.directives()) chose_off = chose_off || directive.level == zov::logger::Level::Off;
  if (!any_enabled && !chose_off) {
    out.push_back(fmt::format(
        "quic_plugin.log_level \"{}\" lets no record of this plugin through: nothing will be logged (levels are "
        "error, warn, info, debug, trace, off)",
        config.log_level));
  }
}

}  // namespace

// The order of these calls is the order of the returned texts, which the header promises to be
// that of the keys.
std::vector<std::string> config_warnings(const ConfigQuicPlugin& config) {
  std::vector<std::string> out;
  add_log_level_warnings(config, out);
  add_stream_warnings(config, out);
  add_window_warning(config, out);
  add_dictionary_warnings(config, out);
  return out;
}

}  // namespace zov_geyser_plugin
