/*
 * Checks which messages a subscriber's filters let through and what is cut from a transaction
 * before it is sent. Small builders make account, slot, block and transaction messages from fixed
 * keys, and tables pair filters with expected answers. A message goes to the first filter in list
 * order that allows it, and that filter alone then transforms it. Since messages are shared
 * between readers, a transform either returns the same pointer or builds a new message. The last
 * tests compare FilterSet, the compiled form of the lists, with the plain search, and check that
 * chosen addresses do not crowd its hash buckets.
 */
#include "common/filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "sdk/codec.hpp"

namespace zov_geyser_common {
namespace {

using Bytes = std::vector<uint8_t>;
using kelnor::TypedSignature;

// Byte i is seed * 31 + i, cut to eight bits: seed 1 gives 31, 32 and so on up to 62. The first
// byte differs for the seeds used here, so the keys are distinct.
Pubkey seeded_key(uint8_t seed) {
  Pubkey k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}

const Pubkey kA = seeded_key(1);      // an address an account filter lists
const Pubkey kB = seeded_key(2);      // an address nobody lists
const Pubkey kP = seeded_key(3);      // an owner an account filter names
const Pubkey kQ = seeded_key(4);      // an owner nobody names
const Pubkey kK = seeded_key(5);      // a key a transaction filter names
const Pubkey kOther = seeded_key(6);  // another key of the transactions

// The length can be changed to build a signature that agrees in its bytes but is shorter than 64.
TypedSignature sig(uint8_t seed, std::size_t len = 64) { return TypedSignature(Bytes(len, seed)); }

// The defaults matter to the tables below: 5 lamports means the account is not deleted, and four
// data bytes make datasize(4) hold.
MessagePtr account(Pubkey address, Pubkey owner, uint64_t lamports = 5, Bytes data = {10, 20, 30, 40}) {
  AccountData a;
  a.pubkey = address;
  a.account.lamports = lamports;
  a.account.data = std::move(data);
  a.account.owner = owner;
  a.write_version = 1;
  a.slot = 100;
  return make_message(std::move(a));
}

MessagePtr slot() { return make_message(SlotMeta{10, 9, SlotStatus::Confirmed}); }

MessagePtr block_meta() {
  BlockMeta b;
  b.slot = 10;
  b.blockhash = "hash";
  return make_message(b);
}

// The seed changes the fee, the inner instruction index and the return data, so the metadata of
// two steps differ from each other and from those of the whole transaction.
TransactionMeta full_meta(uint8_t seed) {
  TransactionMeta m;
  m.error = kelnor::TransactionError{kelnor::TransactionErrorKind::InsufficientFundsForRent, 3, {}};
  m.fee = 5000 + seed;
  kelnor::InnerInstructions inner;
  inner.index = seed;
  inner.instructions.push_back({kelnor::CompiledInstruction{1, {0, 1}, {9, 9}}, 2});
  m.inner_instructions = std::vector{inner};
  m.return_data = kelnor::TransactionReturnData{kOther, {seed, 1}};
  m.compute_units_consumed = 1234;
  return m;
}

// A legacy transaction carrying every optional part, whose message lists `keys`.
Transaction legacy_transaction(std::vector<Pubkey> keys = {kOther, kK}) {
  Transaction t;
  t.slot_identifier = 55;
  // Two signatures are needed to show that a filter looks at the first one and not at the second.
  t.signatures = {sig(1), sig(2)};
  kelnor::legacy::Message m;
  m.header.num_required_signatures = 2;
  m.account_keys = std::move(keys);
  t.message = kelnor::VersionedMessage{m};
  t.is_vote = true;
  t.transaction_meta = full_meta(0);
  t.index = 7;
  return t;
}

// A batched transaction carrying every optional part, including per-step metadata.
Transaction batched_transaction(std::vector<Pubkey> keys = {kOther, kK}) {
  // Starting from the legacy transaction keeps the signatures, index and metadata equal, so the
  // two forms differ in the message, the flags and the steps.
  Transaction t = legacy_transaction();
  kelnor::BatchedTransactionMessages m;
  m.account_keys = std::move(keys);
  t.message = kelnor::VersionedMessage{m};
  t.is_vote = false;
  t.is_batched_transaction = true;
  // Seeds 1 and 2 set the steps apart from the transaction's own metadata, which uses seed 0.
  t.batched_steps_meta = std::vector<BatchedStepMeta>{{{sig(7)}, full_meta(1)}, {{sig(8)}, full_meta(2)}};
  return t;
}

MessagePtr transaction(Transaction t) { return make_message(Box<Transaction>(std::move(t))); }

// Conditions that are absent and an empty list of conditions are different inputs, so the default
// is no value and not an empty vector.
AccountFilter account_filter(std::optional<Pubkey> owner, std::optional<std::unordered_set<Pubkey>> accounts,
                             std::optional<std::vector<AccountFilterType>> conditions = std::nullopt) {
  return AccountFilter{owner, std::move(accounts), std::move(conditions)};
}

AccountFilterType datasize(uint64_t size) { return account_filter_type::Datasize{size}; }
// Builds a condition that holds when the account data has exactly these bytes at the offset.
AccountFilterType memcmp(uint64_t offset, Bytes bytes) {
  return account_filter_type::Memcmp{MemcmpFilter{offset, MemcmpFilterData{MemcmpFilterData::Bytes{std::move(bytes)}}}};
}

// The four output flags stand for the original message, inner instructions, return data and
// batched steps, in that order. By default they are set, so nothing is stripped unless a test asks
// for it.
TransactionFilter transaction_filter(std::optional<TypedSignature> signature, std::optional<Pubkey> by_account,
                                     bool merge_accounts = false, TransactionDetails output = {true, true, true, true}) {
  return TransactionFilter{std::move(signature), by_account, output, merge_accounts};
}

Filter filter_transaction(TransactionFilter f) { return Filter{filter_kind::FilterTransaction{std::move(f)}}; }

// ---- program addresses -----------------------------------------------------

TEST(ProgramIdTest, VoteAndStakeProgramsHaveTheirKnownBytes) {
  struct Case {
    const char* name;
    const Pubkey& id;
    const char* text;
    // The first and last eight bytes are written out by hand, while the base58 text covers the
    // whole key. A wrong constant therefore cannot pass by agreeing with a wrong conversion at
    // either end.
    std::array<uint8_t, 8> head;
    std::array<uint8_t, 8> tail;
  };
  const Case cases[] = {
      {"vote", VOTE_PROGRAM_ID, "Vote111111111111111111111111111111111111111",
       {0x07, 0x61, 0x48, 0x1d, 0x35, 0x74, 0x74, 0xbb}, {0x0d, 0xa3, 0x53, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {"stake", STAKE_PROGRAM_ID, "Stake11111111111111111111111111111111111111",
       {0x06, 0xa1, 0xd8, 0x17, 0x91, 0x37, 0x54, 0x2a}, {0x68, 0xa4, 0x9d, 0xc0, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), c.id.bytes.begin()));
    // The tail is compared with the last eight of the 32 bytes.
    EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), c.id.bytes.end() - 8));
    EXPECT_EQ(Pubkey::from_base58(c.text), c.id);
    EXPECT_EQ(c.id.to_base58(), c.text);
  }
}

