// The zov-node-sim command, run as a process against a recording stand-in
// plugin and against the built plugin library.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/temp_dir.hpp"
#include "tools/event_source.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::tools {
namespace {

using ::testing::HasSubstr;

// Runs the simulator as a child process through the shell and judges it by its exit status, its
// captured output and the JSON counts that the recording plugin writes on unload. The fixture's
// helpers share one temporary directory: each run overwrites stdout and stderr there, and record()
// parses whatever record.json the last unloaded plugin left. A test that runs the command twice
// must therefore take what it needs from the first run before it starts the second. The tests
// expect status 0 for a clean run, 1 for a failed setup and 2 for an error once events are
// flowing.
struct Outcome {
  // -1 lies outside the 0 to 255 that WEXITSTATUS can yield, so it marks a command that did not
  // exit normally.
  int status = -1;
  std::string out;
  std::string err;
};

class NodeSimCommandTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  // Replaces the file if it exists. The unnamed stream dies at the end of its statement, so the
  // text is flushed before the path is handed to a command line.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name)) << text;
    return path(name);
  }
  // A file that cannot be opened reads as an empty string, not as a failure; record() depends on
  // this.
  std::string read(const std::string& name) const {
    std::ifstream in(path(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Line ends are dropped and a final newline adds no empty element, so the size is the number of
  // lines; blank lines do count.
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(path(name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Runs `prefix zov-node-sim args` in a shell.
  Outcome run(const std::string& args, const std::string& prefix = "") const {
    // Nothing is quoted, so the shell splits `args` into words and a path with a space in it would
    // become two arguments. The redirections cover a wrapper given in `prefix` too.
    const std::string command = prefix + " " + ZOV_NODE_SIM_PATH + " " + args + " >" + path("stdout") + " 2>" +
                                path("stderr");
    // std::system waits for the shell to end, so both output files are complete when read below.
    // It returns a wait status, not an exit code, hence the decoding with the W macros.
    const int rc = std::system(command.c_str());
    Outcome o;
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    o.out = read("stdout");
    o.err = read("stderr");
    return o;
  }

  // A configuration for the recording plugin; `extra` adds keys.
  std::string recording_config(const std::string& extra = "") const {
    // `extra` is pasted in as JSON members without a leading comma: "refuse_load": true gives
    // {"record": "...", "refuse_load": true}.
    std::string text = "{\"record\": \"" + path("record.json") + "\"";
    if (!extra.empty()) text += ", " + extra;
    return write("recording.json", text + "}");
  }
  // Each call rewrites recording.json, so make it for the run that uses it: a later call with
  // another `extra` replaces the earlier configuration.
  std::string with_recording_plugin(const std::string& extra = "") const {
    return std::string("--plugin ") + ZOV_RECORDING_PLUGIN_PATH + " --config " + recording_config(extra) +
           " --stats-interval 0";
  }
  // With exceptions off, missing or broken JSON gives a discarded value for which is_object() is
  // false. The file is not removed between runs, so an earlier run's record can still be there.
  nlohmann::json record() const { return nlohmann::json::parse(read("record.json"), nullptr, false); }

 private:
  zov::testkit::TempDir dir_{"zov-node-sim"};
};

TEST_F(NodeSimCommandTest, SyntheticRunDeliversEveryEventOnce) {
  Outcome o = run(with_recording_plugin() + " --seed 5 --count 3000 --threads 4 --startup-accounts 50");
  ASSERT_EQ(o.status, 0) << o.err;
  nlohmann::json r = record();
  ASSERT_TRUE(r.is_object()) << "on_unload never ran";

  // The plugin saw exactly the workload's first 3000 events and the 50 start-up accounts.
  SyntheticWorkload workload(5);
  std::map<EventKind, uint64_t> expected;
  uint64_t created_banks = 0;
  for (uint64_t n = 0; n < 3000; ++n) {
    NodeEvent e = workload.event(n);
    // A CreatedBank update counts as a slot here and again in created_banks, just as the plugin
    // counts it in both.
    ++expected[kind_of(e)];
    if (auto* s = std::get_if<NodeSlotUpdate>(&e)) created_banks += s->status.kind == geyser::SlotStatus::Kind::CreatedBank;
  }
  // Start-up accounts arrive through the same update_account call, so they add 50 to the
  // workload's own account events.
  EXPECT_EQ(r["account"], expected[EventKind::Account] + 50);
  EXPECT_EQ(r["slot"], expected[EventKind::Slot]);
  EXPECT_EQ(r["created_bank"], created_banks);
  EXPECT_EQ(r["transaction"], expected[EventKind::Transaction]);
  EXPECT_EQ(r["block_meta"], expected[EventKind::BlockMeta]);
  EXPECT_EQ(r["startup_accounts"], 50);
  EXPECT_EQ(r["end_of_startup"], true);
  EXPECT_EQ(r["startup_after_end"], false);
  EXPECT_EQ(r["bad_records"], 0);
  // How many of the four threads get to deliver an event is up to scheduling, so only the range is
  // fixed. The thread that delivers the start-up accounts is noted by the plugin as well.
  EXPECT_GE(r["threads"].get<int>(), 1);
  EXPECT_LE(r["threads"].get<int>(), 4);

  EXPECT_THAT(o.out, HasSubstr("events: 3050 in"));
  EXPECT_THAT(o.out, HasSubstr("account " + std::to_string(expected[EventKind::Account] + 50) + ", slot " +
                               std::to_string(expected[EventKind::Slot])));
  EXPECT_THAT(o.out, HasSubstr("start-up accounts: 50"));
  EXPECT_THAT(o.out, HasSubstr("errors returned by the plugin: 0"));
}

TEST_F(NodeSimCommandTest, OnLoadErrorIsPrintedAndThePluginStillUnloaded) {
  Outcome o = run(with_recording_plugin("\"refuse_load\": true") + " --count 10");
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("on_load failed: Plugin-defined custom error. Error message: (refused)"));
  // The plugin reads its record path before it refuses, so on_unload can still write the file. The
  // zero counts show that no event followed the refused load.
  nlohmann::json r = record();
  ASSERT_TRUE(r.is_object()) << "on_unload never ran";
  EXPECT_EQ(r["account"], 0);
  EXPECT_EQ(r["transaction"], 0);
}

TEST_F(NodeSimCommandTest, PluginErrorsAreCountedWithTheFirstText) {
  Outcome o = run(with_recording_plugin("\"reject\": \"transaction\"") + " --count 1000");
  EXPECT_EQ(o.status, 2) << o.err;
  // The plugin counts a transaction before rejecting it, so its own total is the number of errors
  // to expect. The check for more than zero keeps the comparison from passing on a run without
  // transactions.
  const auto rejected = record()["transaction"].get<uint64_t>();
  ASSERT_GT(rejected, 0u);
  EXPECT_THAT(o.out, HasSubstr("errors returned by the plugin: " + std::to_string(rejected)));
  EXPECT_THAT(o.out, HasSubstr("first: transaction: Plugin-defined custom error. Error message: (rejected transaction)"));
}

TEST_F(NodeSimCommandTest, EndOfStartupErrorFailsTheRun) {
  Outcome o = run(with_recording_plugin("\"reject\": \"end_of_startup\"") + " --startup-accounts 5 --count 10");
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_THAT(o.err, HasSubstr("notify_end_of_startup: Plugin-defined custom error. Error message: (rejected end_of_startup)"));
  // The plugin sets this flag before it returns the error, so true means that the call was made,
  // not that it succeeded.
  EXPECT_EQ(record()["end_of_startup"], true);
}

TEST_F(NodeSimCommandTest, DumpReplaysToTheSameEvents) {
  Outcome first = run(with_recording_plugin() + " --seed 8 --count 1500 --threads 1 --startup-accounts 5 --dump " +
                      path("a.jsonl"));
  ASSERT_EQ(first.status, 0) << first.err;
  const auto dumped = lines("a.jsonl");
  // Must be read before the replay below, whose plugin overwrites record.json.
  const auto created_banks = record()["created_bank"].get<std::size_t>();
  ASSERT_EQ(dumped.size(), 1505u - created_banks);  // CreatedBank publishes nothing and is not written
  EXPECT_THAT(first.out, HasSubstr("dump: " + std::to_string(dumped.size()) + " events written"));

  Outcome replay = run(with_recording_plugin() + " --replay " + path("a.jsonl") + " --threads 3 --dump " +
                       path("b.jsonl"));
  ASSERT_EQ(replay.status, 0) << replay.err;
  nlohmann::json r = record();
  EXPECT_EQ(r["created_bank"], 0);
  // The five start-up accounts were dumped like any other event, so they are part of this sum; the
  // replay adds none of its own.
  EXPECT_EQ(r["account"].get<std::size_t>() + r["slot"].get<std::size_t>() + r["transaction"].get<std::size_t>() +
                r["block_meta"].get<std::size_t>(),
            dumped.size());
  // Replayed on three threads the order changes, the events do not.
  auto a = dumped, b = lines("b.jsonl");
  // Sorting both sides compares them as multisets: a lost, doubled or altered line still shows.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST_F(NodeSimCommandTest, BadReplayLineStopsTheRunWithItsPosition) {
  write("events.jsonl", R"({"type":"slot","slot":5,"parent":4,"slot_status":"Processed"})"
                        "\n\n"
                        R"({"type":"slot","slot":6,"parent":5})"
                        "\n");
  Outcome o = run(with_recording_plugin() + " --replay " + path("events.jsonl") + " --threads 1");
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("events.jsonl:3: slot_status: missing"));
  // One thread keeps the file's order, so slot 5 has been delivered by the time the bad line stops
  // the run.
  EXPECT_EQ(record()["slot"], 1);
}

// A line is read only up to its bound: past it the run stops, naming the line,
// instead of taking in all of it (a file without line ends, a device).
TEST_F(NodeSimCommandTest, OverlongReplayLineStopsTheRunWithItsPosition) {
  {
    // The inner block ends the stream's life, which flushes the file before the command opens it.
    std::ofstream out(path("events.jsonl"));
    out << R"({"type":"slot","slot":5,"parent":4,"slot_status":"Processed"})" << "\n";
    // One byte past the bound. Spaces alone would pass for a blank line, so only the length can be
    // at fault.
    out << std::string(ReplaySource::kMaxLineBytes + 1, ' ') << "\n";
  }
  Outcome o = run(with_recording_plugin() + " --replay " + path("events.jsonl") + " --threads 1");
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("events.jsonl:2: the line is longer than " +
                               std::to_string(ReplaySource::kMaxLineBytes) + " bytes"));
  EXPECT_EQ(record()["slot"], 1);
}

TEST_F(NodeSimCommandTest, StopsOnDurationSignalAndRate) {
  Outcome timed = run(with_recording_plugin() + " --duration 0.2");
  EXPECT_EQ(timed.status, 0) << timed.err;
  EXPECT_TRUE(record().is_object());

  // Without this the check after the next run could pass on the record of the timed one.
  std::filesystem::remove(path("record.json"));
  // `timeout` sends SIGINT after 1.5 seconds, and --preserve-status makes it return the
  // simulator's own status instead of 124. A 0 therefore means that the signal was handled and the
  // run ended in order.
  Outcome signalled = run(with_recording_plugin() + " --rate 1000", "timeout --preserve-status -s INT 1.5");
  EXPECT_EQ(signalled.status, 0) << signalled.err;
  EXPECT_THAT(signalled.out, HasSubstr("stopped by a signal"));
  EXPECT_TRUE(record().is_object()) << "on_unload never ran";

  Outcome paced = run(with_recording_plugin() + " --rate 2000 --count 100 --threads 2");
  EXPECT_EQ(paced.status, 0) << paced.err;
  EXPECT_THAT(paced.out, HasSubstr("events: 100 in"));
}

// Paced, event i is due at i / rate: none due after the duration is sent, so a
// run of D seconds at R events per second sends at most D * R.
TEST_F(NodeSimCommandTest, PacedRunSendsNothingDueAfterItsDuration) {
  const std::vector<std::string> cases = {"--rate 1000 --duration 0.5 --threads 4",
                                          "--rate 20 --duration 0.49 --threads 2"};
  // Event 0 is due at once, so the bound is D * R rounded up. At 20 per second the events fall
  // every 0.05 s: event 9 is due at 0.45, within 0.49, and event 10 at 0.5, past it, which leaves
  // 10.
  const std::vector<uint64_t> most = {500, 10};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    Outcome o = run(with_recording_plugin() + " " + cases[i]);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto at = o.out.find("events: ");
    ASSERT_NE(at, std::string::npos) << o.out;
    // Skips the 8 characters of "events: "; stoull stops at the first non-digit. Only an upper
    // bound is checked, as a slow machine may send fewer.
    EXPECT_LE(std::stoull(o.out.substr(at + 8)), most[i]);
  }
}

