// The library's one export.
#include "geyser_plugin_interface.hpp"
#include "plugin/quic_plugin.hpp"

// Unmangled and visible, so it can be looked up by name; the caller owns the object.
extern "C" __attribute__((visibility("default"))) geyser::GeyserPlugin* _create_plugin() {
  return new zov_geyser_plugin::ZovGeyserPlugin();
}
