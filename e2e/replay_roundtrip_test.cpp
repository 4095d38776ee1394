// A file of events written by the simulator, replayed into the loaded plugin,
// comes back out of a full-detail subscriber line for line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "client/event_json.hpp"
#include "client/filter_options.hpp"
#include "common/filters.hpp"
#include "common/types.hpp"
#include "plugin_host.hpp"
#include "tools/event_dump.hpp"
#include "tools/event_source.hpp"
#include "tools/synthetic_workload.hpp"

namespace e2e {
namespace {

namespace common = zov_geyser_common;
using zov::client::Event;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(ReplayRoundTripTest, ReplayedFileComesBackUnchanged) {
  StderrCapture log;
  TempDir dir;
  const auto file = dir.path() / "events.jsonl";

  // A synthetic run of the simulator, dumped as it would be with --dump.
  {
    zov::tools::SyntheticWorkload workload(11);
    auto dump = zov::tools::EventDump::create(file.string());
    ASSERT_TRUE(dump) << dump.error();
    for (uint64_t n = 0; n < 3000; ++n) (*dump)->write(workload.event(n));
    ASSERT_TRUE((*dump)->finish());
  }
  const auto written = lines_of(file);
  ASSERT_GT(written.size(), 2000u);

  PluginHost host(dir.path());
  ASSERT_TRUE(host.load({}));
  auto sub = host.subscribe();
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(sub->send_filters(zov::client::full_feed_filters()));
  // Filters are in force once a marker slot comes back; the marker is not part of the file.
  constexpr uint64_t kMarker = 7;
  bool synced = false;
  for (int i = 0; i < 300 && !synced; ++i) {
    ASSERT_TRUE(host.slot(kMarker));
    while (auto e = sub->next(i == 0 ? 100ms : 10ms))
      if (e->kind == Event::Kind::Message && e->message.slot() && e->message.slot()->slot == kMarker) synced = true;
  }
  ASSERT_TRUE(synced);
  while (sub->next(300ms)) {
  }

  auto replay = zov::tools::ReplaySource::open(file.string());
  ASSERT_TRUE(replay) << replay.error();
  zov::tools::NodeEvent event;
  std::string error;
  while ((*replay)->next(event, error) == zov::tools::EventSource::Pull::Event)
    ASSERT_TRUE(zov::tools::deliver(host.plugin(), event));
  ASSERT_TRUE(error.empty()) << error;

  std::vector<std::string> received;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (received.size() < written.size() && std::chrono::steady_clock::now() < deadline) {
    auto e = sub->next(100ms);
    if (!e) {
      ASSERT_EQ(e.error().kind, zov::client::SubscriberError::Kind::Timeout) << e.error().message;
      continue;
    }
    if (e->kind == Event::Kind::Message) received.push_back(zov::client::event_to_json_line(e->message));
  }
  // Events travel on several streams: compare without their order.
  auto expected = written;
  std::sort(expected.begin(), expected.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace e2e
