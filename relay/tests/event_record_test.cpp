// The relay's message form: subjects and deduplication ids per kind, the body
// round trip, the refusal of bodies that are no plain event, and the option
// texts of the JetStream source.
#include <gtest/gtest.h>

#include "common/filters.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/message_compression.hpp"
#include "relay/event_record.hpp"
#include "relay/jetstream_source.hpp"
#include "relay_test_util.hpp"

namespace zov::relay {
namespace {

using testing::json_lines;
using testing::workload_messages;
namespace common = zov_geyser_common;

const kelnor::Pubkey kOwner = *kelnor::Pubkey::from_base58("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA");
const kelnor::Pubkey kKey = *kelnor::Pubkey::from_base58("7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU");

common::Message account_at(uint64_t slot, uint64_t write_version) {
  common::AccountData a;
  a.pubkey = kKey;
  a.account.owner = kOwner;
  a.account.data = {1, 2, 3};
  a.slot = slot;
  a.write_version = write_version;
  return common::Message{std::move(a)};
}

common::Message block_at(uint64_t slot) {
  common::BlockMeta b;
  b.slot = slot;
  b.parent_slot = slot - 1;
  return common::Message{b};
}

common::Message transaction(bool vote, std::vector<kelnor::TypedSignature> signatures) {
  common::Transaction t;
  t.slot_identifier = 42;
  t.index = 3;
  t.is_vote = vote;
  t.signatures = std::move(signatures);
  return common::Message{common::Box<common::Transaction>(std::move(t))};
}

TEST(EventAddressTest, SubjectAndDeduplicationIdPerKind) {
  const auto workload = workload_messages(3, 0, 400);
  const common::Message* signed_tx = nullptr;
  for (const auto& m : workload)
    if (m.transaction() && !m.transaction()->is_vote && !m.transaction()->signatures.empty()) signed_tx = &m;
  ASSERT_NE(signed_tx, nullptr);
  auto first = signed_tx->transaction()->signatures.front().typed_signature();
  const std::string signature = kelnor::base58_encode(first.data(), first.size());

  struct Case {
    const char* name;
    common::Message message;
    std::string subject, msg_id, kind;
    uint64_t slot;
  };
  const std::vector<Case> cases = {
      {"account", account_at(9, 77), "kelnor.account." + kOwner.to_base58() + "." + kKey.to_base58(),
       "account:" + kKey.to_base58() + ":9:77", "account", 9},
      {"slot", common::Message{common::SlotMeta{12, 11, common::SlotStatus::FirstShredReceived}},
       "kelnor.slot.first_shred_received", "slot:12:first_shred_received", "slot", 12},
      {"dead slot", common::Message{common::SlotMeta{13, 11, common::SlotStatus::Dead}}, "kelnor.slot.dead",
       "slot:13:dead", "slot", 13},
      {"block", block_at(5), "kelnor.block", "block:5", "block_meta", 5},
      {"vote without signatures", transaction(true, {}), "kelnor.tx.vote", "tx:42:3", "transaction", 42},
      {"user transaction", *signed_tx, "kelnor.tx.user", "tx:" + signature, "transaction",
       signed_tx->transaction()->slot_identifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = address_of(c.message, "kelnor");
    EXPECT_EQ(a.subject, c.subject);
    EXPECT_EQ(a.msg_id, c.msg_id);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.slot, c.slot);
  }
  // The same event from another node gets the same id; another write does not.
  EXPECT_EQ(address_of(account_at(9, 77), "x").msg_id, address_of(account_at(9, 77), "kelnor").msg_id);
  EXPECT_NE(address_of(account_at(9, 78), "kelnor").msg_id, address_of(account_at(9, 77), "kelnor").msg_id);
}

TEST(EventBodyTest, EveryWorkloadEventDecodesBackToItsJsonLine) {
  const auto messages = workload_messages(5, 0, 3000);
  const auto expected = json_lines(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto body = encode_event_body(messages[i]);
    ASSERT_TRUE(body) << body.error();
    auto back = decode_event_body(*body);
    ASSERT_TRUE(back) << i << ": " << back.error();
    ASSERT_EQ(client::event_to_json_line(*back), expected[i]) << i;
  }
}

TEST(EventBodyTest, RefusesWhatIsNoPlainEvent) {
  const auto messages = workload_messages(5, 0, 200);
  const common::Message* tx = nullptr;
  for (const auto& m : messages)
    if (m.transaction()) tx = &m;
  ASSERT_NE(tx, nullptr);
  auto body = encode_event_body(*tx);
  ASSERT_TRUE(body);
  auto truncated = *body;
  truncated.resize(truncated.size() / 2);
  auto trailing = *body;
  trailing.push_back(0);
  common::PreparedDictionaries no_dictionaries{common::Dictionaries{}};
  auto compressed = common::compress_message(*tx, no_dictionaries);  // LZ4 payloads
  ASSERT_TRUE(compressed);
  auto compressed_body = kelnor::codec::encode_to_vec(*compressed);
  auto ping_body = kelnor::codec::encode_to_vec(common::CompressedMessage{common::wire::Ping{}});

  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "undecodable"},
      {"truncated", truncated, "undecodable"},
      {"trailing byte", trailing, "1 bytes after the event"},
      {"compressed payload", *compressed_body, "compressed"},
      {"no event", *ping_body, "no event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decode_event_body(c.body);
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().find(c.error_part), std::string::npos) << back.error();
  }
}

