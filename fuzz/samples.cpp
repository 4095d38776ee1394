/*
 * Builds the fixed messages and the dictionary set that the fuzz targets and the seed generator
 * work on. Small helpers assemble accounts and transactions from constant values, and
 * sample_messages() gathers them into one list created on first use and then shared. The values
 * are deterministic, so seeds and filters written against them keep matching. Account data and
 * dictionary content follow the same byte pattern, which gives dictionary compression something to
 * find.
 */
#include "samples.hpp"

#include "common/filters.hpp"
#include "common/message_compression.hpp"

namespace zov_fuzz {
namespace {

namespace common = zov_geyser_common;

kelnor::Pubkey key(uint8_t b) {
  kelnor::Pubkey k;
  k.bytes.fill(b);
  return k;
}

// Every 16th data byte holds its index cut to 8 bits and the others hold index % 5: byte 16 is 16,
// byte 17 is 2, byte 256 is 0.
common::MessagePtr account(kelnor::Pubkey owner, uint64_t lamports, std::size_t data_size, uint8_t first = 1) {
  common::AccountData a;
  a.pubkey = key(1);
  a.account.owner = owner;
  a.account.lamports = lamports;
  a.account.data.assign(data_size, 0);
  for (std::size_t i = 0; i < data_size; ++i) a.account.data[i] = static_cast<uint8_t>(i % 16 == 0 ? i : i % 5);
  // Replaces the pattern's first byte; the guard keeps the empty account from being indexed.
  if (data_size > 0) a.account.data[0] = first;
  a.write_version = 5;
  a.slot = 12;
  return common::make_message(std::move(a));
}

common::TransactionMeta full_meta() {
  common::TransactionMeta meta;
  meta.fee = 5000;
  meta.inner_instructions = std::vector<kelnor::InnerInstructions>{{0, {{{1, {0, 1}, {9}}, 2}}}};
  meta.return_data = kelnor::TransactionReturnData{key(9), {1, 2}};
  meta.compute_units_consumed = 1234;
  return meta;
}

// Both variants are identical except for the error in the metadata, so a filter that treats them
// differently does so because of the failure.
common::MessagePtr legacy_transaction(bool failed) {
  common::Transaction t;
  t.slot_identifier = 3;
  t.signatures.emplace_back(std::vector<uint8_t>(65, 7));
  kelnor::legacy::Message m;
  m.account_keys = {key(4), key(5)};
  m.instructions = {{1, {0}, {1, 2, 3}}};
  t.message = kelnor::VersionedMessage{m};
  t.transaction_meta = full_meta();
  if (failed)
    t.transaction_meta.error = kelnor::TransactionError{kelnor::TransactionErrorKind::InstructionError, 1,
                                                        {kelnor::InstructionErrorKind::Custom, 6, ""}};
  t.index = 17;
  return common::make_message(common::Box<common::Transaction>(std::move(t)));
}

common::MessagePtr batched_transaction() {
  common::Transaction t;
  t.slot_identifier = 3;
  t.signatures.emplace_back(std::vector<uint8_t>(65, 8));
  kelnor::BatchedTransactionMessages m;
  m.account_keys = {key(4), key(6)};
  m.steps.resize(2);
  // Only the first step names an inner signer, index 1 of the account keys, which is key(6); the
  // second step stays empty.
  m.steps[0].inner_signer_indexes = {1};
  t.message = kelnor::VersionedMessage{m};
  t.is_batched_transaction = true;
  common::BatchedStepMeta step;
  step.signatures.emplace_back(std::vector<uint8_t>(65, 8));
  step.meta = full_meta();
  // One entry for each of the two steps above; keep the counts equal when changing either.
  t.batched_steps_meta = std::vector{step, step};
  t.transaction_meta = full_meta();
  return common::make_message(common::Box<common::Transaction>(std::move(t)));
}

}  // namespace

// Initialised once, thread-safely, and never destroyed before program exit, so callers may keep
// the reference. The order fixes the numbering of the event seeds.
const std::vector<common::MessagePtr>& sample_messages() {
  static const std::vector<common::MessagePtr> messages = [] {
    common::BlockMeta block;
    block.slot = 12;
    block.parent_slot = 11;
    block.blockhash = "hash";
    block.block_height = 10;
    return std::vector<common::MessagePtr>{
        account(key(2), 2039280, 165),
        account(key(2), 0, 0),
        account(common::VOTE_PROGRAM_ID, 1, 3762),
        account(common::ORDER_BOOK_PROGRAM_ID, 5000, 800, 2),
        common::make_message(common::SlotMeta{12, 11, common::SlotStatus::Confirmed}),
        common::make_message(block),
        legacy_transaction(false),
        legacy_transaction(true),
        batched_transaction(),
    };
  }();
  return messages;
}

// Builds a new set on each call and returns it by value, so a caller may move from it.
common::Dictionaries seed_dictionaries() {
  common::Dictionaries set = common::Dictionaries::create(1);
  for (std::size_t n = 0; n < common::kDictionaryTypeCount; ++n) {
    common::DictionaryType type = common::dictionary_type_from_index(n);
    std::vector<uint8_t> content(512);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i % 16 == 0 ? i : i % 5);
    // Ids count up from 10 by type index, so each dictionary in the set has its own.
    set.insert(type, common::CompressionDictionary{10 + n, type, std::move(content), 0});
  }
  return set;
}

}  // namespace zov_fuzz
