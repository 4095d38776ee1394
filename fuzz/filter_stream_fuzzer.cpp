// The filter stream as a subscriber can write it: chunks of any size into the
// connection's stream buffer, frames decoded from the front of the buffer as
// the server's filter reader does, and every filter that arrives evaluated on
// one message of each kind (the first accepting one also transforms it).
//
// Input: one byte choosing the chunk size, then the bytes of the stream.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/filters.hpp"
#include "common/message.hpp"
#include "common/stream_manager.hpp"
#include "samples.hpp"

namespace {

namespace common = zov_geyser_common;

// Enough filters for every rule to meet every other; a longer list only
// repeats the same evaluations.
constexpr std::size_t kFiltersKept = 256;

void evaluate(std::span<const common::Filter> filters) {
  for (const common::MessagePtr& message : zov_fuzz::sample_messages()) {
    for (const common::Filter& filter : filters) (void)filter.allows(*message);
    if (const common::Filter* first = common::first_accepting(filters, *message)) {
      common::MessagePtr sent = first->transform(message);
      if (sent == nullptr) __builtin_trap();
    }
  }
}

// Whether a frame whose first bytes are `bytes` can ever fit the buffer.
bool frame_can_ever_fit(std::span<const uint8_t> bytes) {
  if (bytes.size() < common::kFrameHeaderSize) return true;
  uint64_t length;
  std::memcpy(&length, bytes.data(), sizeof length);
  return length <= common::StreamBuffer::kCapacity - 1 - common::kFrameHeaderSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kChunkSizes[] = {1, 3, 8, 61, 1024, 4096, 65536, 131072};
  const std::size_t chunk_size = kChunkSizes[data[0] % std::size(kChunkSizes)];
  std::span<const uint8_t> stream(data + 1, size - 1);

  common::StreamBuffer buffer;
  std::vector<common::Filter> filters;
  while (!stream.empty()) {
    auto chunk = stream.first(std::min(chunk_size, stream.size()));
    stream = stream.subspan(chunk.size());
    if (!buffer.append_bytes(chunk)) break;  // the reader ends the subscription
    bool ended = false;
    while (!buffer.is_empty()) {
      std::vector<uint8_t> bytes = buffer.as_buffer();
      auto frame = common::CompressedMessage::from_binary_stream(bytes);
      if (std::holds_alternative<common::FrameIncomplete>(frame)) {
        ended = !frame_can_ever_fit(bytes);
        break;
      }
      if (std::holds_alternative<common::FrameMalformed>(frame)) {
        ended = true;
        break;
      }
      auto& decoded = std::get<common::FrameDecoded>(frame);
      if (decoded.consumed == 0 || !buffer.consume(decoded.consumed)) __builtin_trap();
      if (auto* update = std::get_if<common::wire::Filters>(&decoded.message.value)) {
        for (auto& filter : update->filters)
          if (filters.size() < kFiltersKept) filters.push_back(std::move(filter));
        evaluate(filters);
      }
    }
    if (ended) break;
  }
  return 0;
}
