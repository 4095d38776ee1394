#pragma once
// A folder of its own under the system's temporary one, removed with
// everything in it when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zov::tools::testing {

class TempDir {
 public:
  // `prefix` names the folder: "zov-node-sim" makes /tmp/zov-node-sim-XXXXXX.
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path_); }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zov::tools::testing
