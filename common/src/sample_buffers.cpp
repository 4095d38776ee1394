#include "common/sample_buffers.hpp"

#include <array>
#include <mutex>

#include "common/room_steps.hpp"

namespace zov_geyser_common::sample_buffers {
namespace {

constexpr std::size_t kSmallestRoom = 64;
constexpr unsigned kFirstPower = 6;   // 2^6 = kSmallestRoom
constexpr unsigned kLastPower = 15;   // steps up to 2^16 = kLargestRoom
constexpr std::size_t kSteps = 1 + 4 * (kLastPower - kFirstPower + 1);
constexpr std::size_t kBatch = kMaxLocalBuffers / 2;
static_assert(std::size_t{1} << (kLastPower + 1) == kLargestRoom);

// The largest step whose room `capacity` has (capacity >= kSmallestRoom).
std::size_t step_within(std::size_t capacity) {
  const RoomStep holding = room_step(capacity, kFirstPower);
  return holding.room == capacity ? holding.index : holding.index - 1;
}

using Lists = std::array<std::vector<std::vector<uint8_t>>, kSteps>;

struct Shared {
  std::mutex mu;
  Lists lists;
  std::size_t bytes = 0;  // room of the buffers in `lists`
};

// Destroyed with the library, after the threads that use it have ended
// (the encoder's and the trainer's end with the plugin's unloading).
Shared& shared() {
  static Shared s;
  return s;
}

thread_local Lists t_local;

}  // namespace

std::vector<uint8_t> take(std::size_t size) {
  std::vector<uint8_t> buffer;
  if (size > kLargestRoom) {
    buffer.reserve(size);
    return buffer;
  }
  const RoomStep step = room_step(size, kFirstPower);
  auto& local = t_local[step.index];
  if (local.empty()) {
    Shared& s = shared();
    std::lock_guard lock(s.mu);
    auto& list = s.lists[step.index];
    for (std::size_t n = 0; n < kBatch && !list.empty(); ++n) {
      s.bytes -= list.back().capacity();
      local.push_back(std::move(list.back()));
      list.pop_back();
    }
  }
  if (local.empty()) {
    buffer.reserve(step.room);
    return buffer;
  }
  buffer = std::move(local.back());
  local.pop_back();
  buffer.clear();
  return buffer;
}

void give_back(std::vector<uint8_t>&& buffer) {
  const std::size_t room = buffer.capacity();
  if (room < kSmallestRoom || room > kLargestRoom) return;  // freed with `buffer`
  const std::size_t step = step_within(room);
  auto& local = t_local[step];
  local.push_back(std::move(buffer));
  if (local.size() <= kMaxLocalBuffers) return;
  // Half of them go to the shared list, as far as its bound allows; the
  // rest of that half is freed, after the lock.
  std::vector<std::vector<uint8_t>> freed;
  {
    Shared& s = shared();
    std::lock_guard lock(s.mu);
    auto& list = s.lists[step];
    for (std::size_t n = 0; n < kBatch; ++n) {
      std::vector<uint8_t>& last = local.back();
      if (s.bytes + last.capacity() <= kMaxSharedBytes) {
        s.bytes += last.capacity();
        list.push_back(std::move(last));
      } else {
        freed.push_back(std::move(last));
      }
      local.pop_back();
    }
  }
}

}  // namespace zov_geyser_common::sample_buffers
