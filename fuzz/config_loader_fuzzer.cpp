// The plugin's configuration file: any text through the loader, and every
// configuration it accepts through the load-time checks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/config_loader.hpp"
#include "plugin/config_warnings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  auto config = zov_geyser_common::load_from_str(text, &warnings);
  if (config) (void)zov_geyser_plugin::config_warnings(config->quic_plugin);
  if (!config && config.error().detail.empty()) __builtin_trap();  // every refusal says why
  return 0;
}
