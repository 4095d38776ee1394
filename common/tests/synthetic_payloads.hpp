#pragma once
// Deterministic synthetic payloads for the compression and trainer tests:
// records that share structure the way live account data does, so that zstd's
// trainer finds something to learn.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace compression_test {

// A 165-byte token-account-like record: one of a few mints, a random owner,
// a small amount, mostly empty options. `first_byte` overrides byte 0.
inline std::vector<uint8_t> token_account_record(std::mt19937_64& rng, int first_byte = -1) {
  static const uint64_t kMints[4] = {0x1111222233334444ull, 0x5555666677778888ull, 0x9999aaaabbbbccccull,
                                     0xddddeeeeffff0000ull};
  std::vector<uint8_t> r(165, 0);
  uint64_t mint = kMints[rng() % 4];
  for (int i = 0; i < 4; ++i) std::memcpy(&r[i * 8], &mint, 8);         // mint
  for (int i = 32; i < 64; i += 8) {                                      // owner
    uint64_t v = rng();
    std::memcpy(&r[i], &v, 8);
  }
  uint64_t amount = (rng() % 1000) * 1000000;                             // amount
  std::memcpy(&r[64], &amount, 8);
  r[108] = 1;                                                             // state: initialized
  if (rng() % 4 == 0) {                                                   // delegate, sometimes
    r[72] = 1;
    for (int i = 76; i < 108; ++i) r[i] = static_cast<uint8_t>(rng());
  }
  if (first_byte >= 0) r[0] = static_cast<uint8_t>(first_byte);
  return r;
}

inline std::vector<std::vector<uint8_t>> token_account_records(std::size_t count, uint64_t seed = 7,
                                                               int first_byte = -1) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(token_account_record(rng, first_byte));
  return out;
}

}  // namespace compression_test
