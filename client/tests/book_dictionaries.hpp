#pragma once
// Test data for payloads compressed with a trained dictionary: account data
// of the order-book program, and a set whose Books dictionary is trained on
// it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/dictionary_trainer.hpp"
#include "common/prepared_dictionaries.hpp"

namespace zov::client::test_data {

inline const kelnor::Pubkey& order_book() {
  static const auto k = *kelnor::Pubkey::from_base58("zovK8mPq3XtRwd6FhJ2nYcLs9VbGaE4uTrN7eZkMoBx");
  return k;
}

inline std::vector<uint8_t> book_data(int seed) {
  std::vector<uint8_t> d(600);
  d[0] = 2;
  for (std::size_t i = 1; i < d.size(); ++i) d[i] = static_cast<uint8_t>((i % 24 == 0) ? seed + i : i % 7);
  return d;
}

// Set `id`, with a Books dictionary trained on `book_data` samples.
inline zov_geyser_common::Dictionaries books_set(uint64_t id) {
  namespace common = zov_geyser_common;
  std::vector<std::vector<uint8_t>> samples;
  for (int i = 0; i < 300; ++i) samples.push_back(book_data(i));
  auto dict = common::DictionaryTrainer::train_dictionary(samples, 4096);
  EXPECT_TRUE(dict);
  auto set = common::Dictionaries::create(id);
  set.insert(common::DictionaryType::Books, common::CompressionDictionary::create(id + 1, common::DictionaryType::Books,
                                                                                  std::move(*dict)));
  return set;
}

}  // namespace zov::client::test_data
