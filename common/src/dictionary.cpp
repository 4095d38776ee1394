/*
 * Stamps new compression dictionaries with their creation time, keeps them in a set with one
 * optional slot per dictionary type, and converts whole sets to bytes and back.
 */
#include "common/dictionary.hpp"

#include <chrono>

#include "sdk/codec.hpp"

namespace zov_geyser_common {
namespace {

uint64_t seconds_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace

CompressionDictionary CompressionDictionary::create(uint64_t id, DictionaryType dict_type,
                                                    std::vector<uint8_t> data) {
  return CompressionDictionary{id, dict_type, std::move(data), seconds_since_epoch()};
}

Dictionaries Dictionaries::create(uint64_t id) {
  Dictionaries set;
  set.id = id;
  set.dictionaries.resize(kDictionaryTypeCount);
  return set;
}

void Dictionaries::insert(DictionaryType dict_type, CompressionDictionary dict) {
  std::size_t slot = index_of(dict_type);
  // The list can be shorter than the slot: inserting at slot 2 into a list of one grows it to
  // three, leaving slot 1 empty.
  if (dictionaries.size() <= slot) dictionaries.resize(slot + 1);
  dictionaries[slot] = std::move(dict);
}

// The pointer refers into this set, so an insert that resizes the list or refills the slot
// invalidates it.
const CompressionDictionary* Dictionaries::get(DictionaryType dict_type) const {
  std::size_t slot = index_of(dict_type);
  if (slot >= dictionaries.size() || !dictionaries[slot]) return nullptr;
  return &*dictionaries[slot];
}

std::vector<uint8_t> Dictionaries::encode() const {
  // A set holds no short vector, the only thing the encoding can refuse.
  return *kelnor::codec::encode_to_vec(*this);
}

std::optional<Dictionaries> Dictionaries::decode(std::span<const uint8_t> bytes) {
  auto set = kelnor::codec::decode<Dictionaries>(bytes);
  if (!set) return std::nullopt;
  return std::move(*set);
}

}  // namespace zov_geyser_common
