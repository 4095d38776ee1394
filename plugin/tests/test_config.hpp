#pragma once
// Writes plugin configuration files into a fresh temporary directory.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zov_geyser_plugin::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zov-plugin-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

  std::string write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    std::ofstream(file) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// A configuration on an ephemeral loopback port, with extra `quic_plugin` keys.
inline std::string plugin_config(const std::string& extra = "", const std::string& log_level = "off") {
  std::string text = R"({"libpath": "x", "quic_plugin": {"address": "127.0.0.1:0", "log_level": ")" + log_level + "\"";
  if (!extra.empty()) text += ", " + extra;
  return text + "}}";
}

}  // namespace zov_geyser_plugin::testing
