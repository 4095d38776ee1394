#pragma once
// Appends little-endian fields to a byte vector, for building account data
// and instruction data in the chain's layouts. Not thread-safe.

#include <cstdint>
#include <vector>

#include "sdk/pubkey.hpp"

namespace zov::tools {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void key(const kelnor::Pubkey& k) { out_.insert(out_.end(), k.bytes.begin(), k.bytes.end()); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

 private:
  void le(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>& out_;
};

}  // namespace zov::tools
