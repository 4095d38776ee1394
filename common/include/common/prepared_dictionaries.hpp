#pragma once
// A dictionary set whose zstd dictionaries are digested once (ZSTD_createCDict,
// level 1), so that each payload only needs a compression context that
// references the digested dictionary of its category.
//
// Ownership: owns the set and the digested dictionaries; move-only. Built in
// full by the constructor, then never changed. The current one is shared as a
// `std::shared_ptr<const PreparedDictionaries>` through the prepared-
// dictionaries holder; a replaced one lives until its last user lets go.
//
// Slot N of the digested dictionaries is filled exactly when slot N of the set
// holds a dictionary that zstd accepts. A dictionary that zstd refuses (only a
// damaged dictionary file can hold one) leaves its slot empty and is logged at
// error level; payloads of that category then go out with LZ4.
//
// Threading: every const member may be called from any number of threads at
// once. `zstd_compress` uses one zstd compression context per thread, reset
// before each use, so its output is exactly that of a fresh context.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "common/compression.hpp"
#include "common/dictionary.hpp"
#include "common/dictionary_type.hpp"

struct ZSTD_CDict_s;

namespace zov_geyser_common {

class PreparedDictionaries {
 public:
  // Digests every dictionary of `dictionaries` (slots 0 to 4). Never fails.
  explicit PreparedDictionaries(Dictionaries dictionaries);

  PreparedDictionaries(PreparedDictionaries&&) noexcept = default;
  PreparedDictionaries& operator=(PreparedDictionaries&&) noexcept = default;
  PreparedDictionaries(const PreparedDictionaries&) = delete;
  PreparedDictionaries& operator=(const PreparedDictionaries&) = delete;

  // One zstd frame of `data` made with the dictionary of `dict_type`.
  // Errors: DictionaryNotFound(dict_type, get_id()) when that slot is empty;
  // CompressionFailed(zstd's error name) when zstd fails.
  std::expected<std::vector<uint8_t>, CompressionError> zstd_compress(std::span<const uint8_t> data,
                                                                      DictionaryType dict_type) const;

  bool has_dict(DictionaryType dict_type) const { return encoder_dicts_[index_of(dict_type)] != nullptr; }
  uint64_t get_id() const { return dictionaries_.get_id(); }
  const Dictionaries& dictionaries() const { return dictionaries_; }

 private:
  struct CDictDeleter {
    void operator()(ZSTD_CDict_s* dict) const;
  };

  Dictionaries dictionaries_;
  std::array<std::unique_ptr<ZSTD_CDict_s, CDictDeleter>, kDictionaryTypeCount> encoder_dicts_;
};

using PreparedDictionariesPtr = std::shared_ptr<const PreparedDictionaries>;

// The shared form in which the holder and the senders keep a prepared set.
inline PreparedDictionariesPtr make_prepared_dictionaries(Dictionaries dictionaries) {
  return std::make_shared<const PreparedDictionaries>(std::move(dictionaries));
}

}  // namespace zov_geyser_common
