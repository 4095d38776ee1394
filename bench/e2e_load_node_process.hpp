#pragma once
// The driver's handle on a node process: this program started again with
// other arguments, its standard input and output as line channels (see
// e2e_load_node.hpp), its standard error into a log file.
//
// Move-only. The destructor kills and reaps a node still running, so an
// early return never leaves one behind. Not thread-safe.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zov::bench {

class NodeProcess {
 public:
  // `preload`: the node's LD_PRELOAD, in place of this process's; empty:
  // this process's environment as it is.
  static std::expected<NodeProcess, std::string> spawn(const std::vector<std::string>& args,
                                                       const std::filesystem::path& log,
                                                       const std::string& preload = {});
  NodeProcess(NodeProcess&& other) noexcept;
  NodeProcess& operator=(NodeProcess&&) = delete;
  ~NodeProcess();

  // The next line the node writes, without its newline. Fails on a timeout or
  // when the node closed its output.
  std::expected<std::string, std::string> read_line(std::chrono::milliseconds timeout);
  std::expected<void, std::string> send_line(const std::string& line);

  struct Exit {
    int status = 0;  // as wait4 reports it
    double user_secs = 0, system_secs = 0;
    long max_rss_kib = 0;
  };
  // Closes the node's input and reaps it; kills it first if it has not ended
  // within `timeout` (the status then says so).
  std::expected<Exit, std::string> finish(std::chrono::milliseconds timeout);

 private:
  NodeProcess(pid_t pid, int to_node, int from_node) : pid_(pid), to_node_(to_node), from_node_(from_node) {}
  pid_t pid_ = -1;
  int to_node_ = -1;
  int from_node_ = -1;
  std::string buffered_;
};

// A human reading of a wait4 status: "exit 0", "signal 9".
std::string describe_status(int status);

}  // namespace zov::bench
