#include "common/compressor_output.hpp"

namespace zov_geyser_common {
namespace {

struct Scratch {
  std::unique_ptr<uint8_t[]> bytes;
  std::size_t capacity = 0;
};
thread_local Scratch t_scratch;

}  // namespace

CompressorOutput::CompressorOutput(std::size_t capacity) : capacity_(capacity) {
  if (capacity > kKeptScratchBytes) {
    own_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    data_ = own_.get();
    return;
  }
  if (t_scratch.capacity < capacity) {
    t_scratch.bytes = std::make_unique_for_overwrite<uint8_t[]>(kKeptScratchBytes);
    t_scratch.capacity = kKeptScratchBytes;
  }
  data_ = t_scratch.bytes.get();
}

}  // namespace zov_geyser_common
