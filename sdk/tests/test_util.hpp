#pragma once
// Helpers shared by the sdk tests: hex text <-> bytes, and a probe that watches
// heap allocations made through operator new while it is alive.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/codec.hpp"

namespace sdk_test {

// "80 01" -> {0x80, 0x01}; spaces are ignored.
std::vector<uint8_t> hex(std::string_view text);
// {0x80, 0x01} -> "80 01".
std::string to_hex(std::span<const uint8_t> bytes);

// Encodes with encode_to_vec and checks that the length matches encoded_size.
template <class T>
std::vector<uint8_t> encode_checked(const T& v) {
  auto size = kelnor::codec::encoded_size(v);
  auto out = kelnor::codec::encode_to_vec(v);
  EXPECT_TRUE(size.has_value());
  EXPECT_TRUE(out.has_value());
  if (!size || !out) return {};
  EXPECT_EQ(*size, out->size());
  return *out;
}

// Records the largest single allocation and the number of allocations made
// between construction and destruction. Not reentrant; tests run one at a time.
class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;
  std::size_t largest() const;
  std::size_t count() const;
};

}  // namespace sdk_test
