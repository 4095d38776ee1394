// The zov-geyser-subscribe command, run as a process against the loaded
// plugin: what goes to which stream, its exit statuses, and --reconnect.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugin_host.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the command
// inherits the test's environment.
extern char** environ;

namespace e2e {
namespace {

// The command running in the background, its output going to files.
class RunningCommand {
 public:
  RunningCommand(const std::filesystem::path& dir, std::vector<std::string> args)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    // The path goes in before any pointer is taken, because inserting moves the strings and would
    // invalidate pointers from data(). The closing null marks the end of argv.
    args.insert(args.begin(), ZOV_SUBSCRIBE_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both files are opened in the child as descriptors 1 and 2. Truncation matters because
    // several commands run in the same directory, one after another, and must not see each other's
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, ZOV_SUBSCRIBE_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a command that is still running, for instance after a failed assertion. The
  // guard is essential: kill with a pid of -1 would signal every process the test is allowed to
  // signal.
  ~RunningCommand() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or -1 when it did not exit by itself within `timeout`.
  int wait(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the command is still running, which keeps the timeout
      // effective.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may be reused by another process, so it is forgotten and the
        // destructor leaves it alone.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Call this only while the command has not been reaped by wait(), since pid_ is -1 afterwards.
  void signal(int number) { ::kill(pid_, number); }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }
  // Calls `step` until `text` of `which()` holds `needle`.
  template <typename Step>
  bool until(const std::string& needle, bool in_stdout, Step step, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The text is looked for before each step, so nothing is published once it is there. The
      // file is read anew every round because the command keeps appending to it.
      if ((in_stdout ? out() : err()).find(needle) != std::string::npos) return true;
      step();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  // A file that is missing or still empty gives an empty string, so polling may begin before the
  // command has written anything.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
};

class SubscribeCommandTest : public ::testing::Test {
 protected:
  std::string address() const { return "127.0.0.1:" + std::to_string(host->port()); }

  StderrCapture log;
  TempDir dir;
  std::unique_ptr<PluginHost> host = std::make_unique<PluginHost>(dir.path());
};

TEST_F(SubscribeCommandTest, StatisticsGoToStdoutAndDiagnosticsToStderr) {
  ASSERT_TRUE(host->load({}));
  RunningCommand command(dir.path(), {"--address", address(), "--slots", "--output", "stats", "--duration", "3"});
  EXPECT_TRUE(command.until("subscribed to " + address(), false, [] {}));
  // Slots are published until a statistics line shows one, since the first may go out before the
  // filters apply. The limit of 199 slots at 20 ms each ends the loop after about four seconds.
  for (uint64_t slot = 1; command.out().find("slot=") == std::string::npos && slot < 200; ++slot) {
    (void)host->slot(slot);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(command.wait(), 0);
  EXPECT_NE(command.out().find("total: "), std::string::npos) << command.out();
  EXPECT_NE(command.out().find("slot "), std::string::npos) << "the total counts slots: " << command.out();
  EXPECT_EQ(command.err().find("total: "), std::string::npos) << command.err();
}

TEST_F(SubscribeCommandTest, TheExitStatusTellsWhatEndedIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stderr_part;
  };
  // A port with no server behind it, so the connection attempt goes unanswered and gives status 1.
  // The cases with unusable arguments expect 2.
  const std::string nobody = "127.0.0.1:" + std::to_string(free_udp_port());
  const Case cases[] = {
      {"no server", {"--address", nobody, "--slots", "--connect-timeout", "0.3"}, 1, "no answer from " + nobody},
      {"unknown host", {"--address", "no-such-host.invalid:1", "--slots"}, 2, "no-such-host.invalid"},
      {"bare signature", {"--tx-signature", std::string(88, '2')}, 2, "signature: "},
      {"short server key", {"--slots", "--server-key", "Vote111"}, 2, "--server-key: Vote111 is 5 bytes"},
      {"unknown option", {"--bogus"}, 2, "--bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningCommand command(dir.path(), c.args);
    EXPECT_EQ(command.wait(), c.status) << command.err();
    EXPECT_NE(command.err().find(c.stderr_part), std::string::npos) << command.err();
  }
  RunningCommand version(dir.path(), {"--version"});
  EXPECT_EQ(version.wait(), 0);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(version.out().rfind("zov-geyser-subscribe ", 0), 0u) << version.out();
}

TEST_F(SubscribeCommandTest, ReconnectsAndReportsTheSlotsWithoutEvents) {
  ServerOptions o;
  o.connection_timeout = 1;  // the subscriber notices the unloaded server at once
  ASSERT_TRUE(host->load(o));
  RunningCommand command(dir.path(), {"--address", address(), "--slots", "--reconnect", "--duration", "30"});
  // JSON lines reach the file while the command runs: they are flushed one by one.
  ASSERT_TRUE(command.until("\"slot\":102", true, [&] { (void)host->slot(102); })) << command.err();

  host->plugin().on_unload();
  ASSERT_TRUE(command.until("connection lost: ", false, [] {})) << command.err();
  // The same host is loaded again, so the command finds the server at the address it was started
  // with.
  ASSERT_TRUE(host->load(o));
  ASSERT_TRUE(command.until("while disconnected", false, [&] { (void)host->slot(107); })) << command.err();
  // The last slot seen before the break is 102 and the first one after it is 107, which leaves
  // 103, 104, 105 and 106: four slots.
  EXPECT_NE(command.err().find("while disconnected: no events for slots 103..106 (4 slots)"), std::string::npos)
      << command.err();

  command.signal(SIGINT);
  EXPECT_EQ(command.wait(), 0) << "Ctrl-C is a stop as asked";
}

TEST_F(SubscribeCommandTest, WaitingToConnectAgainEndsWithTheDuration) {
  // Failed attempts double the wait before the next one (0.5, 1, 2, 4, 8 s):
  // by 9 s the command waits 8 s, which must not outlast the run.
  const std::string nobody = "127.0.0.1:" + std::to_string(free_udp_port());
  // The first four waits add up to 7.5 s and five attempts of 0.2 s add about 1 s, so the 8 s wait
  // begins near 8.5 s and would run to about 16.5 s.
  RunningCommand command(dir.path(), {"--address", nobody, "--slots", "--reconnect", "--connect-timeout", "0.2",
                                      "--duration", "9"});
  // Twelve seconds lies between the requested 9 and those 16.5, so a command that sits out its
  // wait makes this return -1. Status 0 is expected even though no connection was ever made.
  EXPECT_EQ(command.wait(12s), 0) << command.err();
}

}  // namespace
}  // namespace e2e
