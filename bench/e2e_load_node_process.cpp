/*
 * Starts the running program again as a child process and talks to it over two pipes. spawn wires
 * the pipes and hands their outer ends to a NodeProcess, read_line and send_line exchange lines,
 * and finish closes the input, reaps the child and returns its resource usage. The object owns the
 * child and both descriptors, and -1 marks each one it has given up. After finish no more lines
 * can be sent.
 */
#include "e2e_load_node_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/core.h>

extern char** environ;

namespace zov::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to be called before anything else can change it.
std::string os_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

double secs(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

std::expected<NodeProcess, std::string> NodeProcess::spawn(const std::vector<std::string>& args,
                                                           const std::filesystem::path& log,
                                                           const std::string& preload) {
  int in[2], out[2];
  // Close-on-exec keeps the driver's pipe ends out of the child. The copies that dup2 makes on
  // descriptors 0 and 1 do not inherit the flag and stay open there.
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::unexpected(os_error("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<char*> argv;
  // posix_spawn wants non-const pointers. They point into `args`, whose first entry becomes the
  // child's argv[0].
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (preload.empty() || !std::string_view(*e).starts_with("LD_PRELOAD=")) env_strings.emplace_back(*e);
  if (!preload.empty()) env_strings.push_back("LD_PRELOAD=" + preload);
  // Pointers are taken only once env_strings is complete, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies of these ends. If the driver kept out[1] open, read_line would
  // never see the end of the node's output.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    // posix_spawn returns the error number itself, so it is rc and not errno that is turned into
    // text.
    return std::unexpected(fmt::format("cannot start the node process: {}", std::strerror(rc)));
  }
  return NodeProcess(pid, in[1], out[0]);
}

NodeProcess::NodeProcess(NodeProcess&& other) noexcept
    : pid_(other.pid_), to_node_(other.to_node_), from_node_(other.from_node_), buffered_(std::move(other.buffered_)) {
  // Clears the source, whose destructor would otherwise close the descriptors and kill the child
  // now owned here.
  other.pid_ = -1;
  other.to_node_ = -1;
  other.from_node_ = -1;
}

NodeProcess::~NodeProcess() {
  if (to_node_ >= 0) close(to_node_);
  if (from_node_ >= 0) close(from_node_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::expected<std::string, std::string> NodeProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered text comes first, so a line that has already arrived is returned even with no time
    // left. After "ready\ndo" the call returns "ready" and keeps "do" for the next one.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("the node did not answer in time"));
    pollfd p{from_node_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(os_error("poll"));
    // A timeout or an interrupted poll goes back to the top, where the remaining time is computed
    // anew.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = read(from_node_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("the node process ended early"));
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> NodeProcess::send_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t off = 0;
  // A pipe may take only part of the text, so writing goes on from the offset reached.
  while (off < text.size()) {
    const ssize_t n = write(to_node_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error("write to the node"));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<NodeProcess::Exit, std::string> NodeProcess::finish(std::chrono::milliseconds timeout) {
  // End of input lets a node that still waits for a line shut down by itself. The -1 keeps the
  // destructor from closing the descriptor again.
  if (to_node_ >= 0) {
    close(to_node_);
    to_node_ = -1;
  }
  const auto deadline = Clock::now() + timeout;
  Exit exit;
  rusage usage{};
  for (;;) {
    // With WNOHANG the call returns 0 while the child runs, so the loop checks every 20 ms until
    // the deadline.
    const pid_t r = wait4(pid_, &exit.status, WNOHANG, &usage);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return std::unexpected(os_error("wait4"));
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // This wait may block, since a killed child ends soon.
      if (wait4(pid_, &exit.status, 0, &usage) != pid_) return std::unexpected(os_error("wait4"));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is reaped and its pid may be reused, so the destructor must not signal it.
  pid_ = -1;
  exit.user_secs = secs(usage.ru_utime);
  exit.system_secs = secs(usage.ru_stime);
  exit.max_rss_kib = usage.ru_maxrss;
  return exit;
}

// A raw status of 256 reads as "exit 1", because the exit code lies above the low byte.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

}  // namespace zov::bench
