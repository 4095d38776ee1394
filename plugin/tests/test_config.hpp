#pragma once
// Writes plugin configuration files into a fresh temporary directory, and
// builds the arguments of the event calls.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "geyser_plugin_interface.hpp"
#include "testkit/temp_dir.hpp"

namespace zov_geyser_plugin::testing {

using zov::testkit::TempDir;

// A configuration on an ephemeral loopback port, with extra `quic_plugin` keys.
inline std::string plugin_config(const std::string& extra = "", const std::string& log_level = "off") {
  std::string text = R"({"libpath": "x", "quic_plugin": {"address": "127.0.0.1:0", "log_level": ")" + log_level + "\"";
  if (!extra.empty()) text += ", " + extra;
  return text + "}}";
}

// A slot status of `kind` without the text of a dead slot.
inline geyser::SlotStatus slot_status(geyser::SlotStatus::Kind kind) { return {kind, ""}; }

}  // namespace zov_geyser_plugin::testing
