#pragma once
// The values of a configuration that load but quietly break the service: a
// receive window of 0, no data stream, more streams than a subscriber allows,
// a dictionary size the trainer cannot honour, a training interval of 0, a
// log level that lets nothing through. Each warning names the key and says
// what the value causes; the plugin logs them at WARN when it loads, with the
// configuration loader's warnings about misspelt keys in the nested objects.
// The values keep their meaning (the trainer waits at least a second on its
// own).
//
// Pure functions; thread-safe.

#include <string>
#include <vector>

#include "common/config.hpp"

namespace zov_geyser_plugin {

// One text per questionable value, in the order of the keys; empty when every
// value is sound.
std::vector<std::string> config_warnings(const zov_geyser_common::ConfigQuicPlugin& config);

}  // namespace zov_geyser_plugin
