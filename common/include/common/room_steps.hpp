#pragma once
// Rooms for buffers that wait to be used again, in steps of a quarter of a
// power of two from 2^first_power bytes up (64, 80, 96, 112, 128, 160, ...
// for a first power of 6): a buffer of a step's room holds any size of the
// step and wastes less than a fifth of it.

#include <bit>
#include <cstddef>

namespace zov_geyser_common {

struct RoomStep {
  std::size_t index;  // 0: 2^first_power and below
  std::size_t room;
};

// The smallest step whose room holds `size` bytes.
constexpr RoomStep room_step(std::size_t size, unsigned first_power) {
  const std::size_t smallest = std::size_t{1} << first_power;
  if (size <= smallest) return {0, smallest};
  const unsigned power = static_cast<unsigned>(std::bit_width(size - 1)) - 1;
  const std::size_t base = std::size_t{1} << power;
  const std::size_t quarter = base / 4;
  const std::size_t quarters = (size - base + quarter - 1) / quarter;  // 1 to 4
  return {1 + 4 * (power - first_power) + (quarters - 1), base + quarters * quarter};
}

}  // namespace zov_geyser_common
