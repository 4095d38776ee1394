/*
 * Turns a compressed message into a length-prefixed frame and back. A frame is a little-endian
 * 64-bit payload length, then the encoded message; the length does not count the header. Writing
 * sizes the frame first, and reading takes one frame from the front of a stream.
 */
#include "common/message.hpp"

namespace zov_geyser_common {

namespace {

void store_u64_le(uint8_t* out, uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t load_u64_le(const uint8_t* in) {
  uint64_t v = 0;
  // The cast comes first: a `uint8_t` would widen only to `int`, too narrow for the larger shifts.
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace

std::expected<std::vector<uint8_t>, kelnor::codec::EncodeError> CompressedMessage::to_binary_stream() const {
  // One allocation: the frame is sized first.
  auto size = binary_stream_size();
  if (!size) return std::unexpected(std::move(size.error()));
  std::vector<uint8_t> frame(*size);
  write_binary_stream(frame);
  return frame;
}

std::expected<std::size_t, kelnor::codec::EncodeError> CompressedMessage::binary_stream_size() const {
  auto size = kelnor::codec::encoded_size(*this);
  if (!size) return std::unexpected(std::move(size.error()));
  return kFrameHeaderSize + *size;
}

void CompressedMessage::write_binary_stream(std::span<uint8_t> out) const {
  // `out` must be exactly `binary_stream_size()` bytes: the stored length is derived from its
  // size, and a span shorter than the header would make it wrap around.
  store_u64_le(out.data(), static_cast<uint64_t>(out.size() - kFrameHeaderSize));
  kelnor::codec::SpanSink sink(out.subspan(kFrameHeaderSize));
  kelnor::codec::encode_value(sink, *this);
}

std::variant<FrameIncomplete, FrameDecoded, FrameMalformed> CompressedMessage::from_binary_stream(
    std::span<const uint8_t> stream) {
  if (stream.size() < kFrameHeaderSize) return FrameIncomplete{};
  const uint64_t payload_size = load_u64_le(stream.data());
  // Compared with what follows the header, so that no length can wrap around.
  if (payload_size > stream.size() - kFrameHeaderSize) return FrameIncomplete{payload_size};
  const auto payload = stream.subspan(kFrameHeaderSize, static_cast<std::size_t>(payload_size));
  auto message = kelnor::codec::decode<CompressedMessage>(payload);
  if (!message) return FrameMalformed{std::move(message.error())};
  // The count consumed lets the caller step to the next frame: an 8-byte header and a payload of
  // 12 give 20, even if more bytes follow.
  return FrameDecoded{std::move(*message), kFrameHeaderSize + payload.size()};
}

}  // namespace zov_geyser_common
