// What the node's log shows at load and after the server failed to start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugin_host.hpp"

namespace e2e {
namespace {

class LoadAndFailureTest : public ::testing::Test {
 protected:
  StderrCapture log;
  TempDir dir;
  std::unique_ptr<PluginHost> host = std::make_unique<PluginHost>(dir.path());
};

// A server that could not start fails every publish: one line per call site
// per interval, not one per node event, and the node still gets every error.
TEST_F(LoadAndFailureTest, RepeatedPublishErrorsAreRateLimited) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, host->address());
  ASSERT_TRUE(host->load({}));
  ASSERT_TRUE(log.wait_for("Server loop closed by error : "));
  kelnor::Pubkey key;
  key.bytes.fill(3);
  std::size_t failed = 0;
  for (int i = 0; i < 2000; ++i) {
    failed += host->slot(static_cast<uint64_t>(i)) ? 0 : 1;
    failed += host->account(key, key, 1, {1, 2, 3}) ? 0 : 1;
  }
  EXPECT_EQ(failed, 4000u);
  // The capture reads stderr on a thread of its own: wait for the lines first.
  ASSERT_TRUE(log.wait_for("Error sending message: channel closed"));
  ASSERT_TRUE(log.wait_for("Error sending account message: the event channel is closed"));
  EXPECT_EQ(log.count("Error sending message: channel closed"), 1u);
  EXPECT_EQ(log.count("Error sending account message: the event channel is closed"), 1u);
}

// The warnings reach the log even when the configured log level lets
// nothing through, and name the key.
TEST_F(LoadAndFailureTest, WarningsAtLoadShowWhateverTheLogLevel) {
  ServerOptions options;
  options.log_level = "verbose";  // read as a target name: nothing would be logged
  options.update_interval_secs = 0;
  options.extra = R"("compression_parameters": {"compression_type": "None", "compresion": 3})";
  ASSERT_TRUE(host->load(options));
  ASSERT_TRUE(log.wait_for("lets no record of this plugin through"));
  const std::string text = log.text();
  for (const char* expected :
       {"WARN  zov_geyser_plugin::quic_plugin] unknown key `compresion` in `quic_plugin.compression_parameters` is "
        "ignored",
        "WARN  zov_geyser_plugin::quic_plugin] quic_plugin.log_level \"verbose\" lets no record of this plugin "
        "through",
        "WARN  zov_geyser_plugin::quic_plugin] quic_plugin.dictionary_compression_config.update_interval_secs is 0"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // After the warnings the configured filter is in force.
  EXPECT_EQ(text.find("geyser plugin loaded ok ()"), std::string::npos);
  host->plugin().on_unload();
}

// A FIFO (or a device) where the dictionary file should be neither blocks the
// start nor the unload: it is reported as damaged and the server starts fresh.
TEST_F(LoadAndFailureTest, DictionaryPathThatIsNotAFileIsReportedAndSkipped) {
  ASSERT_EQ(::mkfifo(host->dictionary_file().c_str(), 0600), 0);
  ASSERT_TRUE(host->load({}));
  ASSERT_TRUE(log.wait_for("QUIC server listening on"));
  EXPECT_TRUE(log.contains("WARN  zov_geyser_server::quinn_server_loop] Dictionary file " +
                           host->dictionary_file().string() + " is damaged (not a regular file (a FIFO)), starting fresh"));
  auto sub = host->subscribe();
  ASSERT_NE(sub, nullptr);
  host->plugin().on_unload();
}

}  // namespace
}  // namespace e2e
