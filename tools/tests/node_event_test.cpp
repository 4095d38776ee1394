/*
 * Checks that node events and published messages convert into each other just as the plugin's own
 * intake code does it. Sample messages are turned into node events and sent through intake, both
 * directly and by way of a JSON line, and must come back unchanged. A synthetic event stream
 * compares published_message with intake, and malformed transactions must be refused with a
 * fitting error. The small builders at the top produce fixed values, so failures repeat exactly.
 */
#include "tools/node_event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/event_json.hpp"
#include "plugin/event_intake.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::tools {
namespace {

using kelnor::TypedSignature;
using zov_geyser_common::AccountData;
using zov_geyser_common::BatchedStepMeta;
using zov_geyser_common::BlockMeta;
using zov_geyser_common::Box;
using zov_geyser_common::Message;
using zov_geyser_common::SlotMeta;
using zov_geyser_common::SlotStatus;
using zov_geyser_common::Transaction;
using zov_geyser_common::TransactionMeta;

// What the plugin's own intake publishes for a node event; nullopt for nothing.
std::expected<std::optional<Message>, std::string> intake(const NodeEvent& event) {
  using Out = std::expected<std::optional<Message>, std::string>;
  // Errors pass through as they are. On success the first * opens the expected and the second
  // reaches the message behind it, which is copied into the result.
  auto unwrap = [](auto&& r) -> Out {
    if (!r) return std::unexpected(r.error());
    return std::optional<Message>(**r);
  };
  if (auto* a = std::get_if<NodeAccountUpdate>(&event)) return unwrap(zov_geyser_plugin::account_message(a->info(), a->slot));
  if (auto* s = std::get_if<NodeSlotUpdate>(&event)) {
    auto status = zov_geyser_plugin::map_slot_status(s->status);
    // A status without a published counterpart is no error: the result is a success that holds an
    // empty optional. Callers therefore test two levels.
    if (!status) return std::optional<Message>();
    return std::optional<Message>(*zov_geyser_plugin::slot_message(s->slot, s->parent, *status));
  }
  if (auto* t = std::get_if<NodeTransaction>(&event)) return unwrap(zov_geyser_plugin::transaction_message(t->info(), t->slot));
  return std::optional<Message>(*zov_geyser_plugin::block_meta_message(std::get<NodeBlock>(event).info()));
}

kelnor::Pubkey key(uint8_t seed) {
  kelnor::Pubkey k;
  // The bytes differ within a key, so shifted or reversed bytes show up: key(1) starts 1, 4, 7.
  // Sums above 255 wrap in the cast.
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(seed + 3 * i);
  return k;
}

TypedSignature sig(uint8_t seed, std::size_t length = 65) {
  std::vector<uint8_t> b(length, seed);
  // Byte 0 holds the signature type, so the seed fills only the bytes after it.
  b[0] = 0;
  return TypedSignature(b);
}

TransactionMeta meta(uint64_t fee, bool failed = false) {
  TransactionMeta m;
  if (failed) {
    kelnor::TransactionError e;
    e.kind = kelnor::TransactionErrorKind::InstructionError;
    e.index = 1;
    e.instruction_error.kind = kelnor::InstructionErrorKind::Custom;
    e.instruction_error.custom = 6001;
    m.error = e;
  }
  m.fee = fee;
  m.inner_instructions = std::vector<kelnor::InnerInstructions>{{1, {{{2, {0, 1}, {3, 4}}, 2}, {{2, {1}, {}}, 3}}}};
  m.return_data = kelnor::TransactionReturnData{key(40), {1, 2, 3}};
  // Derived from the fee but not equal to it, so that swapped fields are noticed: 5000 gives
  // 15000.
  m.compute_units_consumed = fee * 3;
  return m;
}

Message legacy(bool failed) {
  kelnor::legacy::Message l;
  l.header = {2, 0, 1};
  l.account_keys = {key(1), key(2), key(3)};
  l.instructions = {{2, {0, 1}, {9, 9}}};
  Transaction t;
  t.slot_identifier = 77;
  t.signatures = {sig(1), sig(2, 66)};
  t.message = kelnor::VersionedMessage{l};
  // Tied to failed so that the two legacy cases cover both values of the flag.
  t.is_vote = !failed;
  t.transaction_meta = meta(5000, failed);
  t.index = 12;
  return Message{t};
}

// A batched message whose steps have the given inner-signer counts, with
// metas for the first `metas` steps.
Message batched(std::size_t batch_signers, std::vector<std::size_t> inner_signers, std::size_t metas) {
  kelnor::BatchedTransactionMessages b;
  b.header = {static_cast<uint16_t>(batch_signers), 0, 1};
  b.compute_unit_price = 1000;
  b.ordering_id = 3;
  for (std::size_t i = 0; i < batch_signers; ++i) b.batch_signer_indexes.push_back(static_cast<uint16_t>(i));
  b.account_keys = {key(5), key(6), key(7)};
  // One counter numbers all signatures, first the batch signers' and then those of the steps with
  // a meta. This makes each signature distinct, and a wrong order visible.
  uint8_t next = 10;
  Transaction t;
  t.slot_identifier = 90;
  for (std::size_t i = 0; i < batch_signers; ++i) t.signatures.push_back(sig(next++));
  std::vector<BatchedStepMeta> steps;
  for (std::size_t s = 0; s < inner_signers.size(); ++s) {
    kelnor::CompiledBatchStep step;
    step.source = s % 2 ? kelnor::BatchStepSource::Action : kelnor::BatchStepSource::LegacyMessage;
    step.account_indexes = {0, 1, 2};
    for (std::size_t i = 0; i < inner_signers[s]; ++i) step.inner_signer_indexes.push_back(static_cast<uint8_t>(i));
    step.instructions = {{2, {0}, {static_cast<uint8_t>(s)}}};
    b.steps.push_back(step);
    // Steps from this number on stay in the message without meta or signatures, like steps that
    // were never executed.
    if (s < metas) {
      BatchedStepMeta m;
      for (std::size_t i = 0; i < inner_signers[s]; ++i) m.signatures.push_back(sig(next++));
      // Step 1 is the one that fails, so three steps with two metas describe a batch that stopped
      // at its failure.
      m.meta = meta(100 + s, s == 1);
      steps.push_back(m);
    }
  }
  t.message = kelnor::VersionedMessage{b};
  t.transaction_meta = meta(10000);
  t.index = 4;
  t.is_batched_transaction = true;
  t.batched_steps_meta = steps;
  return Message{t};
}

Message account(std::vector<uint8_t> data, bool executable) {
  AccountData a;
  a.pubkey = key(20);
  a.account = {123, std::move(data), key(21), executable, 0};
  a.write_version = 9;
  a.slot = 10;
  return Message{a};
}

struct Case {
  const char* name;
  Message message;
};

std::vector<Case> replayable_messages() {
  // The cases lean towards absent and extreme values: empty account data, a block without time or
  // height, a batch without steps or without executed ones. The negative block time is stored in
  // an unsigned field, where -7 becomes 2^64 - 7, and must survive the trip.
  std::vector<Case> cases = {
      {"account", account({2, 0, 0, 7}, false)},
      {"executable account without data", account({}, true)},
      {"block meta", Message{BlockMeta{9, 10, "parent", "hash", 8, 100, 64, 1700000000}}},
      {"block meta without time or height", Message{BlockMeta{9, 10, "p", "h", std::nullopt, 0, 0, 0}}},
      {"block meta with negative time", Message{BlockMeta{1, 2, "p", "h", 1, 1, 1, static_cast<uint64_t>(-7)}}},
      {"legacy transaction", legacy(false)},
      {"failed legacy transaction", legacy(true)},
      {"batched, signers 2, steps with 1 and 2 inner signers", batched(2, {1, 2}, 2)},
      {"batched, three steps and two metas", batched(1, {1, 1, 2}, 2)},
      {"batched, no step executed", batched(1, {2}, 0)},
      {"batched without steps", batched(1, {}, 0)},
  };
  for (SlotStatus s : {SlotStatus::Processed, SlotStatus::Confirmed, SlotStatus::Finalized,
                       SlotStatus::FirstShredReceived, SlotStatus::LastShredReceived, SlotStatus::Dead}) {
    cases.push_back({"slot", Message{SlotMeta{100, 99, s}}});
    // A parent of 0 stands for no parent and has to come back as 0.
    cases.push_back({"slot without parent", Message{SlotMeta{100, 0, s}}});
  }
  return cases;
}

TEST(NodeEventTest, ReplayedMessagesComeBackOutOfThePluginIntake) {
  for (const auto& c : replayable_messages()) {
    SCOPED_TRACE(c.name);
    auto event = node_event_from_message(c.message);
    ASSERT_TRUE(event) << event.error();
    auto published = intake(*event);
    ASSERT_TRUE(published) << published.error();
    ASSERT_TRUE(published->has_value());
    // The first * opens the expected and the second the optional; both were asserted above.
    EXPECT_EQ(**published, c.message);
  }
}

TEST(NodeEventTest, JsonLinesReplayThroughTheIntakeIsExact) {
  for (const auto& c : replayable_messages()) {
    SCOPED_TRACE(c.name);
    const std::string line = client::event_to_json_line(c.message);
    auto read = client::event_from_json_line(line);
    ASSERT_TRUE(read) << read.error();
    auto event = node_event_from_message(*read);
    ASSERT_TRUE(event) << event.error();
    auto published = intake(*event);
    ASSERT_TRUE(published && published->has_value());
    // Compares the text instead of the messages, so a value lost or altered while writing or
    // reading JSON fails here too.
    EXPECT_EQ(client::event_to_json_line(**published), line);
  }
}

TEST(NodeEventTest, BatchedSignaturesAreLaidOutAsTheNodeDoes) {
  auto event = node_event_from_message(batched(2, {1, 2, 1}, 2));
  ASSERT_TRUE(event);
  const auto& t = std::get<NodeTransaction>(*event);
  // Batch signers 10, 11; step 1: 12; step 2: 13, 14. The third step has no meta and no signature.
  std::vector<TypedSignature> expected = {sig(10), sig(11), sig(12), sig(13), sig(14)};
  EXPECT_EQ(t.transaction.signatures, expected);
  ASSERT_EQ(t.step_metas.size(), 2u);
  EXPECT_TRUE(t.step_metas[0].status.has_value());
  EXPECT_FALSE(t.step_metas[1].status.has_value());
  EXPECT_EQ(t.info().batch_step_metas.size(), 2u);
  // Compares addresses: info() points into the event's own signature list, so the event must
  // outlive what info() returns.
  EXPECT_EQ(t.info().signature, &t.transaction.signatures.front());
}

TEST(NodeEventTest, MessagesThePluginNeverPublishesAreRefused) {
  // Takes the message by value, so each case spoils its own copy of an otherwise valid message in
  // a single place.
  auto edit = [](Message m, auto&& change) {
    change(*std::get<Box<Transaction>>(m.value));
    return m;
  };
  struct Refusal {
    const char* name;
    Message message;
    const char* error;
  };
  // Each error is a fragment that names the broken rule, with its numbers where there are any. A
  // step with two inner signers that loses one signature must be reported as carrying 1 for 2.
  const std::vector<Refusal> cases = {
      {"no message", edit(legacy(false), [](Transaction& t) { t.message.reset(); }), "without its message"},
      {"batched without step metas", edit(batched(1, {1}, 1), [](Transaction& t) { t.batched_steps_meta.reset(); }),
       "needs batched_steps_meta"},
      {"legacy with step metas",
       edit(legacy(false), [](Transaction& t) { t.batched_steps_meta = std::vector<BatchedStepMeta>{}; }),
       "legacy transaction carries no batched_steps_meta"},
      {"step signatures short",
       edit(batched(1, {2}, 1), [](Transaction& t) { (*t.batched_steps_meta)[0].signatures.pop_back(); }),
       "batched_steps_meta[0] carries 1 signatures for 2 inner signers"},
      {"more metas than steps",
       edit(batched(1, {0}, 1), [](Transaction& t) { t.batched_steps_meta->push_back({}); }),
       "2 step metas for a message of 1 steps"},
      {"signer count", edit(batched(2, {}, 0), [](Transaction& t) { t.signatures.pop_back(); }),
       "2 batch signers carries 1 signatures"},
      {"flag", edit(legacy(false), [](Transaction& t) { t.is_batched_transaction = true; }),
       "is_batched_transaction"},
  };
  for (const auto& c : cases) {
    auto r = node_event_from_message(c.message);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), ::testing::HasSubstr(c.error)) << c.name;
  }
}

