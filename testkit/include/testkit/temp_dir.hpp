#pragma once
// A folder of a test's own under the system's temporary one, removed with
// everything in it when the object goes.
//
// `TempDir dir("zov-plugin")` makes /tmp/zov-plugin-XXXXXX (`TempDir dir`:
// /tmp/zov-test-XXXXXX); a folder that cannot be made throws, so that the
// test fails there and not in a file written nowhere. `write(name, text)`
// puts a file into it, byte for byte, and returns its path.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zov::testkit {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zov-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  std::string write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zov::testkit
