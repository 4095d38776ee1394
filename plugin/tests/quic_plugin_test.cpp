// The plugin object in-process: lifecycle states and what the event operations publish.
#include "plugin/quic_plugin.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/event_encoder.hpp"
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "runtime/thread_cpus.hpp"
#include "test_config.hpp"

namespace zov_geyser_plugin {
namespace {

using testing::plugin_config;
using testing::slot_status;
using testing::TempDir;

struct AccountFixture {
  std::vector<uint8_t> key = std::vector<uint8_t>(32, 1);
  std::vector<uint8_t> owner = std::vector<uint8_t>(32, 2);
  std::vector<uint8_t> data{1, 2, 3};
  geyser::ReplicaAccountInfoV3 info{key, 10, owner, false, 0, data, 1, nullptr};
  geyser::ReplicaAccountInfoVersions versions{geyser::ReplicaAccountInfoVersions::Version::V0_0_3, &info};
};

// What the plugin publishes, read from its server's event log.
class Tap {
 public:
  explicit Tap(const zov_geyser_server::QuicServer& server)
      : log_(server.event_log()), cursor_(log_->cursor_at_head()) {}

  // The messages published since the tap was made or last drained. The
  // encoder runs on its own thread: a marker slot published here shows that
  // everything before it has come through.
  std::vector<zov_geyser_common::MessagePtr> drain(ZovGeyserPlugin& plugin) {
    constexpr uint64_t kMarker = 1'000'000'000;
    EXPECT_TRUE(plugin.update_slot_status(kMarker, std::nullopt, slot_status(geyser::SlotStatus::Kind::Processed)));
    std::vector<zov_geyser_common::MessagePtr> out;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
      const auto* event = log_->peek(cursor_);
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      auto message = event->message_ptr();
      log_->advance(cursor_);
      if (message->slot() && message->slot()->slot == kMarker) return out;
      out.push_back(std::move(message));
    }
    ADD_FAILURE() << "the marker slot never came through";
    return out;
  }
  // Whether anything was published since the tap was made or last drained.
  bool has_more() { return log_->peek(cursor_) != nullptr; }

 private:
  std::shared_ptr<zov_geyser_server::EventLog> log_;
  zov_geyser_server::EventLog::Cursor cursor_;
};

TEST(QuicPluginTest, EmptyPluginAcceptsEventsAndUnloadsTwice) {
  ZovGeyserPlugin plugin;
  AccountFixture account;
  EXPECT_EQ(plugin.name(), "zov_geyser_plugin");
  EXPECT_TRUE(plugin.update_account(account.versions, 1, false));
  EXPECT_TRUE(plugin.update_slot_status(1, std::nullopt, slot_status(geyser::SlotStatus::Kind::Processed)));
  plugin.on_unload();
  plugin.on_unload();
  EXPECT_EQ(plugin.debug_string(), "ZovGeyserPlugin { quic_server: None, runtime: None }");
  EXPECT_TRUE(plugin.account_data_notifications_enabled());
  EXPECT_TRUE(plugin.transaction_notifications_enabled());
  EXPECT_FALSE(plugin.entry_notifications_enabled());
}

TEST(QuicPluginTest, LoadedPluginPublishesEventsInOrder) {
  TempDir dir;
  ZovGeyserPlugin plugin;
  ASSERT_TRUE(plugin.on_load(dir.write("config.json", plugin_config()), false));
  ASSERT_NE(plugin.quic_server(), nullptr);
  Tap tap(*plugin.quic_server());

  AccountFixture account;
  EXPECT_TRUE(plugin.update_account(account.versions, 5, false));
  EXPECT_TRUE(plugin.update_account(account.versions, 6, true));  // start-up: dropped by default
  EXPECT_TRUE(plugin.update_slot_status(7, 6, slot_status(geyser::SlotStatus::Kind::Rooted)));
  EXPECT_TRUE(plugin.update_slot_status(8, 7, slot_status(geyser::SlotStatus::Kind::CreatedBank)));
  geyser::ReplicaBlockInfoV4 block;
  block.slot = 9;
  geyser::ReplicaBlockInfoVersions block_versions{geyser::ReplicaBlockInfoVersions::Version::V0_0_4, &block};
  EXPECT_TRUE(plugin.notify_block_metadata(block_versions));

  auto got = tap.drain(plugin);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_NE(got[0]->account(), nullptr);
  EXPECT_EQ(got[0]->account()->slot, 5u);
  ASSERT_NE(got[1]->slot(), nullptr);
  EXPECT_EQ(got[1]->slot()->slot_status, zov_geyser_common::SlotStatus::Finalized);
  ASSERT_NE(got[2]->block_meta(), nullptr);
  EXPECT_EQ(got[2]->block_meta()->slot, 9u);

  plugin.on_unload();
  EXPECT_EQ(plugin.quic_server(), nullptr);
  EXPECT_TRUE(plugin.update_account(account.versions, 5, false));
}

TEST(QuicPluginTest, AccountSwitches) {
  struct Case {
    std::string extra;
    bool normal_published, startup_published;
  };
  for (const auto& c : {Case{"", true, false}, Case{R"("allow_accounts": false)", false, false},
                        Case{R"("allow_accounts_at_startup": true)", true, true},
                        Case{R"("allow_accounts": false, "allow_accounts_at_startup": true)", false, false}}) {
    TempDir dir;
    ZovGeyserPlugin plugin;
    ASSERT_TRUE(plugin.on_load(dir.write("config.json", plugin_config(c.extra)), false)) << c.extra;
    Tap tap(*plugin.quic_server());
    AccountFixture account;
    EXPECT_TRUE(plugin.update_account(account.versions, 1, false));
    EXPECT_EQ(tap.drain(plugin).size(), c.normal_published ? 1u : 0u) << c.extra;
    EXPECT_TRUE(plugin.update_account(account.versions, 1, true));
    EXPECT_EQ(tap.drain(plugin).size(), c.startup_published ? 1u : 0u) << c.extra;
  }
}

TEST(QuicPluginTest, InvalidAccountIsReportedToTheNode) {
  TempDir dir;
  ZovGeyserPlugin plugin;
  ASSERT_TRUE(plugin.on_load(dir.write("config.json", plugin_config()), false));
  AccountFixture account;
  account.owner.resize(31);
  account.info.owner = account.owner;
  auto r = plugin.update_account(account.versions, 1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Plugin-defined custom error. Error message: (Invalid owner pubkey: could not convert slice to array)");
}

TEST(QuicPluginTest, FailedLoadLeavesStateAsItWas) {
  TempDir dir;
  ZovGeyserPlugin plugin;
  auto missing = plugin.on_load((dir.path() / "missing.json").string(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, geyser::GeyserPluginError::Kind::ConfigFileOpenError);
  EXPECT_EQ(plugin.quic_server(), nullptr);

  ASSERT_TRUE(plugin.on_load(dir.write("config.json", plugin_config()), false));
  const auto* server = plugin.quic_server();
  auto bad = plugin.on_load(dir.write("bad.json", R"({"libpath": "x"})"), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, geyser::GeyserPluginError::Kind::ConfigFileReadError);
  EXPECT_EQ(plugin.quic_server(), server);
}

// The threads of the process whose names start with `prefix`, by the CPUs each may run on.
std::vector<std::pair<std::string, std::vector<unsigned>>> threads_named(const std::string& prefix) {
  std::vector<std::pair<std::string, std::vector<unsigned>>> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.starts_with(prefix)) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(std::stoi(task.path().filename().string()), sizeof set, &set) != 0) continue;
    std::vector<unsigned> cpus;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    found.emplace_back(name, cpus);
  }
  return found;
}