// ---- Filter::allows over every kind of filter and message ------------------

TEST(FilterAllowsTest, EachKindSelectsItsMessages) {
  // The columns of `expected`, in this order.
  const MessagePtr messages[] = {
      account(kA, kQ),                 // ordinary account
      account(kA, VOTE_PROGRAM_ID),    // vote account
      account(kA, STAKE_PROGRAM_ID),   // stake account
      account(kA, kQ, 0),              // deleted account
      account(kB, kP),                 // account of owner P, 4 bytes of data
      account(kK, kK),                 // account owned by K
      slot(),
      block_meta(),
      transaction(legacy_transaction()),  // lists K
  };
  struct Case {
    const char* name;
    Filter filter;
    std::array<bool, 9> expected;
  };
  // Some rows are easy to misread. AccountsAll leaves out vote and stake accounts, but a
  // transaction filter that merges accounts without a key lets them in. With key K it merges
  // accounts owned by K. AccountsExcluding passes whatever its inner filter does not match, so
  // slots, block data and transactions go through too, and an inner filter that matches nothing
  // excludes nothing.
  const Case cases[] = {
      {"Account owner P, 4 bytes", Filter{filter_kind::Account{account_filter(kP, std::nullopt, {{datasize(4)}})}},
       {0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"Account matching nothing", Filter{filter_kind::Account{AccountFilter{}}}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"AccountsAll", Filter{filter_kind::AccountsAll{}}, {1, 0, 0, 1, 1, 1, 0, 0, 0}},
      {"Slot", Filter{filter_kind::Slot{}}, {0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"BlockMeta", Filter{filter_kind::BlockMeta{}}, {0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"DeletedAccounts", Filter{filter_kind::DeletedAccounts{}}, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"FilterTransaction plain", filter_transaction(transaction_filter(std::nullopt, std::nullopt)),
       {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"FilterTransaction by K", filter_transaction(transaction_filter(std::nullopt, kK)),
       {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"FilterTransaction merging all accounts", filter_transaction(transaction_filter(std::nullopt, std::nullopt, true)),
       {1, 1, 1, 1, 1, 1, 0, 0, 1}},
      {"FilterTransaction merging accounts of K", filter_transaction(transaction_filter(std::nullopt, kK, true)),
       {0, 0, 0, 0, 0, 1, 0, 0, 1}},
      {"AccountsExcluding owner P", Filter{filter_kind::AccountsExcluding{account_filter(kP, std::nullopt)}},
       {1, 1, 1, 1, 0, 1, 1, 1, 1}},
      {"AccountsExcluding matching nothing", Filter{filter_kind::AccountsExcluding{AccountFilter{}}},
       {1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(messages); ++i) {
      EXPECT_EQ(c.filter.allows(*messages[i]), c.expected[i]) << c.name << ", message column " << i;
      // Readers are woken only for the kinds their filters accept: a kind
      // missing here would be an event never sent.
      if (c.expected[i]) {
        // The check goes one way: a kind bit may be set although this particular message is
        // refused, as with an account of another owner.
        EXPECT_NE(kinds_accepted(c.filter) & kind_of(*messages[i]), 0) << c.name << ", message column " << i;
      }
    }
  }
}

TEST(FilterAllowsTest, DeletedAccountsMeansZeroLamports) {
  const Filter deleted{filter_kind::DeletedAccounts{}};
  // The decision rests on the balance alone, so 0 is deleted and a single lamport is not.
  EXPECT_TRUE(deleted.allows(*account(kA, kQ, 0)));
  EXPECT_FALSE(deleted.allows(*account(kA, kQ, 1)));
}

TEST(FilterAllowsTest, MergedAccountsOfKMustBeOwnedByK) {
  // For a transaction the key has to appear in the message's key list, but for a merged account it
  // has to be the owner.
  const Filter f = filter_transaction(transaction_filter(std::nullopt, kK, true));
  EXPECT_TRUE(f.allows(*account(kB, kK)));
  EXPECT_FALSE(f.allows(*account(kK, kQ))) << "the account at address K is not owned by K";
  EXPECT_TRUE(f.allows(*account(kK, kK)));
}

// ---- AccountFilter::allows ---------------------------------------------------

TEST(AccountFilterTest, OwnerWithConditionsOrListedAddress) {
  // When the owner matches, the data conditions alone decide. Otherwise the address list decides
  // and the conditions play no part.
  const std::unordered_set<Pubkey> listed{kA};
  struct Case {
    const char* name;
    AccountFilter filter;
    MessagePtr message;
    bool expected;
  };
  // The account data has four bytes, so datasize(1) fails. In the first case the owner differs,
  // the listed address counts, and the failing condition is ignored. In the case of a failing
  // condition with a listed address the owner matches, so the result is false and the listing does
  // not help. An empty condition list holds trivially, and an empty address set matches no
  // address.
  const Case cases[] = {
      {"listed address, other owner", account_filter(kP, listed, {{datasize(1)}}), account(kA, kQ), true},
      {"unlisted address, other owner", account_filter(kP, listed), account(kB, kQ), false},
      {"owner, no conditions", account_filter(kP, listed), account(kB, kP), true},
      {"owner, conditions pass", account_filter(kP, listed, {{datasize(4)}}), account(kB, kP), true},
      {"owner, condition fails, address listed", account_filter(kP, listed, {{datasize(1)}}), account(kA, kP),
       false},
      {"owner, empty condition list", account_filter(kP, std::nullopt, {{}}), account(kB, kP), true},
      {"no owner, listed address ignores conditions", account_filter(std::nullopt, listed, {{datasize(1)}}),
       account(kA, kQ), true},
      {"empty address set", account_filter(std::nullopt, std::unordered_set<Pubkey>{}), account(kA, kQ), false},
      {"all absent", AccountFilter{}, account(kA, kQ), false},
      {"not an account update", account_filter(kP, listed), slot(), false},
      {"transaction listing the address", account_filter(kP, std::unordered_set<Pubkey>{kK}),
       transaction(legacy_transaction()), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.filter.allows(*c.message), c.expected) << c.name;
}

TEST(AccountFilterTest, DataConditionsCompareInPlaceAndStopAtTheEnd) {
  const Bytes data{10, 20, 30, 40};
  struct Case {
    const char* name;
    std::vector<AccountFilterType> conditions;
    Bytes data;
    bool expected;
  };
  // A comparison holds if offset plus length stays within the data, so an empty pattern matches at
  // offset 4 but not at 5. The huge offsets catch faulty arithmetic: 2^64-2 plus 3 wraps to 1 and
  // would seem to fit, and 2^32+2 cut to 32 bits becomes 2, where the bytes 30, 40 really are.
  const Case cases[] = {
      {"memcmp at the start", {memcmp(0, {10, 20})}, data, true},
      {"memcmp reaching the end", {memcmp(2, {30, 40})}, data, true},
      {"memcmp whole data", {memcmp(0, data)}, data, true},
      {"memcmp mismatch", {memcmp(1, {20, 31})}, data, false},
      {"memcmp past the end", {memcmp(3, {40, 50})}, data, false},
      {"memcmp empty at the end", {memcmp(4, {})}, data, true},
      {"memcmp empty one past the end", {memcmp(5, {})}, data, false},
      {"memcmp empty on empty data", {memcmp(0, {})}, {}, true},
      {"memcmp offset 2^64-1", {memcmp(UINT64_MAX, {})}, data, false},
      {"memcmp offset wrapping with the length", {memcmp(UINT64_MAX - 1, {20, 30, 40})}, data, false},
      {"memcmp offset 2^32+2", {memcmp((uint64_t{1} << 32) + 2, {30, 40})}, data, false},
      {"datasize exact", {datasize(4)}, data, true},
      {"datasize other", {datasize(3)}, data, false},
      {"datasize 0 on empty data", {datasize(0)}, {}, true},
      {"datasize 0 on data", {datasize(0)}, data, false},
      {"every condition holds", {datasize(4), memcmp(1, {20})}, data, true},
      {"one condition fails", {datasize(4), memcmp(1, {21})}, data, false},
  };
  for (const Case& c : cases) {
    // The owner matches in these cases and no address is listed, so the result depends on the
    // conditions alone.
    const AccountFilter f = account_filter(kP, std::nullopt, c.conditions);
    EXPECT_EQ(f.allows(*account(kB, kP, 5, c.data)), c.expected) << c.name;
  }
}

// ---- FilterTransaction and transactions -------------------------------------

TEST(TransactionFilterTest, SignatureThenAccount) {
  // These two transactions lack the part a filter looks at. The expected answer is a plain
  // refusal, not an access to something that is not there.
  Transaction unsigned_tx = legacy_transaction();
  unsigned_tx.signatures.clear();
  Transaction without_message = legacy_transaction();
  without_message.message.reset();
  struct Case {
    const char* name;
    TransactionFilter filter;
    Transaction tx;
    bool expected;
  };
  // Signature and key are both optional, and those given must both hold. Just the first signature
  // is compared, and its length counts, so 63 equal bytes do not match 64. Both message forms are
  // searched for the key.
  const Case cases[] = {
      {"first signature", transaction_filter(sig(1), std::nullopt), legacy_transaction(), true},
      {"second signature", transaction_filter(sig(2), std::nullopt), legacy_transaction(), false},
      {"shorter signature with the same bytes", transaction_filter(sig(1, 63), std::nullopt), legacy_transaction(),
       false},
      {"no signatures", transaction_filter(sig(1), std::nullopt), unsigned_tx, false},
      {"legacy message lists K", transaction_filter(std::nullopt, kK), legacy_transaction(), true},
      {"batched message lists K", transaction_filter(std::nullopt, kK), batched_transaction(), true},
      {"message does not list K", transaction_filter(std::nullopt, kK), legacy_transaction({kOther}), false},
      {"message removed", transaction_filter(std::nullopt, kK), without_message, false},
      {"signature and account", transaction_filter(sig(1), kK), legacy_transaction(), true},
      {"signature but not account", transaction_filter(sig(1), kK), legacy_transaction({kOther}), false},
      {"account but not signature", transaction_filter(sig(2), kK), legacy_transaction(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter_transaction(c.filter).allows(*transaction(c.tx)), c.expected) << c.name;
  }
}

// ---- Filter::transform -----------------------------------------------------

TEST(FilterTransformTest, PassesTheSharedMessageWhenNothingIsStripped) {
  // The legacy transaction has no batched steps, so removing these three parts leaves none of the
  // four that a filter can strip.
  Transaction bare = legacy_transaction();
  bare.message.reset();
  bare.transaction_meta.inner_instructions.reset();
  bare.transaction_meta.return_data.reset();
  // Inner instructions are gone and a legacy transaction has no steps, so clearing those two flags
  // asks for nothing that is present.
  Transaction legacy_without_inner = legacy_transaction();
  legacy_without_inner.transaction_meta.inner_instructions.reset();

  const TransactionDetails none{false, false, false, false};
  struct Case {
    const char* name;
    Filter filter;
    MessagePtr message;
  };
  // In each case either the flags are set, the parts to strip are missing, or the message or
  // filter is of a kind that is not stripped. A merged account update therefore passes whole
  // through a filter whose flags are cleared.
  const Case cases[] = {
      {"all four kept", filter_transaction(transaction_filter(std::nullopt, std::nullopt)),
       transaction(batched_transaction())},
      {"stripped parts already absent", filter_transaction(transaction_filter(std::nullopt, std::nullopt, false, none)),
       transaction(bare)},
      {"legacy has no steps to strip",
       filter_transaction(transaction_filter(std::nullopt, std::nullopt, false, {true, false, true, false})),
       transaction(legacy_without_inner)},
      {"merged account update", filter_transaction(transaction_filter(std::nullopt, std::nullopt, true, none)),
       account(kA, kQ)},
      {"slot", filter_transaction(transaction_filter(std::nullopt, std::nullopt, false, none)), slot()},
      {"other filter kind on a transaction", Filter{filter_kind::AccountsExcluding{AccountFilter{}}},
       transaction(batched_transaction())},
  };
  for (const Case& c : cases) {
    // A copy by value, taken first, because the comparison by pointer below would not notice a
    // change made in place.
    const Message before = *c.message;
    MessagePtr out = c.filter.transform(c.message);
    // The same pointer must come back: a copy with equal content would pass a comparison by value
    // but cost an allocation for each reader.
    EXPECT_EQ(out.get(), c.message.get()) << c.name;
    EXPECT_EQ(*out, before) << c.name;
  }
}

TEST(FilterTransformTest, EachClearedFlagRemovesExactlyItsPart) {
  struct Case {
    const char* name;
    TransactionDetails output;
    // Removes the same part by hand, so the expected transaction is built without using the code
    // under test.
    void (*remove)(Transaction&);
  };
  const Case cases[] = {
      {"original_message", {false, true, true, true}, [](Transaction& t) { t.message.reset(); }},
      {"inner_instructions", {true, false, true, true},
       [](Transaction& t) { t.transaction_meta.inner_instructions.reset(); }},
      {"return_data", {true, true, false, true}, [](Transaction& t) { t.transaction_meta.return_data.reset(); }},
      {"batched_steps", {true, true, true, false}, [](Transaction& t) { t.batched_steps_meta.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The batched form has all four optional parts, so whichever flag is cleared, there is
    // something to remove.
    const MessagePtr original = transaction(batched_transaction());
    MessagePtr out = filter_transaction(transaction_filter(std::nullopt, std::nullopt, false, c.output)).transform(original);
    // A stripped message has to be a new object, since the original may still be in use by other
    // readers.
    ASSERT_NE(out.get(), original.get());
    ASSERT_NE(out->transaction(), nullptr);
    Transaction expected = batched_transaction();
    c.remove(expected);
    // Comparing the whole transaction also catches a flag that removes more than its own part.
    EXPECT_EQ(*out->transaction(), expected);
    EXPECT_EQ(*original->transaction(), batched_transaction()) << "the shared message was altered";
  }
}

TEST(FilterTransformTest, AllFlagsClearedKeepsTheCoreOfTheTransaction) {
  const Transaction full = batched_transaction();
  // With the four flags cleared, what remains is the slot, signatures, flags, index, error, fee
  // and compute units.
  MessagePtr out = filter_transaction(transaction_filter(std::nullopt, std::nullopt, false, {false, false, false, false}))
                       .transform(transaction(full));
  const Transaction* t = out->transaction();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->slot_identifier, full.slot_identifier);
  EXPECT_EQ(t->signatures, full.signatures);
  EXPECT_EQ(t->is_vote, full.is_vote);
  EXPECT_EQ(t->index, full.index);
  // The flag stays true even though the steps are gone.
  EXPECT_TRUE(t->is_batched_transaction);
  EXPECT_EQ(t->transaction_meta.error, full.transaction_meta.error);
  EXPECT_EQ(t->transaction_meta.fee, full.transaction_meta.fee);
  EXPECT_EQ(t->transaction_meta.compute_units_consumed, full.transaction_meta.compute_units_consumed);
  EXPECT_FALSE(t->message.has_value());
  EXPECT_FALSE(t->transaction_meta.inner_instructions.has_value());
  EXPECT_FALSE(t->transaction_meta.return_data.has_value());
  EXPECT_FALSE(t->batched_steps_meta.has_value());
}

TEST(FilterTransformTest, StepMetadataStaysWholeWhenKept) {
  const Transaction full = batched_transaction();
  // Inner instructions and return data are cleared while the steps are kept. The first two flags
  // concern the transaction's own metadata and do not reach into that of the steps.
  MessagePtr out = filter_transaction(transaction_filter(std::nullopt, std::nullopt, false, {true, false, false, true}))
                       .transform(transaction(full));
  ASSERT_NE(out->transaction(), nullptr);
  EXPECT_FALSE(out->transaction()->transaction_meta.inner_instructions.has_value());
  EXPECT_EQ(out->transaction()->batched_steps_meta, full.batched_steps_meta)
      << "the steps' own inner instructions and return data go with the steps";
}

// ---- the first filter that allows a message decides --------------------------

TEST(FirstAcceptingTest, FirstAllowingFilterInListOrderDecides) {
  // An empty list accepts nothing, and the result is null.
  EXPECT_EQ(first_accepting({}, *slot()), nullptr);

  const std::vector<Filter> only_slots{Filter{filter_kind::Slot{}}};
  // The result points into the list that was passed in, so the list has to outlive it. Comparing
  // addresses shows which entry was chosen, even if two were equal.
  EXPECT_EQ(first_accepting(only_slots, *slot()), &only_slots[0]);
  EXPECT_EQ(first_accepting(only_slots, *block_meta()), nullptr);
  EXPECT_EQ(first_accepting(only_slots, *account(kA, kQ)), nullptr);
  EXPECT_EQ(first_accepting(only_slots, *transaction(legacy_transaction())), nullptr);

  // An account of owner P is refused by the first filter and falls through to the second. An
  // account of owner Q passes the first, and the second is not asked although it would accept it
  // as well.
  const std::vector<Filter> skip_then_all{Filter{filter_kind::AccountsExcluding{account_filter(kP, std::nullopt)}},
                                          Filter{filter_kind::AccountsAll{}}};
  EXPECT_EQ(first_accepting(skip_then_all, *account(kA, kP)), &skip_then_all[1]);
  EXPECT_EQ(first_accepting(skip_then_all, *account(kA, kQ)), &skip_then_all[0]);
}

TEST(FirstAcceptingTest, AStrippingFilterAheadOfAKeepingOneWins) {
  // Both filters accept the transaction and differ in their flags alone, so the outcome depends
  // purely on their order.
  const std::vector<Filter> filters{
      filter_transaction(transaction_filter(std::nullopt, std::nullopt, false, {false, false, false, false})),
      filter_transaction(transaction_filter(std::nullopt, std::nullopt, false, {true, true, true, true}))};
  const MessagePtr message = transaction(batched_transaction());
  const Filter* decider = first_accepting(filters, *message);
  // Stops the test if no filter was found, because the next line uses the pointer.
  ASSERT_EQ(decider, &filters[0]);
  // The flags of the two filters are not combined: the parts are gone even though the second
  // filter would have kept them.
  MessagePtr sent = decider->transform(message);
  ASSERT_NE(sent->transaction(), nullptr);
  EXPECT_FALSE(sent->transaction()->message.has_value());
  EXPECT_FALSE(sent->transaction()->batched_steps_meta.has_value());
}

}  // namespace
}  // namespace zov_geyser_common

namespace zov_geyser_common {
namespace {

// The compiled set picks the same filter as the plain list, whatever the mix
// of listed addresses, owners with conditions and other kinds (most of which
// it decides from the facts gathered of the message, not the message).
TEST(FilterSetTest, DecidesAsTheListInOrderDoes) {
  // The lists are chosen so that a shortcut through an address or owner lookup could pick the
  // wrong entry. In the third, an account at A owned by P fails datasize(99) in the first filter
  // and goes to the second. In the fourth, the same account is taken by the owner filter, which
  // stands before the one that lists A. In the fifth, an account at A is refused by the exclusion
  // and taken by the filter that lists it.
  const std::vector<Filter> lists[] = {
      {},
      {Filter{filter_kind::Account{account_filter(std::nullopt, std::unordered_set{kA})}}},
      // The owner decides before the listed address: the listing does not help.
      {Filter{filter_kind::Account{account_filter(kP, std::unordered_set{kA}, std::vector{datasize(99)})}},
       Filter{filter_kind::Account{account_filter(std::nullopt, std::unordered_set{kA, kB})}}},
      {Filter{filter_kind::Slot{}}, Filter{filter_kind::Account{account_filter(kP, std::nullopt)}},
       Filter{filter_kind::Account{account_filter(std::nullopt, std::unordered_set{kA})}},
       Filter{filter_kind::AccountsAll{}}},
      {Filter{filter_kind::AccountsExcluding{account_filter(std::nullopt, std::unordered_set{kA})}},
       Filter{filter_kind::Account{account_filter(std::nullopt, std::unordered_set{kA})}}},
      {filter_transaction(transaction_filter(std::nullopt, kK, true)),
       filter_transaction(transaction_filter(std::nullopt, std::nullopt, false, {false, false, false, false})),
       Filter{filter_kind::DeletedAccounts{}}},
      {Filter{filter_kind::DeletedAccounts{}}, Filter{filter_kind::AccountsAll{}}, Filter{filter_kind::BlockMeta{}}},
  };
  // A vote account is refused by AccountsAll and the stake account has no lamports, so the last
  // list yields no filter for the first and DeletedAccounts for the second. The batched
  // transaction lists just kOther and so misses the filters for K.
  const MessagePtr messages[] = {
      account(kA, kQ),        account(kA, kP), account(kB, kP),       account(kB, kQ, 0),
      account(kK, kK),        slot(),          block_meta(),          transaction(legacy_transaction()),
      transaction(batched_transaction({kOther})),
      account(kA, VOTE_PROGRAM_ID),            account(kB, STAKE_PROGRAM_ID, 0),
  };
  for (std::size_t l = 0; l < std::size(lists); ++l) {
    FilterSet set;
    set.add(lists[l]);
    for (std::size_t m = 0; m < std::size(messages); ++m) {
      SCOPED_TRACE(testing::Message() << "list " << l << ", message " << m);
      // The plain search serves as the reference, so no expected results are written out by hand.
      const Filter* expected = first_accepting(lists[l], *messages[m]);
      const Filter* got = set.first_accepting(*messages[m]);
      // This has to be an assertion: past it, a non-null result guarantees that the expected
      // pointer can be read too.
      ASSERT_EQ(got == nullptr, expected == nullptr);
      if (got) {
        // Compared by value, since the set may hold its filters at other addresses than the list
        // does.
        EXPECT_EQ(*got, *expected);
        // A kind missing from the set's mask would keep the reader asleep for a message that one
        // of its filters accepts.
        EXPECT_NE(set.kinds() & kind_of(*messages[m]), 0);
      }
    }
  }
}

TEST(FilterSetTest, FiltersAddedLaterCountAfterTheEarlierOnes) {
  // The lists given to add are temporaries, so the filters found afterwards have to live in the
  // set itself.
  FilterSet set;
  set.add({Filter{filter_kind::Account{account_filter(std::nullopt, std::unordered_set{kA})}}});
  set.add({Filter{filter_kind::Account{account_filter(std::nullopt, std::unordered_set{kA, kB})}}});
  EXPECT_EQ(set.size(), 2u);
  // A is listed by both filters but counted once, so the total is 2 and not 3.
  EXPECT_EQ(set.listed_addresses(), 2u);
  const Filter* for_b = set.first_accepting(*account(kB, kQ));
  ASSERT_NE(for_b, nullptr);
  // The number of addresses tells the filters apart: the first lists one, so a size of 2
  // identifies the second, the only one that lists B.
  EXPECT_EQ(std::get<filter_kind::Account>(for_b->value).filter.accounts->size(), 2u);
}

// A subscriber chooses the addresses it lists. Addresses that agree in most of
// their bytes must still spread over the buckets of the set they are decoded
// into, or every insertion and every lookup of such an address walks one long
// chain: quadratic work for the connection that builds the set, and a long
// scan for each update of an account whose address shares those bytes.
TEST(FilterSetTest, ChosenAddressesSpreadOverTheBuckets) {
  // 4096 values do not fit in one byte, which is why two bytes vary in the cases below.
  constexpr std::size_t kCount = 4096;
  struct Case {
    const char* name;
    std::size_t first_varying_byte;  // the two bytes from here on count up
  };
  const Case cases[] = {
      {"only bytes 8 and 9 differ", 8},
      {"only bytes 16 and 17 differ", 16},
      {"only the last two bytes differ", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoding a subscriber sends: owner absent, then the listed addresses.
    std::vector<uint8_t> bytes{0x00, 0x01};
    // The list length goes in front of the keys as eight bytes, copied in the machine's own byte
    // order. That gives the little-endian form on the usual little-endian hosts.
    const uint64_t count = kCount;
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&count), reinterpret_cast<const uint8_t*>(&count) + 8);
    for (std::size_t n = 0; n < kCount; ++n) {
      Pubkey key = seeded_key(7);
      // The counter is split over two bytes: n = 300 stores 44 here and 1 in the next byte. The
      // remaining 30 bytes are equal in all the keys.
      key.bytes[c.first_varying_byte] = static_cast<uint8_t>(n);
      key.bytes[c.first_varying_byte + 1] = static_cast<uint8_t>(n >> 8);
      bytes.insert(bytes.end(), key.bytes.begin(), key.bytes.end());
    }
    bytes.push_back(0x00);  // no data conditions
    // Decoding builds the hash set the way it is built for a subscriber's bytes, so the buckets
    // examined below come from the same insertions.
    auto decoded = kelnor::codec::decode<AccountFilter>(bytes);
    ASSERT_TRUE(decoded.has_value());
    const std::unordered_set<Pubkey>& listed = *decoded->accounts;
    // Confirms that the keys are distinct; duplicates would shrink the set and make the bucket
    // check too easy.
    ASSERT_EQ(listed.size(), kCount);
    std::size_t longest = 0;
    for (std::size_t b = 0; b < listed.bucket_count(); ++b) longest = std::max(longest, listed.bucket_size(b));
    // With the default load factor the average is at most one key per bucket, so 16 leaves room
    // for chance. A hash that ignored the varying bytes would put the 4096 keys into a single
    // bucket.
    EXPECT_LE(longest, 16u);

    FilterSet set;
    set.add({Filter{filter_kind::Account{*decoded}}});
    // The compiled set must keep the full list as well, without merging addresses that are merely
    // similar.
    EXPECT_EQ(set.listed_addresses(), kCount);
  }
}

}  // namespace
}  // namespace zov_geyser_common
