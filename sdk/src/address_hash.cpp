/*
 * Fills the 32-byte key of the address hash from the system's random source, and mixes clock
 * readings and a stack address into it when that source stops short.
 */
#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "sdk/pubkey.hpp"

namespace kelnor::detail {

std::array<uint64_t, 4> draw_address_hash_key() noexcept {
  std::array<uint64_t, 4> key{};
  auto* out = reinterpret_cast<uint8_t*>(key.data());
  std::size_t filled = 0;
  while (filled < sizeof key) {
    const ssize_t n = ::getrandom(out + filled, sizeof key - filled, 0);
    if (n <= 0) break;  // no entropy source: the fallback below
    // A call may deliver fewer bytes than asked for, so the next one continues where it stopped.
    filled += static_cast<std::size_t>(n);
  }
  if (filled < sizeof key) {
    // Still different in every process and every run.
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<uintptr_t>(&key);
    for (uint64_t& word : key) {
      x += 0x9e3779b97f4a7c15ull;  // splitmix64
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      // XOR keeps whatever random bytes did arrive before the loop broke off.
      word ^= z ^ (z >> 31);
    }
  }
  return key;
}

}  // namespace kelnor::detail
