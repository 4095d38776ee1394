// The built library, loaded the way a node loads it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "geyser_plugin_interface.hpp"
#include "test_config.hpp"

namespace {

using zov_geyser_plugin::testing::plugin_config;
using zov_geyser_plugin::testing::TempDir;

// One dlopen of the library; its logger and other static state are fresh.
class LoadedLibrary {
 public:
  // RTLD_NOW resolves the library's function references at once, so an undefined one fails here
  // and not in the middle of a test. RTLD_LOCAL keeps its symbols from resolving those of
  // libraries loaded later.
  LoadedLibrary() : handle_(dlopen(ZOV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  // A plugin's code, its destructor included, lives in the library, so the plugin must be gone
  // before this runs. The tests declare it after the library, and locals are destroyed in reverse
  // order.
  ~LoadedLibrary() {
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return handle_ != nullptr; }
  void* symbol(const char* name) const { return dlsym(handle_, name); }
  // Gives null when the library does not export the function.
  std::unique_ptr<geyser::GeyserPlugin> create() const {
    auto create = reinterpret_cast<CreatePluginFn>(symbol("_create_plugin"));
    return std::unique_ptr<geyser::GeyserPlugin>(create ? create() : nullptr);
  }

 private:
  void* handle_;
};

// Collects the command's standard output; a command that cannot be started gives an empty string,
// and the exit status is not looked at.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(PluginLibraryTest, ExportsOnlyCreatePlugin) {
  // The third column of nm's output is the symbol name, so one exported symbol gives exactly one
  // line.
  const std::string command = fmt::format("nm -D --defined-only {} | awk '{{print $3}}'", ZOV_PLUGIN_PATH);
  std::string symbols = run(command);
  EXPECT_EQ(symbols, "_create_plugin\n");
}

TEST(PluginLibraryTest, LoadEventsUnloadThroughDlopen) {
  TempDir dir;
  LoadedLibrary lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  auto plugin = lib.create();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->name(), "zov_geyser_plugin");

  geyser::SlotStatus processed{geyser::SlotStatus::Kind::Processed, ""};
  EXPECT_TRUE(plugin->update_slot_status(1, std::nullopt, processed));  // before load: dropped
  ASSERT_TRUE(plugin->on_load(dir.write("config.json", plugin_config()), false));
  EXPECT_TRUE(plugin->update_slot_status(2, 1, processed));
  // A reload without an unload in between: on_load itself stops the previous server before it
  // creates the new one.
  ASSERT_TRUE(plugin->on_load(dir.write("config.json", plugin_config()), true));
  EXPECT_TRUE(plugin->update_slot_status(3, 2, processed));
  plugin->on_unload();
  // After the unload there is no server, so the event is dropped and the call still succeeds.
  EXPECT_TRUE(plugin->update_slot_status(4, 3, processed));
  // A second unload finds nothing left to stop, and the destructor below runs on_unload once more.
  plugin->on_unload();
  plugin.reset();
}

TEST(PluginLibraryTest, FirstLoadWithBadConfigPrintsNothing) {
  TempDir dir;
  LoadedLibrary lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  auto plugin = lib.create();
  ::testing::internal::CaptureStderr();
  // The config is rejected before on_load installs the logger, so the records it logs on the way
  // must not reach stderr.
  auto r = plugin->on_load(dir.write("config.json", R"({"libpath": 1, "quic_plugin": {}})"), false);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, geyser::GeyserPluginError::Kind::ConfigFileReadError);
  EXPECT_TRUE(r.error().to_string().starts_with("Error reading config file. Error message: (invalid type"))
      << r.error().to_string();
  EXPECT_EQ(err, "");
}

TEST(PluginLibraryTest, LogFilterFromEnvironmentOverridesTheFile) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string file_level;
    bool loaded_line_expected;
  };
  // The variable wins in both directions: "info" shows the line although the file says "off", and
  // "off" hides it although the file says "info".
  for (const auto& c : {Case{nullptr, "info", true}, Case{nullptr, "off", false}, Case{"info", "off", true},
                        Case{"off", "info", false}}) {
    if (c.env)
      setenv("ZOV_GEYSER_LOG", c.env, 1);
    else
      unsetenv("ZOV_GEYSER_LOG");
    TempDir dir;
    LoadedLibrary lib;
    ASSERT_TRUE(lib.ok()) << dlerror();
    auto plugin = lib.create();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(plugin->on_load(dir.write("config.json", plugin_config("", c.file_level)), false));
    plugin->on_unload();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("geyser plugin loaded ok ()") != std::string::npos, c.loaded_line_expected)
        << (c.env ? c.env : "unset") << " / " << c.file_level << ": " << err;
  }
  // Environment changes last for the whole process, so the variable is cleared for later tests.
  unsetenv("ZOV_GEYSER_LOG");
}

}  // namespace
