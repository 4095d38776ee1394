#pragma once
// Turns the wire messages a subscriber receives back into channel messages.
//
// `DictionaryStore` keeps the dictionary sets announced by the server, by id,
// each digested once for decompression. `decode_event` decompresses every
// payload of one event message (LZ4, zstd with the named set, or none),
// checks each against its announced length, and decodes the transaction
// message and inner instructions. Every fault is an error value; nothing here
// trusts the server's lengths for memory beyond `kMaxPayloadSize`.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/channel_message.hpp"
#include "common/compression.hpp"
#include "common/dictionary.hpp"
#include "common/message.hpp"

struct ZSTD_DDict_s;

namespace zov::client {

inline constexpr std::size_t kMaxPayloadSize = 256u << 20;

// Why an event could not be decoded.
struct DecodeFault {
  enum class Kind : uint8_t {
    MissingDictionary,  // the payload names a set not (yet) received: `set_id`
    Corrupt,            // anything else: `message` says what
  };
  Kind kind = Kind::Corrupt;
  uint64_t set_id = 0;
  std::string message;
  static DecodeFault corrupt(std::string m) { return {Kind::Corrupt, 0, std::move(m)}; }
};

// One payload as it travelled, for statistics.
struct PayloadInfo {
  zov_geyser_common::CompressionType compression;
  std::size_t compressed_size = 0;
  std::size_t uncompressed_size = 0;
};

class DictionaryStore {
 public:
  explicit DictionaryStore(std::size_t sets_kept = 8);
  ~DictionaryStore();
  DictionaryStore(const DictionaryStore&) = delete;
  DictionaryStore& operator=(const DictionaryStore&) = delete;

  // Adds the set carried by a DictionaryUpdate's bytes; returns its id.
  std::expected<uint64_t, DecodeFault> add_update(std::span<const uint8_t> update_bytes);
  void add(zov_geyser_common::Dictionaries set);

  bool has_set(uint64_t id) const { return sets_.contains(id); }
  std::optional<uint64_t> newest_id() const;

  // Decompresses one payload.
  std::expected<std::vector<uint8_t>, DecodeFault> decompress(std::span<const uint8_t> data,
                                                              const zov_geyser_common::CompressionType& type,
                                                              uint64_t uncompressed_size) const;
  // The same into `out`, resized to the payload's length: a buffer used
  // again keeps its memory.
  std::expected<void, DecodeFault> decompress_into(std::span<const uint8_t> data,
                                                   const zov_geyser_common::CompressionType& type,
                                                   uint64_t uncompressed_size, std::vector<uint8_t>& out) const;

 private:
  struct Set;
  std::size_t sets_kept_;
  std::map<uint64_t, std::unique_ptr<Set>> sets_;
};

struct DecodedEvent {
  zov_geyser_common::Message message;
  std::vector<PayloadInfo> payloads;
};

// Decodes an event message (AccountMsg, SlotMsg, BlockMetaMsg, TransactionMsg).
// An account's `rent_epoch` is not carried on the wire and comes back as 0.
// Given an rvalue, the fields carried as they are (signatures, return data,
// a block's texts) are moved into the event rather than copied.
std::expected<DecodedEvent, DecodeFault> decode_event(const zov_geyser_common::CompressedMessage& message,
                                                      const DictionaryStore& dictionaries);
std::expected<DecodedEvent, DecodeFault> decode_event(zov_geyser_common::CompressedMessage&& message,
                                                      const DictionaryStore& dictionaries);

// The first dictionary set a payload of `message` names that `dictionaries`
// does not hold; none when every payload can be decompressed now.
std::optional<uint64_t> missing_set(const zov_geyser_common::CompressedMessage& message,
                                    const DictionaryStore& dictionaries);

// LZ4 block with its 4-byte length prefix, as the server writes it.
std::expected<std::vector<uint8_t>, DecodeFault> lz4_decompress(std::span<const uint8_t> data,
                                                                uint64_t expected_size);

}  // namespace zov::client
