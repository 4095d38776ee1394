#pragma once
// The slot of an event, and the slots a reconnected subscriber saw no events
// for while it was away: those between the last slot seen before the
// disconnection and the first one after. Plain values; one thread.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/channel_message.hpp"

namespace zov::client::cmd {

// The slot an event belongs to, if it names one.
inline std::optional<uint64_t> slot_of(const zov_geyser_common::Message& m) {
  if (auto* a = m.account()) return a->slot;
  if (auto* s = m.slot()) return s->slot;
  if (auto* b = m.block_meta()) return b->slot;
  if (auto* t = m.transaction()) return t->slot_identifier;
  return std::nullopt;
}

// The slot an event shows the node working on: that of `slot_of`, but none
// for the confirmation and finalization of a slot, which come one to dozens
// of slots after the node has moved on.
inline std::optional<uint64_t> progress_slot_of(const zov_geyser_common::Message& m) {
  using zov_geyser_common::SlotStatus;
  if (auto* s = m.slot(); s && (s->slot_status == SlotStatus::Confirmed || s->slot_status == SlotStatus::Finalized))
    return std::nullopt;
  return slot_of(m);
}

// Tracks the slots seen, to tell after a reconnection which slots passed
// without a single event while the subscriber was away.
class SlotGapTracker {
 public:
  // Called with every event.
  std::optional<std::string> observe(const zov_geyser_common::Message& m) {
    if (auto slot = progress_slot_of(m)) return observe(*slot);
    return std::nullopt;
  }
  // Called with the slot of every event that shows the node's progress.
  std::optional<std::string> observe(uint64_t slot) {
    std::optional<std::string> report;
    if (awaiting_first_ && last_) {
      awaiting_first_ = false;
      const uint64_t last = *last_;
      if (slot > last && slot - last > 1)
        report = fmt::format("while disconnected: no events for slots {}..{} ({} slots)", last + 1, slot - 1,
                             slot - last - 1);
      else if (slot >= last || last - slot <= 1)
        report = fmt::format("while disconnected: no slot missed (last slot before {}, first after {})", last,
                             slot);
      else
        report = fmt::format("while disconnected: the server's slots went back from {} to {} (a restarted or "
                             "different node?)",
                             last, slot);
      last_ = slot;
      return report;
    }
    awaiting_first_ = false;
    if (!last_ || slot > *last_) last_ = slot;
    return report;
  }
  void reconnected() { awaiting_first_ = true; }
  // The highest slot seen so far.
  std::optional<uint64_t> latest() const { return last_; }

 private:
  std::optional<uint64_t> last_;
  bool awaiting_first_ = false;
};

}  // namespace zov::client::cmd
