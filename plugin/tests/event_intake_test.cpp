/*
 * Checks how the node's account, slot, transaction and block records become the messages sent to
 * subscribers, and which malformed records are refused with an error. The helpers at the top build
 * signatures and batched transactions whose contents reveal their position, so a test can tell
 * which signature or metadata ended up where. The batched cases carry most of the rules:
 * signatures come as one flat list, the batch signers' first and then each step's in order, and
 * have to be cut up by signer count.
 */
#include "plugin/event_intake.hpp"

#include <gtest/gtest.h>

namespace zov_geyser_plugin {
namespace {

using zov_geyser_common::SlotStatus;

// Gives 65 bytes: a leading scheme byte of 0, then 64 bytes equal to `tag`. Signatures with
// different tags therefore compare unequal.
kelnor::TypedSignature sig(uint8_t tag) {
  std::vector<uint8_t> bytes(65, tag);
  bytes[0] = 0;  // Ed25519
  return kelnor::TypedSignature(bytes);
}

// Tags run from 1 to n, so the signature at index i is recognisable by its tag i + 1. They stay
// distinct for up to 256 signatures, after which the 8-bit tag repeats.
std::vector<kelnor::TypedSignature> sigs(int n) {
  std::vector<kelnor::TypedSignature> out;
  for (int i = 0; i < n; ++i) out.push_back(sig(static_cast<uint8_t>(i + 1)));
  return out;
}

// The tests depend on how many inner signers a step has, since that count decides how many
// signatures it takes; the index values are just 0, 1, 2 and so on.
kelnor::CompiledBatchStep step_with_signers(int inner_signers) {
  kelnor::CompiledBatchStep step;
  for (int i = 0; i < inner_signers; ++i) step.inner_signer_indexes.push_back(static_cast<uint8_t>(i));
  return step;
}

geyser::TransactionStatusMeta step_meta(uint64_t fee) {
  geyser::TransactionStatusMeta m;
  m.fee = fee;
  m.compute_units_consumed = fee * 10;
  return m;
}

// A batched transaction with its metadata, sized independently so that signers, steps, metas and
// signatures can be made to disagree. `info` points at this object's own `tx` and `meta`: it must
// not outlive the fixture, and a copied fixture would still refer to the original's members.
struct BatchedFixture {
  kelnor::SanitizedTransaction tx;
  geyser::TransactionStatusMeta meta;
  std::vector<geyser::TransactionStatusMeta> step_metas;
  geyser::ReplicaTransactionInfoV3 info;

  BatchedFixture(int batch_signers, std::vector<int> step_signers, int step_meta_count, int signature_count) {
    kelnor::BatchedTransactionMessages m;
    for (int i = 0; i < batch_signers; ++i) m.batch_signer_indexes.push_back(static_cast<uint16_t>(i));
    for (int s : step_signers) m.steps.push_back(step_with_signers(s));
    tx.message.value = m;
    tx.signatures = sigs(signature_count);
    // Step i gets fee 100 + i, which shows later which meta was paired with which step.
    for (int i = 0; i < step_meta_count; ++i) step_metas.push_back(step_meta(100 + i));
    meta.fee = 5000;
    meta.compute_units_consumed = 42;
    info.transaction = &tx;
    info.transaction_status_meta = &meta;
    // Set only once the loop above has filled step_metas, so that info covers them all.
    info.batch_step_metas = step_metas;
    info.index = 7;
  }
};

TEST(EventIntakeTest, AccountCopiesFieldsAndChecksOwnerFirst) {
  std::vector<uint8_t> key(32, 1), owner(32, 2), data{9, 8, 7};
  geyser::ReplicaAccountInfoV3 a{key, 55, owner, true, 3, data, 11, nullptr};
  auto msg = account_message(a, 99);
  ASSERT_TRUE(msg);
  const auto* acc = (*msg)->account();
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->pubkey.bytes[0], 1);
  EXPECT_EQ(acc->account.owner.bytes[0], 2);
  EXPECT_EQ(acc->account.lamports, 55u);
  EXPECT_TRUE(acc->account.executable);
  EXPECT_EQ(acc->account.rent_epoch, 3u);
  EXPECT_EQ(acc->account.data, data);
  EXPECT_EQ(acc->write_version, 11u);
  EXPECT_EQ(acc->slot, 99u);

