/*
 * Loads a plugin from a shared library through its exported factory function and keeps the plugin
 * and the library handle together as one owner. open either returns a complete pair or closes what
 * it opened, and load then passes the config file on. The destructor unloads the plugin, deletes
 * it and closes the library last, because the plugin's code lives in that library.
 */
#include "tools/plugin_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace zov::tools {
namespace {
std::string last_dl_error(std::string_view fallback) {
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}
}  // namespace

std::expected<PluginLibrary, std::string> PluginLibrary::open(const std::string& path) {
  // Clears any earlier error, so that a later dlerror speaks of this attempt.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(last_dl_error("cannot open " + path));
  auto create = reinterpret_cast<CreatePluginFn>(dlsym(handle, "_create_plugin"));
  if (!create) {
    std::string e = last_dl_error("no _create_plugin in " + path);
    dlclose(handle);
    return std::unexpected(e);
  }
  geyser::GeyserPlugin* plugin = create();
  if (!plugin) {
    dlclose(handle);
    return std::unexpected("_create_plugin of " + path + " returned no plugin");
  }
  return PluginLibrary(handle, plugin);
}

// The source is left empty, so its destructor neither unloads the plugin nor closes the library a
// second time.
PluginLibrary::PluginLibrary(PluginLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), plugin_(std::exchange(other.plugin_, nullptr)) {}

PluginLibrary::~PluginLibrary() {
  if (plugin_) {
    plugin_->on_unload();
    delete plugin_;  // the plugin's own destructor, in the library
  }
  if (handle_) dlclose(handle_);
}

geyser::Result PluginLibrary::load(std::string_view config_file) { return plugin_->on_load(config_file, false); }

}  // namespace zov::tools
