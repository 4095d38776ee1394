#pragma once
// The five dictionary categories. The number is the slot of the category in a
// dictionary set and the variant index with which the record encoding writes it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zov_geyser_common {

enum class DictionaryType : uint8_t {
  TransactionMessage = 0,
  TransactionInnerInstructions = 1,
  UserAccounts = 2,
  Books = 3,
  EventHeap = 4,
};

inline constexpr std::size_t kDictionaryTypeCount = 5;

// Record encoding: written as a u32 variant index below kDictionaryTypeCount.
constexpr std::size_t codec_variant_count(const DictionaryType*) { return kDictionaryTypeCount; }

// The category numbered `n`; callers pass 0 to 4 only.
constexpr DictionaryType dictionary_type_from_index(std::size_t n) { return static_cast<DictionaryType>(n); }
constexpr std::size_t index_of(DictionaryType t) { return static_cast<std::size_t>(t); }

// The variant name: the text form in logs and in the configuration file.
constexpr std::string_view to_string(DictionaryType t) {
  switch (t) {
    case DictionaryType::TransactionMessage: return "TransactionMessage";
    case DictionaryType::TransactionInnerInstructions: return "TransactionInnerInstructions";
    case DictionaryType::UserAccounts: return "UserAccounts";
    case DictionaryType::Books: return "Books";
    case DictionaryType::EventHeap: return "EventHeap";
  }
  return "?";
}

constexpr std::optional<DictionaryType> dictionary_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kDictionaryTypeCount; ++i)
    if (to_string(dictionary_type_from_index(i)) == name) return dictionary_type_from_index(i);
  return std::nullopt;
}

}  // namespace zov_geyser_common