TEST(NodeEventTest, PublishedFormAgreesWithThePluginIntakeOnTheSyntheticWorkload) {
  SyntheticWorkload workload(11);
  std::size_t nothing = 0;
  for (uint64_t n = 0; n < 3000; ++n) {
    NodeEvent e = workload.event(n);
    auto published = intake(e);
    ASSERT_TRUE(published) << "event " << n << ": " << published.error();
    auto ours = published_message(e);
    // Both sides must also agree on when nothing is published, before the contents are compared.
    ASSERT_EQ(ours.has_value(), published->has_value()) << "event " << n;
    if (!ours) {
      ++nothing;
      continue;
    }
    ASSERT_EQ(*ours, **published) << "event " << n << ": " << client::event_to_json_line(*ours);
  }
  // Makes sure that the branch for unpublished events was really taken.
  EXPECT_GT(nothing, 0u);  // CreatedBank
  // event() does not yield start-up accounts, so they get a loop of their own.
  for (uint64_t n = 0; n < 100; ++n) {
    NodeEvent e = workload.startup_account(n);
    EXPECT_EQ(published_message(e), *intake(e).value());
  }
}

TEST(NodeEventTest, ShortBatchedSignatureListPublishesNothing) {
  auto event = node_event_from_message(batched(1, {2}, 1));
  ASSERT_TRUE(event);
  auto& t = std::get<NodeTransaction>(*event);
  // One batch signer and two inner signers need three signatures; two remain.
  t.transaction.signatures.pop_back();
  EXPECT_FALSE(published_message(*event));
  // False here means that intake reports an error, not merely that it has nothing to publish.
  EXPECT_FALSE(intake(*event));
}

}  // namespace
}  // namespace zov::tools
