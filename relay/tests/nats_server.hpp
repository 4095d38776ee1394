#pragma once
// Test fixture: a nats-server with JetStream on a loopback port of its own and
// a temporary store, started and stopped by the test. `stop` and `start` keep
// the port and the store, as a restarted server would. A cluster is a few of
// them with routes to each other.
//
// Tests that need one call NATS_SERVER_OR_SKIP() first: without nats-server
// installed they are skipped with a message saying so.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace zov::relay::testing {

inline std::string nats_server_path() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    auto p = std::filesystem::path(dir) / "nats-server";
    if (std::filesystem::exists(p)) return p.string();
  }
  return {};
}

#define NATS_SERVER_OR_SKIP()                                                                                    \
  do {                                                                                                          \
    if (::zov::relay::testing::nats_server_path().empty())                                                      \
      GTEST_SKIP() << "nats-server is not installed (scripts/install-deps.sh installs it); JetStream test skipped"; \
  } while (0)

inline uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

inline bool port_accepts(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

class NatsServer {
 public:
  explicit NatsServer(std::filesystem::path store, std::string name = "n0")
      : store_(std::move(store)), name_(std::move(name)), port_(free_tcp_port()), cluster_port_(free_tcp_port()) {}
  ~NatsServer() { stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Routes to the other members of a cluster, set before the first start.
  void join(const std::vector<const NatsServer*>& cluster) {
    routes_.clear();
    for (const auto* s : cluster)
      if (s != this) routes_ += fmt::format("{}nats://127.0.0.1:{}", routes_.empty() ? "" : ",", s->cluster_port_);
    clustered_ = true;
  }

  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::filesystem::create_directories(store_);
    std::vector<std::string> args = {nats_server_path(), "-a", "127.0.0.1", "-p", std::to_string(port_), "-js",
                                     "-sd", store_.string(), "-n", name_};
    if (clustered_) {
      args.insert(args.end(), {"--cluster_name", "zov", "--cluster",
                               fmt::format("nats://127.0.0.1:{}", cluster_port_), "--routes", routes_});
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its server along
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const auto log = store_.string() + ".log";
      // Nothing of the test's own output stays open in the server.
      if (FILE* f = std::freopen(log.c_str(), "a", stderr)) (void)f;
      if (FILE* f = std::freopen(log.c_str(), "a", stdout)) (void)f;
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("nats://127.0.0.1:{}", port_); }

 private:
  std::filesystem::path store_;
  std::string name_;
  uint16_t port_;
  uint16_t cluster_port_;
  bool clustered_ = false;
  std::string routes_;
  pid_t pid_ = -1;
};

}  // namespace zov::relay::testing
