#pragma once
// The wire message, `CompressedMessage`, and its frame on a stream: an 8-byte
// little-endian payload length, then the record encoding of the message.

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "common/channel_message.hpp"
#include "common/types.hpp"
#include "sdk/codec.hpp"

namespace zov_geyser_common {

inline constexpr std::size_t kFrameHeaderSize = 8;

namespace wire {
struct AccountMsg {
  Account account;
  bool operator==(const AccountMsg&) const = default;
};
struct SlotMsg {
  SlotMeta slot;
  bool operator==(const SlotMsg&) const = default;
};
struct BlockMetaMsg {
  BlockMeta block_meta;
  bool operator==(const BlockMetaMsg&) const = default;
};
struct TransactionMsg {
  CompressedTransaction transaction;
  bool operator==(const TransactionMsg&) const = default;
};
struct Filters {
  std::vector<Filter> filters;
  bool operator==(const Filters&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
// An encoded dictionary set, as an LZ4 block preceded by its 4-byte length.
struct DictionaryUpdate {
  std::vector<uint8_t> bytes;
  bool operator==(const DictionaryUpdate&) const = default;
};
constexpr auto codec_fields(const AccountMsg*) { return std::tuple{&AccountMsg::account}; }
constexpr auto codec_fields(const SlotMsg*) { return std::tuple{&SlotMsg::slot}; }
constexpr auto codec_fields(const BlockMetaMsg*) { return std::tuple{&BlockMetaMsg::block_meta}; }
constexpr auto codec_fields(const TransactionMsg*) { return std::tuple{&TransactionMsg::transaction}; }
constexpr auto codec_fields(const Filters*) { return std::tuple{&Filters::filters}; }
constexpr auto codec_fields(const Ping*) { return std::tuple{}; }
constexpr auto codec_fields(const DictionaryUpdate*) { return std::tuple{&DictionaryUpdate::bytes}; }
}  // namespace wire

struct CompressedMessage;

// What `from_binary_stream` found at the front of a byte slice.
struct FrameIncomplete {
  uint64_t announced = 0;  // the payload length of a complete header, else 0
};
struct FrameDecoded;
struct FrameMalformed {
  kelnor::codec::DecodeError error;
};

// Variant index: 0 AccountMsg, 1 SlotMsg, 2 BlockMetaMsg, 3 TransactionMsg,
// 4 Filters, 5 Ping, 6 DictionaryUpdate.
struct CompressedMessage {
  using Variant = std::variant<wire::AccountMsg, wire::SlotMsg, wire::BlockMetaMsg, wire::TransactionMsg,
                               wire::Filters, wire::Ping, wire::DictionaryUpdate>;
  Variant value;

  // The complete frame: header and payload, in one exactly sized allocation.
  // Fails only for a short vector of more than 65535 elements.
  std::expected<std::vector<uint8_t>, kelnor::codec::EncodeError> to_binary_stream() const;
  // The same frame written into memory of the caller's: its size first (the
  // same failures), then the frame into exactly that many bytes.
  std::expected<std::size_t, kelnor::codec::EncodeError> binary_stream_size() const;
  void write_binary_stream(std::span<uint8_t> out) const;

  // Reads one frame from the front of `stream`; never consumes anything itself.
  static std::variant<FrameIncomplete, FrameDecoded, FrameMalformed> from_binary_stream(
      std::span<const uint8_t> stream);

  bool operator==(const CompressedMessage&) const = default;
};

struct FrameDecoded {
  CompressedMessage message;
  std::size_t consumed = 0;  // header plus payload
};

constexpr auto codec_fields(const CompressedMessage*) { return std::tuple{&CompressedMessage::value}; }

}  // namespace zov_geyser_common
