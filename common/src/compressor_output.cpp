/*
 * Supplies uninitialized output memory: requests up to kKeptScratchBytes share one buffer per
 * thread, so such outputs must not be in use together on a thread; larger requests own theirs.
 */
#include "common/compressor_output.hpp"

namespace zov_geyser_common {
namespace {

// kKeptScratchBytes, allocated on the thread's first payload.
thread_local std::unique_ptr<uint8_t[]> t_scratch;

}  // namespace

CompressorOutput::CompressorOutput(std::size_t capacity) : capacity_(capacity) {
  if (capacity > kKeptScratchBytes) {
    own_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    data_ = own_.get();
    return;
  }
  if (!t_scratch) t_scratch = std::make_unique_for_overwrite<uint8_t[]>(kKeptScratchBytes);
  data_ = t_scratch.get();
}

}  // namespace zov_geyser_common
