// The two commands as an operator runs them: the reader prints the same JSON
// lines as zov-geyser-subscribe, malformed options are refused with a reason,
// and an existing stream keeps its settings.
#include <gtest/gtest.h>

#include <cstdio>

#include "client/filter_options.hpp"
#include "common/filters.hpp"
#include "nats_server.hpp"
#include "plugin_host.hpp"
#include "relay/jetstream_publisher.hpp"
#include "relay/nats_handles.hpp"
#include "relay_test_util.hpp"

namespace zov::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

CommandResult run(const std::string& command, const std::filesystem::path& dir) {
  const auto err_file = dir / "stderr.txt";
  CommandResult r;
  FILE* p = ::popen((command + " 2>" + err_file.string()).c_str(), "r");
  if (!p) return r;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_file);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

class CommandsTest : public WithNatsServer {
 protected:
  std::unique_ptr<JetStreamPublisher> publisher(StreamSettings stream = {}) {
    PublisherOptions o;
    o.nats_urls = server_->url();
    o.stream = stream;
    auto p = JetStreamPublisher::connect(o, std::make_shared<RelayStats>());
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }

};

TEST_F(CommandsTest, ReaderPrintsTheFilteredEventsAsJsonLines) {
  const auto messages = workload_messages(41, 0, 1500);
  auto p = publisher();
  ASSERT_NE(p, nullptr);
  for (const auto& m : messages) ASSERT_TRUE(p->publish(m));
  ASSERT_TRUE(p->finish(20s));

  client::FilterOptions f;
  f.slots = true;
  f.all_transactions = true;
  f.details = "message";
  auto filters = client::filters_from_options(f);
  ASSERT_TRUE(filters);
  std::vector<std::string> want;
  for (const auto& m : messages)
    if (const auto* filter = common::first_accepting(*filters, m))
      want.push_back(client::event_to_json_line(*filter->transform(std::make_shared<const common::Message>(m))));

  auto r = run(fmt::format("{} --nats {} --start all --slots --transactions --details message --idle-exit 1.5",
                           ZOV_JETSTREAM_SUBSCRIBE_PATH, server_->url()),
               dir_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), want);
}

TEST_F(CommandsTest, MalformedOptionsAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string command;
    std::string reason;
  };
  const std::string reader = ZOV_JETSTREAM_SUBSCRIBE_PATH, relay = ZOV_RELAY_PATH;
  const std::string nats = " --nats " + server_->url();
  const std::vector<Case> cases = {
      {"reader start", reader + nats + " --slots --start latest", "invalid start `latest`"},
      {"reader durable", reader + nats + " --slots --durable a.b", "invalid durable name `a.b`"},
      {"reader filter", reader + nats + " --owner not-base58", "not-base58"},
      {"relay plugin address", relay + nats + " --plugin 127.0.0.1", "invalid plugin address '127.0.0.1'"},
      {"relay max pending", relay + nats + " --plugin 127.0.0.1:1 --max-pending 0", "--max-pending"},
      {"relay replicas", relay + nats + " --plugin 127.0.0.1:1 --replicas 9", "--replicas"},
      {"relay without plugin", relay + nats, "--plugin is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.command, dir_.path());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

// Credentials in a server URL (user and password, or a token) are never
// printed, neither in the relay's report of the stream nor in a failure to
// connect; the rest of the URL is.
TEST_F(CommandsTest, CredentialsInTheServerUrlsAreNotPrinted) {
  struct Case {
    const char* name;
    std::string command;
    std::string shown;  // what of the URLs is printed
  };
  const std::string reader = ZOV_JETSTREAM_SUBSCRIBE_PATH, relay = ZOV_RELAY_PATH;
  const auto with = [&](const std::string& userinfo) {
    return fmt::format("nats://{}@127.0.0.1:{}", userinfo, server_->port());
  };
  const std::vector<Case> cases = {
      {"relay, user and password",
       fmt::format("{} --nats {} --plugin 127.0.0.1:1 --duration 0.3 --stats-interval 0", relay, with("relay:s3cret")),
       fmt::format("127.0.0.1:{}", server_->port())},
      {"relay, token, second URL",
       fmt::format("{} --nats nats://127.0.0.1:1,{} --plugin 127.0.0.1:1 --duration 0.3 --stats-interval 0", relay,
                   with("s3cret")),
       "nats://127.0.0.1:1"},
      {"reader, no server there", fmt::format("{} --nats nats://reader:s3cret@127.0.0.1:1 --slots", reader),
       "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.command, dir_.path());
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

TEST_F(CommandsTest, AnExistingStreamKeepsItsSettings) {
  StreamSettings first;
  first.max_age = 3600s;
  first.max_bytes = 1 << 30;
  auto p = publisher(first);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stream_outcome(), StreamOutcome::Created);
  p.reset();
  StreamSettings other;
  other.max_age = 60s;
  other.max_bytes = 1 << 20;
  p = publisher(other);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stream_outcome(), StreamOutcome::Existing);
  p.reset();

  natsConnection* raw = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&raw, server_->url().c_str()), NATS_OK);
  NatsConnectionPtr connection(raw);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, raw, nullptr), NATS_OK);
  JetStreamPtr context(js);
  jsStreamInfo* info = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&info, js, "KELNOR", nullptr, nullptr), NATS_OK);
  StreamInfoPtr owned(info);
  EXPECT_EQ(info->Config->MaxAge, std::chrono::duration_cast<std::chrono::nanoseconds>(3600s).count());
  EXPECT_EQ(info->Config->MaxBytes, 1 << 30);
  ASSERT_EQ(info->Config->SubjectsLen, 1);
  EXPECT_STREQ(info->Config->Subjects[0], "kelnor.>");
}

}  // namespace
}  // namespace zov::relay