// Times past what the clock can hold are far away, not in the past.
TEST_F(NodeSimCommandTest, FarTimesAreNotReadAsPast) {
  struct Case {
    std::string args;
    std::string events;
  };
  // A signed 64-bit count of nanoseconds ends after about 292 years, and both times lie beyond
  // that. A deadline taken for past would end the first run before its five events; a due time
  // taken for past would let a second event through in the other.
  const std::vector<Case> cases = {
      {"--duration 1e11 --count 5", "events: 5 in"},  // a deadline 3,000 years away
      {"--rate 1e-12 --duration 0.3 --threads 1", "events: 1 in"},  // the second event is due in 30,000 years
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = run(with_recording_plugin() + " " + c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr(c.events));
  }
}

TEST_F(NodeSimCommandTest, SetupFailuresExitWithOne) {
  struct Case {
    std::string args;
    std::string error;
  };
  // All but the first entry name a working plugin and configuration, so the error comes from the
  // argument that follows. path("") is the temporary directory itself.
  const std::vector<Case> cases = {
      {"--plugin " + path("missing.so") + " --config " + recording_config(), "cannot load the plugin"},
      {with_recording_plugin() + " --replay " + path("missing.jsonl"), "cannot open"},
      {with_recording_plugin() + " --replay " + path(""), "Is a directory"},
      {with_recording_plugin() + " --workload replay", "--workload replay needs --replay FILE"},
      {with_recording_plugin() + " --dump " + path("no/such/dir/x.jsonl"), "cannot create"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args;
    EXPECT_THAT(o.err, HasSubstr(c.error)) << c.args;
  }
  EXPECT_NE(run("--plugin x").status, 0);  // --config is required
}

TEST_F(NodeSimCommandTest, DumpOverTheReplayFileIsRefusedAndLeavesItAsItWas) {
  const std::string text = R"({"type":"slot","slot":5,"parent":4,"slot_status":"Processed"})" "\n";
  write("events.jsonl", text);
  // The second entry spells the same file as a different string, through "/./", so comparing the
  // two arguments as text would not catch it.
  const std::vector<std::string> dumps = {path("events.jsonl"), path(".") + "/events.jsonl"};
  for (const auto& dump : dumps) {
    SCOPED_TRACE(dump);
    Outcome o = run(with_recording_plugin() + " --replay " + path("events.jsonl") + " --dump " + dump);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("--dump names the replay file"));
    // Opening the dump for writing would have emptied the file, so the refusal has to come before
    // that.
    EXPECT_EQ(read("events.jsonl"), text);
  }
}