TEST(SourceStartTest, ParsesEachFormAndRefusesTheRest) {
  using K = SourceStart::Kind;
  struct Case {
    const char* text;
    bool ok;
    K kind;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"new", true, K::Newest, 0},
      {"all", true, K::All, 0},
      {"seq:17", true, K::Sequence, 17},
      {"slot:250000000", true, K::Slot, 250000000},
      {"time:2026-12-24T10:00:00Z", true, K::Time, 1798106400ull * 1'000'000'000ull},
      {"seq:0", false, K::Newest, 0},
      {"seq:", false, K::Newest, 0},
      {"seq:12x", false, K::Newest, 0},
      {"slot:-1", false, K::Newest, 0},
      {"time:2026-12-24 10:00:00", false, K::Newest, 0},
      {"time:2026-12-24T10:00:00+01:00", false, K::Newest, 0},
      {"latest", false, K::Newest, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto start = parse_source_start(c.text);
    ASSERT_EQ(start.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(start.error().find(c.text), std::string::npos);
      continue;
    }
    EXPECT_EQ(start->kind, c.kind);
    EXPECT_EQ(start->value, c.value);
  }
}

TEST(SubjectFilterTest, NarrowestSubjectCoveringEveryFilter) {
  common::AccountFilter by_owner;
  by_owner.owner = kOwner;
  common::AccountFilter by_owner_and_key = by_owner;
  by_owner_and_key.accounts = std::unordered_set<kelnor::Pubkey>{kKey};
  common::AccountFilter by_key;
  by_key.accounts = std::unordered_set<kelnor::Pubkey>{kKey};
  common::AccountFilter by_two_keys;
  by_two_keys.accounts = std::unordered_set<kelnor::Pubkey>{kKey, kOwner};
  common::TransactionFilter tx;
  common::TransactionFilter tx_merged;
  tx_merged.merge_accounts = true;
  using F = common::Filter;
  namespace k = common::filter_kind;
  const std::string owner = kOwner.to_base58(), key = kKey.to_base58();

  struct Case {
    const char* name;
    std::vector<F> filters;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {"slots", {F{k::Slot{}}}, "p.slot.>"},
      {"blocks", {F{k::BlockMeta{}}}, "p.block"},
      {"transactions", {F{k::FilterTransaction{tx}}}, "p.tx.>"},
      {"transactions with accounts", {F{k::FilterTransaction{tx_merged}}}, "p.>"},
      {"one owner", {F{k::Account{by_owner}}}, "p.account." + owner + ".>"},
      {"one owner or one address", {F{k::Account{by_owner_and_key}}}, "p.account.>"},
      {"one address", {F{k::Account{by_key}}}, "p.account.*." + key},
      {"two addresses", {F{k::Account{by_two_keys}}}, "p.account.>"},
      {"excluding", {F{k::AccountsExcluding{by_owner}}}, "p.account.>"},
      {"two account filters", {F{k::Account{by_owner}}, F{k::Account{by_key}}}, "p.account.>"},
      {"deleted accounts", {F{k::DeletedAccounts{}}}, "p.account.>"},
      {"slots and blocks", {F{k::Slot{}}, F{k::BlockMeta{}}}, "p.>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subject_filter_for(c.filters, "p"), c.subject);
  }
}

}  // namespace
}  // namespace zov::relay
