#pragma once
// A Geyser plugin library loaded the way a node loads it: dlopen, look up and
// call `_create_plugin`, then `on_load` with a configuration file. On
// destruction: `on_unload`, delete the plugin object, dlclose, always in that
// order, whether or not `on_load` succeeded.
//
// Move-only. `plugin()` may be used from several threads at once for the
// event operations (the plugin allows that); `load` must not run concurrently
// with anything else.

#include <expected>
#include <string>
#include <string_view>

#include "geyser_plugin_interface.hpp"

namespace zov::tools {

class PluginLibrary {
 public:
  // Fails with the loader's message when the library cannot be opened, has no
  // `_create_plugin`, or that returns no plugin.
  static std::expected<PluginLibrary, std::string> open(const std::string& path);

  PluginLibrary(PluginLibrary&& other) noexcept;
  PluginLibrary& operator=(PluginLibrary&&) = delete;
  PluginLibrary(const PluginLibrary&) = delete;
  ~PluginLibrary();

  // on_load(config_file, false).
  geyser::Result load(std::string_view config_file);
  geyser::GeyserPlugin& plugin() { return *plugin_; }

 private:
  PluginLibrary(void* handle, geyser::GeyserPlugin* plugin) : handle_(handle), plugin_(plugin) {}
  void* handle_;
  geyser::GeyserPlugin* plugin_;
};

}  // namespace zov::tools