TEST(QuicPluginTest, CpuAffinityConfinesEveryThreadOfThePluginAndNoneOfTheNode) {
  const std::vector<unsigned> node_cpus = zov::runtime::current_thread_cpus();
  ASSERT_FALSE(node_cpus.empty());
  const std::vector<unsigned> confined{node_cpus.back()};
  TempDir dir;
  ZovGeyserPlugin plugin;
  const std::string key = "\"cpu_affinity\": \"" + zov::runtime::cpu_list_text(confined) + "\"";
  ASSERT_TRUE(plugin.on_load(dir.write("config.json", plugin_config(key)), false));
  EXPECT_EQ(zov::runtime::current_thread_cpus(), node_cpus);

  // Threads started later (those of a subscriber's connection among them)
  // are started by the plugin's own.
  const auto threads = threads_named("zov-geyser");
  EXPECT_GE(threads.size(), 3u);  // workers, shards, encoder at least
  for (const auto& [name, cpus] : threads) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cpus, confined);
  }
  plugin.on_unload();

  // A set the kernel refuses fails the load, saying so; the node's thread keeps its CPUs.
  auto refused = plugin.on_load(dir.write("refused.json", plugin_config(R"("cpu_affinity": "1023")")), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail,
            "Error confining the plugin's threads to CPUs 1023: none of them is online and allowed to this process");
  EXPECT_EQ(zov::runtime::current_thread_cpus(), node_cpus);
}

TEST(QuicPluginTest, ReloadReplacesServerAndRuntime) {
  TempDir dir;
  ZovGeyserPlugin plugin;
  auto path = dir.write("config.json", plugin_config());
  ASSERT_TRUE(plugin.on_load(path, false));
  Tap old_tap(*plugin.quic_server());
  ASSERT_TRUE(plugin.on_load(path, true));
  Tap tap(*plugin.quic_server());
  EXPECT_TRUE(plugin.update_slot_status(1, std::nullopt, slot_status(geyser::SlotStatus::Kind::Processed)));
  EXPECT_EQ(tap.drain(plugin).size(), 1u);
  // The old server is gone: nothing new reaches its log.
  EXPECT_FALSE(old_tap.has_more());
}

// Whether a UDP socket of this machine is bound to `port`, read from the
// kernel's table rather than by binding the port: a probe that binds it
// would, for that moment, keep a reloading server from binding it.
bool port_taken(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;  // "0100007F:1F90": address and port in hex
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

uint16_t free_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

// A reload with the same address: the old server has let go of the port by
// the time the new one binds it, so the new server holds it, reload after
// reload.
TEST(QuicPluginTest, ReloadKeepsTheSameAddress) {
  TempDir dir;
  const uint16_t port = free_port();
  const std::string config =
      R"({"libpath": "x", "quic_plugin": {"address": "127.0.0.1:)" + std::to_string(port) + R"(", "log_level": "off"}})";
  auto path = dir.write("config.json", config);
  auto taken_soon = [&] {
    for (int i = 0; i < 600 && !port_taken(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return port_taken(port);
  };
  ZovGeyserPlugin plugin;
  ASSERT_TRUE(plugin.on_load(path, false));
  ASSERT_TRUE(taken_soon());
  for (int reload = 0; reload < 5; ++reload) {
    SCOPED_TRACE(reload);
    ASSERT_TRUE(plugin.on_load(path, true));
    EXPECT_TRUE(taken_soon());
  }
  plugin.on_unload();
  EXPECT_FALSE(port_taken(port));
}

}  // namespace
}  // namespace zov_geyser_plugin
