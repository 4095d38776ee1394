// The event log's memory: what a reader alone keeps alive is freed off the
// reader's thread, whether the reader passes it or ends.
#include "server/event_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zov_geyser_server {
namespace {

namespace common = zov_geyser_common;

// Where and when the messages of a test were destroyed.
struct Destructions {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() >= count; });
  }
};

common::MessagePtr traced_slot(uint64_t n, Destructions& destructions) {
  return common::MessagePtr(new common::Message{common::SlotMeta{n, n - 1, common::SlotStatus::Processed}},
                            [&destructions](const common::Message* message) {
                              delete message;
                              std::lock_guard lock(destructions.mu);
                              destructions.threads.push_back(std::this_thread::get_id());
                              destructions.cv.notify_all();
                            });
}

TEST(EventLogTest, WhatAReaderAloneHoldsIsFreedOnTheReclaimingThread) {
  enum class Leave { ByPassing, ByEnding };
  struct Case {
    const char* what;
    Leave leave;
  };
  const Case cases[] = {{"a reader that passes a segment", Leave::ByPassing},
                        {"a reader that ends", Leave::ByEnding}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Destructions destructions;
    {
      // A byte limit this small leaves the log no recent segments of its
      // own: the reader's cursor is the last holder of what it has read.
      auto log = std::make_shared<EventLog>(EventLog::Limits{1'000'000, 64});
      EventLog::Cursor cursor = log->cursor_at_head();
      const uint64_t events = EventLog::kSegmentSize + 1;
      for (uint64_t n = 1; n <= events; ++n)
        log->append(EncodedEvent(traced_slot(n, destructions), nullptr, nullptr));
      log->publish();

      if (c.leave == Leave::ByPassing) {
        for (uint64_t n = 0; n < events; ++n) {
          ASSERT_NE(log->peek(cursor), nullptr) << "event " << n;
          log->advance(cursor);
        }
      } else {
        log->dispose(std::move(cursor));
      }
      ASSERT_TRUE(destructions.wait_for(EventLog::kSegmentSize));
      std::lock_guard lock(destructions.mu);
      for (std::size_t i = 0; i < EventLog::kSegmentSize; ++i)
        ASSERT_NE(destructions.threads[i], std::this_thread::get_id()) << "message " << i;
    }
  }
}

}  // namespace
}  // namespace zov_geyser_server
