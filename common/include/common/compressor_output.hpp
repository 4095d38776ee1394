#pragma once
// Where a compressor writes: this thread's scratch buffer, large enough for
// the compressor's bound, of which the caller keeps an exactly sized copy.
// That costs one copy of the output instead of zeroing a bound-sized buffer
// per payload, and the payloads kept hold no capacity beyond their bytes.
// A bound above kKeptScratchBytes gets a buffer of its own, freed with the
// CompressorOutput, so that no thread keeps a large buffer for one payload.
//
// One CompressorOutput per thread at a time; not to be shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zov_geyser_common {

class CompressorOutput {
 public:
  static constexpr std::size_t kKeptScratchBytes = 1 << 20;

  explicit CompressorOutput(std::size_t capacity);
  CompressorOutput(const CompressorOutput&) = delete;
  CompressorOutput& operator=(const CompressorOutput&) = delete;

  uint8_t* data() { return data_; }
  std::size_t capacity() const { return capacity_; }
  // A copy of the first `written` bytes (at most the capacity).
  std::vector<uint8_t> bytes(std::size_t written) const { return std::vector<uint8_t>(data_, data_ + written); }

 private:
  std::unique_ptr<uint8_t[]> own_;
  uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace zov_geyser_common
