#pragma once
// Shared by the relay tests: the synthetic workload as channel messages, their
// JSON lines, reading a source until it goes quiet or a known number of
// events, and a fixture with its own nats-server.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/event_json.hpp"
#include "common/channel_message.hpp"
#include "nats_server.hpp"
#include "plugin_host.hpp"
#include "relay/jetstream_source.hpp"
#include "tools/node_event.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::relay::testing {

namespace common = zov_geyser_common;
using namespace std::chrono_literals;

// The messages a plugin publishes for workload events [first, first + count).
inline std::vector<common::Message> workload_messages(uint64_t seed, uint64_t first, uint64_t count) {
  zov::tools::SyntheticWorkload workload(seed);
  std::vector<common::Message> out;
  for (uint64_t n = first; n < first + count; ++n)
    if (auto m = zov::tools::published_message(workload.event(n))) out.push_back(std::move(*m));
  return out;
}

inline std::vector<std::string> json_lines(const std::vector<common::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(zov::client::event_to_json_line(m));
  return out;
}

// Every event until nothing arrives for `quiet`, as JSON lines. The first may
// take longer (a consumer that is still being set up, a slow sanitizer build),
// and a fetch that fails before it is tried again within that time; a failure
// that persists fails the test with its reason.
inline std::vector<std::string> read_until_quiet(JetStreamSource& source, std::chrono::milliseconds quiet = 1500ms,
                                                 std::vector<uint64_t>* sequences = nullptr,
                                                 std::chrono::milliseconds first_wait = std::chrono::seconds(15)) {
  std::vector<std::string> lines;
  const auto first_deadline = std::chrono::steady_clock::now() + std::max(quiet, first_wait);
  for (;;) {
    const bool waiting_for_first = lines.empty() && std::chrono::steady_clock::now() < first_deadline;
    const auto wait = waiting_for_first ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                              first_deadline - std::chrono::steady_clock::now())
                                        : quiet;
    auto e = source.next(std::max(wait, std::chrono::milliseconds(1)));
    if (!e) {
      if (e.error().kind == SourceError::Kind::Skipped) continue;
      if (e.error().kind == SourceError::Kind::Timeout && waiting_for_first) continue;
      if (e.error().kind == SourceError::Kind::Failed) {
        if (waiting_for_first) {
          std::this_thread::sleep_for(100ms);
          continue;
        }
        ADD_FAILURE() << "reading failed: " << e.error().message;
      }
      break;
    }
    lines.push_back(zov::client::event_to_json_line(e->message));
    if (sequences) sequences->push_back(e->stream_sequence);
  }
  return lines;
}

// `count` events as JSON lines, then whatever more comes within `quiet` (an
// event handed out twice shows as a line too many). Fewer when no event came
// for `stall`; a fetch that failed meanwhile is tried again, and its reason
// fails the test if the events still fall short.
inline std::vector<std::string> read_events(JetStreamSource& source, std::size_t count,
                                            std::chrono::milliseconds quiet = 500ms,
                                            std::chrono::milliseconds stall = std::chrono::seconds(30)) {
  std::vector<std::string> lines;
  std::string failure;
  auto last_event = std::chrono::steady_clock::now();
  for (;;) {
    const bool all_read = lines.size() >= count;
    const auto stalled = std::chrono::steady_clock::now() - last_event;
    if (!all_read && stalled >= stall) break;
    const auto wait =
        all_read ? quiet : std::chrono::duration_cast<std::chrono::milliseconds>(stall - stalled);
    auto e = source.next(std::max(wait, std::chrono::milliseconds(1)));
    if (!e) {
      if (e.error().kind == SourceError::Kind::Timeout && all_read) break;
      if (e.error().kind == SourceError::Kind::Failed) {
        failure = e.error().message;
        std::this_thread::sleep_for(100ms);
      }
      continue;
    }
    lines.push_back(zov::client::event_to_json_line(e->message));
    last_event = std::chrono::steady_clock::now();
  }
  if (lines.size() < count && !failure.empty()) ADD_FAILURE() << "reading failed: " << failure;
  return lines;
}

// A test with its own nats-server, started before the test body.
class WithNatsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    NATS_SERVER_OR_SKIP();
    server_ = std::make_unique<NatsServer>(dir_.path() / "store");
    ASSERT_TRUE(server_->start());
  }

  e2e::TempDir dir_;
  std::unique_ptr<NatsServer> server_;
};

}  // namespace zov::relay::testing
