// What a server sends a subscriber, as the client library reads it: frames
// from the front of the stream bytes, dictionary updates added to the
// client's dictionary store, every event message decompressed and decoded.
// A server is outside input to a client: every fault must be an error value.
//
// Input: the bytes of one stream. The store starts with the seed set (id 1),
// so that zstd payloads naming set 1 decode.

#include <cstddef>
#include <cstdint>
#include <span>

#include "client/decoder.hpp"
#include "common/message.hpp"
#include "samples.hpp"

namespace common = zov_geyser_common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  zov::client::DictionaryStore store(4);
  store.add(zov_fuzz::seed_dictionaries());
  std::span<const uint8_t> stream(data, size);
  while (!stream.empty()) {
    auto frame = common::CompressedMessage::from_binary_stream(stream);
    auto* decoded = std::get_if<common::FrameDecoded>(&frame);
    if (decoded == nullptr) break;  // incomplete or malformed: the client drops the stream
    if (decoded->consumed == 0 || decoded->consumed > stream.size()) __builtin_trap();
    stream = stream.subspan(decoded->consumed);
    if (auto* update = std::get_if<common::wire::DictionaryUpdate>(&decoded->message.value)) {
      (void)store.add_update(update->bytes);
      continue;
    }
    (void)zov::client::decode_event(decoded->message, store);
  }
  // The LZ4 block reader on its own, with the length the input announces.
  if (size >= 4) {
    uint32_t announced = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    (void)zov::client::lz4_decompress(std::span<const uint8_t>(data, size), announced);
  }
  return 0;
}
