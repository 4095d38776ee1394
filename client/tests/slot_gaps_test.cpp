/*
 * Feeds a SlotGapTracker the events seen before a lost connection, tells it of the reconnection,
 * then feeds it the events that follow and compares its report on the slots in between. Slots
 * reach the tracker through slot statuses and account updates alike. Each case expects exactly one
 * report, worded to the letter.
 */
#include "../cmd/slot_gaps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zov::client::cmd {
namespace {

namespace common = zov_geyser_common;
using common::SlotStatus;

// The parent is always slot - 1, so a slot of 0 would wrap around to the highest number.
common::Message slot_event(uint64_t slot, SlotStatus status) {
  common::Message m;
  m.value = common::SlotMeta{slot, slot - 1, status};
  return m;
}

// Just the slot is set; the rest of the account keeps its defaults.
common::Message account_event(uint64_t slot) {
  common::Message m;
  common::AccountData a;
  a.slot = slot;
  m.value = a;
  return m;
}

// A node's slot statuses as they come: the newest slot moving through its
// statuses, a slot or two behind it confirmed, and one 31 behind finalized.
std::vector<common::Message> node_slots(uint64_t from, uint64_t to) {
  // Each slot s adds five events in a fixed order, and drop_first counts on it to choose where the
  // stream resumes. The highest slot named is to + 1, through FirstShredReceived. Keep from at 32
  // or more, or the finalized slot or its parent wraps below zero.
  std::vector<common::Message> out;
  for (uint64_t s = from; s <= to; ++s) {
    out.push_back(slot_event(s, SlotStatus::LastShredReceived));
    out.push_back(slot_event(s, SlotStatus::Processed));
    out.push_back(slot_event(s + 1, SlotStatus::FirstShredReceived));
    out.push_back(slot_event(s - 1, SlotStatus::Confirmed));
    out.push_back(slot_event(s - 31, SlotStatus::Finalized));
  }
  return out;
}

TEST(SlotGapTrackerTest, ReportsTheSlotsWithoutEventsAfterAReconnection) {
  struct Case {
    const char* name;
    std::vector<common::Message> before, after;
    std::string report;
  };
  // Before: slots up to 1000 processed, 1001 started.
  const auto before = node_slots(990, 1000);
  // Takes the vector by value, so the source list stays whole. n must not exceed its size.
  auto drop_first = [](std::vector<common::Message> v, std::size_t n) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return v;
  };
  // A late status of an older slot does not count as the first event after. Dropping 4 events of
  // node_slots(1010, 1012) leaves finalized 979 first, then slot 1011; with 1001 the last slot
  // before, the gap is 1002..1010, 9 slots. Dropping 3 puts confirmed 1009 in front and gives the
  // same gap. The last rows sit at the top of the range, where adding 1 to the last slot would
  // wrap to 0.
  const Case cases[] = {
      {"nothing missed", before, drop_first(node_slots(1001, 1003), 0),
       "while disconnected: no slot missed (last slot before 1001, first after 1001)"},
      {"first event after: a slot status of a slot already seen", before, drop_first(node_slots(1001, 1003), 3),
       "while disconnected: no slot missed (last slot before 1001, first after 1002)"},
      {"first event after: an old slot finalized", before, drop_first(node_slots(1010, 1012), 4),
       "while disconnected: no events for slots 1002..1010 (9 slots)"},
      {"first event after: the slot before the last confirmed", before, drop_first(node_slots(1010, 1012), 3),
       "while disconnected: no events for slots 1002..1010 (9 slots)"},
      {"first event after: a slot confirmed late", before,
       {slot_event(1000, SlotStatus::Confirmed), slot_event(1006, SlotStatus::FirstShredReceived)},
       "while disconnected: no events for slots 1002..1005 (4 slots)"},
      {"account updates", {account_event(500), account_event(501)}, {account_event(505)},
       "while disconnected: no events for slots 502..504 (3 slots)"},
      {"an account of the slot before", {account_event(500), account_event(501)}, {account_event(500)},
       "while disconnected: no slot missed (last slot before 501, first after 500)"},
      {"a restarted node", before, drop_first(node_slots(200, 201), 0),
       "while disconnected: the server's slots went back from 1001 to 200 (a restarted or different node?)"},
      {"the highest slot", {account_event(UINT64_MAX - 1)}, {account_event(UINT64_MAX)},
       "while disconnected: no slot missed (last slot before 18446744073709551614, first after "
       "18446744073709551615)"},
      {"the highest slot again", {account_event(UINT64_MAX)}, {account_event(UINT64_MAX)},
       "while disconnected: no slot missed (last slot before 18446744073709551615, first after "
       "18446744073709551615)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotGapTracker gaps;
    // Until reconnected() is called the tracker must stay silent, even on its first event.
    for (const auto& m : c.before) EXPECT_EQ(gaps.observe(m), std::nullopt);
    gaps.reconnected();
    // Collecting every report, and not just the first, makes a repeated one fail the case too.
    std::vector<std::string> reports;
    for (const auto& m : c.after)
      if (auto r = gaps.observe(m)) reports.push_back(*r);
    EXPECT_EQ(reports, std::vector<std::string>{c.report});
  }
}

}  // namespace
}  // namespace zov::client::cmd
