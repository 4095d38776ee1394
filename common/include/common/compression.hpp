#pragma once
// How one payload is compressed (travels with the payload on the wire), and the
// error of every compression and training operation.

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

#include "common/dictionary_type.hpp"

namespace zov_geyser_common {

namespace compression_kind {
struct None {
  bool operator==(const None&) const = default;
};
// A 4-byte little-endian uncompressed size, then one LZ4 block.
struct Lz4Fast {
  int32_t acceleration = 8;
  bool operator==(const Lz4Fast&) const = default;
};
// One zstd frame made with the dictionary `dict_type` of the dictionary set `set_id`.
struct ZstdDictionary {
  uint64_t set_id = 0;
  DictionaryType dict_type = DictionaryType::TransactionMessage;
  bool operator==(const ZstdDictionary&) const = default;
};
constexpr auto codec_fields(const None*) { return std::tuple{}; }
constexpr auto codec_fields(const Lz4Fast*) { return std::tuple{&Lz4Fast::acceleration}; }
constexpr auto codec_fields(const ZstdDictionary*) {
  return std::tuple{&ZstdDictionary::set_id, &ZstdDictionary::dict_type};
}
}  // namespace compression_kind

// Variant index 0 None, 1 Lz4Fast, 2 ZstdDictionary.
using CompressionType =
    std::variant<compression_kind::None, compression_kind::Lz4Fast, compression_kind::ZstdDictionary>;

inline CompressionType lz4_fast(int32_t acceleration = 8) { return compression_kind::Lz4Fast{acceleration}; }

namespace compression_error {
struct CompressionFailed {
  std::string message;
  bool operator==(const CompressionFailed&) const = default;
};
struct TrainingFailed {
  std::string message;
  bool operator==(const TrainingFailed&) const = default;
};
struct SerializationError {
  std::string message;
  bool operator==(const SerializationError&) const = default;
};
struct DictionaryNotFound {
  DictionaryType dict_type;
  uint64_t set_id;
  bool operator==(const DictionaryNotFound&) const = default;
};
}  // namespace compression_error

using CompressionError =
    std::variant<compression_error::CompressionFailed, compression_error::TrainingFailed,
                 compression_error::SerializationError, compression_error::DictionaryNotFound>;

// Debug form: `CompressionFailed("text")`, `DictionaryNotFound(Books, 7)`.
std::string debug_string(const CompressionError& e);

}  // namespace zov_geyser_common