  struct Case {
    std::size_t key_len, owner_len;
    const char* error;
  };
  // The second case has both lengths wrong (31 and 33) and still expects the owner's error, which
  // proves that the owner is checked before the account key.
  for (auto c : {Case{32, 31, "Invalid owner pubkey: could not convert slice to array"},
                 Case{31, 33, "Invalid owner pubkey: could not convert slice to array"},
                 Case{33, 32, "Invalid account pubkey: could not convert slice to array"}}) {
    std::vector<uint8_t> k(c.key_len, 1), o(c.owner_len, 2);
    geyser::ReplicaAccountInfoV3 bad{k, 1, o, false, 0, {}, 0, nullptr};
    auto r = account_message(bad, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(EventIntakeTest, SlotStatusMapping) {
  using K = geyser::SlotStatus::Kind;
  struct Case {
    K in;
    std::optional<SlotStatus> out;
  };
  // Rooted turns into Finalized and Completed into LastShredReceived. CreatedBank has no
  // counterpart and maps to nothing, on which update_slot_status returns success without staging
  // an event.
  for (auto c : {Case{K::Processed, SlotStatus::Processed}, Case{K::Rooted, SlotStatus::Finalized},
                 Case{K::Confirmed, SlotStatus::Confirmed},
                 Case{K::FirstShredReceived, SlotStatus::FirstShredReceived},
                 Case{K::Completed, SlotStatus::LastShredReceived}, Case{K::Dead, SlotStatus::Dead},
                 Case{K::CreatedBank, std::nullopt}}) {
    EXPECT_EQ(map_slot_status({c.in, "reason"}), c.out);
  }
  auto m = slot_message(10, std::nullopt, SlotStatus::Confirmed);
  // A missing parent is sent as slot 0.
  EXPECT_EQ(*m->slot(), (zov_geyser_common::SlotMeta{10, 0, SlotStatus::Confirmed}));
}

TEST(EventIntakeTest, LegacyTransactionKeepsAllSignaturesAndNoSteps) {
  kelnor::SanitizedTransaction tx;
  tx.message.value = kelnor::legacy::Message{};
  tx.signatures = sigs(3);
  geyser::TransactionStatusMeta meta;
  meta.status = std::unexpected(kelnor::TransactionError{kelnor::TransactionErrorKind::AccountInUse, 0, {}});
  meta.fee = 10;
  meta.compute_units_consumed = 20;
  meta.return_data = kelnor::TransactionReturnData{{}, {1, 2}};
  // Step metas handed over with a legacy message must be ignored: batched_steps_meta stays unset
  // in spite of these two.
  std::vector<geyser::TransactionStatusMeta> ignored(2);
  geyser::ReplicaTransactionInfoV3 info{nullptr, true, &tx, &meta, 4, ignored};
  auto msg = transaction_message(info, 77);
  ASSERT_TRUE(msg);
  const auto& t = *(*msg)->transaction();
  EXPECT_EQ(t.signatures, tx.signatures);
  EXPECT_FALSE(t.batched_steps_meta);
  EXPECT_FALSE(t.is_batched_transaction);
  EXPECT_TRUE(t.is_vote);
  EXPECT_EQ(t.slot_identifier, 77u);
  EXPECT_EQ(t.index, 4u);
  EXPECT_EQ(t.message, tx.message);
  ASSERT_TRUE(t.transaction_meta.error);
  EXPECT_EQ(t.transaction_meta.error->kind, kelnor::TransactionErrorKind::AccountInUse);
  EXPECT_EQ(t.transaction_meta.compute_units_consumed, 20u);
  EXPECT_EQ(t.transaction_meta.return_data, meta.return_data);
  EXPECT_FALSE(t.transaction_meta.inner_instructions);
}

TEST(EventIntakeTest, BatchedTransactionSlicesSignaturesPerStep) {
  // Two batch signers, steps with 1 and 2 inner signers, five signatures.
  BatchedFixture f(2, {1, 2}, 2, 5);
  auto msg = transaction_message(f.info, 1);
  ASSERT_TRUE(msg);
  const auto& t = *(*msg)->transaction();
  auto all = f.tx.signatures;
  EXPECT_TRUE(t.is_batched_transaction);
  // Indexes 0 and 1 belong to the batch signers, 2 to the first step, and 3 and 4 to the second,
  // which uses up all five.
  EXPECT_EQ(t.signatures, (std::vector{all[0], all[1]}));
  ASSERT_TRUE(t.batched_steps_meta);
  ASSERT_EQ(t.batched_steps_meta->size(), 2u);
  EXPECT_EQ((*t.batched_steps_meta)[0].signatures, (std::vector{all[2]}));
  EXPECT_EQ((*t.batched_steps_meta)[1].signatures, (std::vector{all[3], all[4]}));
  // Fee 101 is that of the meta at index 1, so metas follow the order of the steps.
  EXPECT_EQ((*t.batched_steps_meta)[1].meta.fee, 101u);
  EXPECT_FALSE(t.transaction_meta.error);
}

TEST(EventIntakeTest, BatchedTransactionPairsStepsWithMetasUpToTheShorter) {
  // Four signers but three signatures, and still accepted: the third step has no meta, so it is
  // left out and its signature is never asked for.
  BatchedFixture three_steps_two_metas(1, {1, 1, 1}, 2, 3);
  auto msg = transaction_message(three_steps_two_metas.info, 1);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)->transaction()->batched_steps_meta->size(), 2u);

  BatchedFixture no_steps(1, {}, 0, 1);
  msg = transaction_message(no_steps.info, 1);
  ASSERT_TRUE(msg);
  // Without steps the list is present but empty, which keeps a batched transaction distinct from a
  // legacy one, where it is absent.
  ASSERT_TRUE((*msg)->transaction()->batched_steps_meta);
  EXPECT_TRUE((*msg)->transaction()->batched_steps_meta->empty());
  EXPECT_TRUE((*msg)->transaction()->is_batched_transaction);
}

TEST(EventIntakeTest, BatchedTransactionWithTooFewSignaturesIsRefused) {
  struct Case {
    int batch_signers;
    std::vector<int> steps;
    int signatures;
  };
  // The shortage falls in a different place each time: 2 signatures for 3 batch signers; 4 where 2
  // + 1 + 2 = 5 are needed, so the last step is one short; and 5 where 1 + 5 = 6 are needed. There
  // are as many metas as steps, so no step escapes the check by lacking one.
  for (const auto& c : {Case{3, {}, 2}, Case{2, {1, 2}, 4}, Case{1, {5}, 5}}) {
    BatchedFixture f(c.batch_signers, c.steps, static_cast<int>(c.steps.size()), c.signatures);
    auto r = transaction_message(f.info, 1);
    ASSERT_FALSE(r) << c.signatures;
    EXPECT_NE(r.error().find("Invalid batched transaction"), std::string::npos);
  }
}

TEST(EventIntakeTest, BlockMetaCopiesAndMapsBlockTime) {
  geyser::ReplicaBlockInfoV4 b;
  b.parent_slot = 1;
  b.slot = 2;
  b.parent_blockhash = "parent";
  b.blockhash = "hash";
  b.block_height = 9;
  b.executed_transaction_count = 3;
  b.entry_count = 4;
  b.block_time = -1;
  auto m = block_meta_message(b);
  const auto& meta = *m->block_meta();
  EXPECT_EQ(meta.parent_blockhash, "parent");
  EXPECT_EQ(meta.blockhash, "hash");
  EXPECT_EQ(meta.block_height, 9u);
  EXPECT_EQ(meta.entries_count, 4u);
  // The signed time is converted to unsigned, so -1 wraps to the largest 64-bit value.
  EXPECT_EQ(meta.block_time, UINT64_MAX);
  b.block_time.reset();
  b.block_height.reset();
  // An absent time becomes 0, whereas an absent height stays absent.
  EXPECT_EQ(block_meta_message(b)->block_meta()->block_time, 0u);
  EXPECT_FALSE(block_meta_message(b)->block_meta()->block_height);
}

}  // namespace
}  // namespace zov_geyser_plugin