#ifdef ZOV_PLUGIN_PATH
constexpr const char* kPluginPath = ZOV_PLUGIN_PATH;
#else
// Null lets the tests below compile in every build and skip themselves at run time.
constexpr const char* kPluginPath = nullptr;
#endif

TEST_F(NodeSimCommandTest, BuiltPluginTakesASyntheticRun) {
  if (!kPluginPath) GTEST_SKIP() << "the plugin library is not built";
  // Port 0 lets the system pick a free port, so the test does not collide with whatever else is
  // listening.
  const std::string config =
      write("config.json", R"({"libpath": "x", "quic_plugin": {"address": "127.0.0.1:0", "log_level": "off"}})");
  Outcome o = run(std::string("--plugin ") + kPluginPath + " --config " + config +
                  " --count 2000 --threads 4 --startup-accounts 20 --stats-interval 0");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("events: 2020 in"));
  EXPECT_THAT(o.out, HasSubstr("errors returned by the plugin: 0"));
}

TEST_F(NodeSimCommandTest, BuiltPluginMissingConfigIsPrinted) {
  if (!kPluginPath) GTEST_SKIP() << "the plugin library is not built";
  Outcome o = run(std::string("--plugin ") + kPluginPath + " --config " + path("missing.json") + " --count 10");
  EXPECT_NE(o.status, 0);
  // The match ends at the opening parenthesis, which leaves the wording of the detail free.
  EXPECT_THAT(o.err, HasSubstr("Error opening config file. Error detail: ("));
}

}  // namespace
}  // namespace zov::tools
