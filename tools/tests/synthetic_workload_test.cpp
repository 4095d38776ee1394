/*
 * Tests the synthetic event generator as a pure function of seed and index: the same pair must
 * give the same event, whatever was asked for before. One helper reduces an event to text so that
 * two generators can be compared; another tallies a run of events into counters that the mix test
 * checks for being non-zero. The remaining tests replay long index ranges and check the slot life
 * cycle, account bytes, the start-up scan and the transaction share against the generator's own
 * answers, such as a slot's parent or blockhash. Each test builds its own generators, so nothing
 * is shared between them.
 */
#include "tools/synthetic_workload.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/event_json.hpp"

namespace zov::tools {
namespace {

using Kind = geyser::SlotStatus::Kind;

// The event in a comparable text form: its published message, or the node's
// CreatedBank status, plus what the published form leaves out.
std::string fingerprint(const NodeEvent& e) {
  std::string out;
  // An event without a published form leaves the text empty here, and the suffixes below are then
  // all that tells it apart.
  if (auto m = published_message(e)) out = client::event_to_json_line(*m);
  if (auto* s = std::get_if<NodeSlotUpdate>(&e))
    out += " status " + std::to_string(static_cast<int>(s->status.kind)) + s->status.dead_reason + " slot " +
           std::to_string(s->slot);
  if (auto* a = std::get_if<NodeAccountUpdate>(&e))
    out += " rent " + std::to_string(a->rent_epoch) + (a->is_startup ? " startup" : "");
  if (auto* t = std::get_if<NodeTransaction>(&e)) out += " sigs " + std::to_string(t->transaction.signatures.size());
  return out;
}

TEST(SyntheticWorkloadTest, SameSeedSameEventsInAnyOrder) {
  SyntheticWorkload a(42), b(42), other(43);
  std::size_t differing = 0;
  for (uint64_t n = 0; n < 2000; ++n) {
    // Visit b backwards: an event must not depend on which events came before it.
    const uint64_t m = 1999 - n;
    // Here b only ever walks down from 1999, while a jumps between both ends (1999, 0, 1998, 1,
    // ...) because the next check asks it for n. State carried from one call to the next would
    // show up as a mismatch.
    EXPECT_EQ(fingerprint(a.event(m)), fingerprint(b.event(m))) << "event " << m;
    if (fingerprint(a.event(n)) != fingerprint(other.event(n))) ++differing;
  }
  // At least 1501 of the 2000 events must change with the seed; up to 499 may read the same under
  // both, so equality at a single index is not an error.
  EXPECT_GT(differing, 1500u);
  for (uint64_t n = 0; n < 200; ++n) EXPECT_EQ(fingerprint(a.startup_account(n)), fingerprint(b.startup_account(n)));
  // An index far past those visited above must also agree, without the events in between being
  // asked for.
  EXPECT_EQ(fingerprint(a.event(10'000'000)), fingerprint(b.event(10'000'000)));
}

// Counts of what the first `n` events hold.
struct Mix {
  std::map<EventKind, std::size_t> kinds;
  std::map<Kind, std::size_t> statuses;
  std::size_t token_accounts = 0, books = 0, user_accounts = 0, event_heaps = 0, votes = 0, stakes = 0;
  std::size_t deleted = 0, executable = 0, account_updates = 0;
  std::set<kelnor::Pubkey> addresses;
  std::size_t legacy = 0, batched = 0, vote_transactions = 0, failed = 0, custom_errors = 0;
  std::size_t steps_with_inner_signers = 0, fewer_metas_than_steps = 0, failed_steps = 0;
  std::size_t inner_at_height_2 = 0, inner_at_height_3 = 0, return_data = 0;
  std::size_t long_signatures = 0;
};

Mix mix_of(const SyntheticWorkload& w, uint64_t n) {
  Mix mix;
  for (uint64_t i = 0; i < n; ++i) {
    NodeEvent e = w.event(i);
    ++mix.kinds[kind_of(e)];
    if (auto* s = std::get_if<NodeSlotUpdate>(&e)) ++mix.statuses[s->status.kind];
    if (auto* a = std::get_if<NodeAccountUpdate>(&e)) {
      ++mix.account_updates;
      mix.addresses.insert(a->pubkey);
      if (a->lamports == 0) ++mix.deleted;
      if (a->executable) ++mix.executable;
      // The size is part of the test, so an account of this program with any other data length is
      // not counted.
      if (a->owner == token_program() && a->data.size() == 165) ++mix.token_accounts;
      if (a->owner == vote_program()) ++mix.votes;
      if (a->owner == stake_program()) ++mix.stakes;
      // The emptiness check must come first, since the first data byte is the tag that sorts these
      // accounts: 2, 4 or 5.
      if (a->owner == order_book_program() && !a->data.empty()) {
        mix.books += a->data[0] == 2;
        mix.user_accounts += a->data[0] == 4;
        mix.event_heaps += a->data[0] == 5;
      }
    }
    // Shared by a transaction's own metadata and that of each batched step, so one batched
    // transaction can add to these counters several times.
    auto count_meta = [&mix](const geyser::TransactionStatusMeta& m) {
      if (m.return_data) ++mix.return_data;
      if (m.inner_instructions)
        for (const auto& list : *m.inner_instructions)
          for (const auto& in : list.instructions) {
            mix.inner_at_height_2 += in.stack_height == 2u;
            mix.inner_at_height_3 += in.stack_height == 3u;
          }
    };
    if (auto* t = std::get_if<NodeTransaction>(&e)) {
      if (t->is_vote) ++mix.vote_transactions;
      if (!t->status_meta.status) {
        ++mix.failed;
        // The error may be read only because the status was just found to hold no success value.
        const auto& err = t->status_meta.status.error();
        if (err.kind == kelnor::TransactionErrorKind::InstructionError &&
            err.instruction_error.kind == kelnor::InstructionErrorKind::Custom)
          ++mix.custom_errors;
      }
      count_meta(t->status_meta);
      for (const auto& s : t->transaction.signatures) mix.long_signatures += s.size() > 65;
      if (const auto* b = t->transaction.message.batched()) {
        ++mix.batched;
        for (const auto& step : b->steps) mix.steps_with_inner_signers += !step.inner_signer_indexes.empty();
        // Counted once per transaction: 3 steps with 2 metas adds one, as does 3 steps with none.
        if (t->step_metas.size() < b->steps.size()) ++mix.fewer_metas_than_steps;
        for (const auto& m : t->step_metas) {
          count_meta(m);
          mix.failed_steps += !m.status;
        }
      } else {
        ++mix.legacy;
      }
    }
  }
  return mix;
}

TEST(SyntheticWorkloadTest, MixHoldsEveryKindOfEvent) {
  SyntheticWorkload w(7);
  Mix mix = mix_of(w, 40'000);
  // Looking up a kind that never occurred inserts a zero, so a missing kind fails the expectation
  // instead of throwing.
  for (auto kind : {EventKind::Account, EventKind::Slot, EventKind::BlockMeta, EventKind::Transaction})
    EXPECT_GT(mix.kinds[kind], 0u) << kind_name(kind);
  for (auto status : {Kind::FirstShredReceived, Kind::CreatedBank, Kind::Completed, Kind::Processed,
                      Kind::Confirmed, Kind::Rooted, Kind::Dead})
    EXPECT_GT(mix.statuses[status], 0u) << static_cast<int>(status);
  EXPECT_GT(mix.token_accounts, 0u);
  EXPECT_GT(mix.books, 0u);
  EXPECT_GT(mix.user_accounts, 0u);
  EXPECT_GT(mix.event_heaps, 0u);
  EXPECT_GT(mix.votes, 0u);
  EXPECT_GT(mix.stakes, 0u);
  EXPECT_GT(mix.deleted, 0u);
  EXPECT_GT(mix.executable, 0u);
  // Heavy reuse: far fewer addresses than updates.
  EXPECT_LT(mix.addresses.size() * 3, mix.account_updates);
  EXPECT_GT(mix.legacy, 0u);
  EXPECT_GT(mix.batched, 0u);
  EXPECT_GT(mix.vote_transactions, 0u);
  EXPECT_GT(mix.custom_errors, 0u);
  // Custom errors are a subset of the failures, so strictly more failures proves that at least one
  // had another cause.
  EXPECT_GT(mix.failed, mix.custom_errors);  // other errors too
  EXPECT_GT(mix.steps_with_inner_signers, 0u);
  EXPECT_GT(mix.fewer_metas_than_steps, 0u);
  EXPECT_GT(mix.failed_steps, 0u);
  EXPECT_GT(mix.inner_at_height_2, 0u);
  EXPECT_GT(mix.inner_at_height_3, 0u);
  EXPECT_GT(mix.return_data, 0u);
  EXPECT_GT(mix.long_signatures, 0u);
}

TEST(SyntheticWorkloadTest, SlotsAdvanceThroughTheirStatusesInOrder) {
  SyntheticWorkload w(3);
  constexpr uint64_t kSlots = 400;
  std::map<uint64_t, std::vector<Kind>> seen;
  std::map<uint64_t, uint64_t> transactions_in_slot;
  std::map<uint64_t, NodeBlock> blocks;
  for (uint64_t n = 0; n < kSlots * SyntheticWorkload::kEventsPerSlot; ++n) {
    NodeEvent e = w.event(n);
    if (auto* s = std::get_if<NodeSlotUpdate>(&e)) {
      seen[s->slot].push_back(s->status.kind);
      // This must be an ASSERT: an empty parent fails the comparison and ends the test before the
      // next line dereferences it.
      ASSERT_EQ(s->parent, w.parent_of(s->slot));
      // A slot that follows a dead one must therefore name an earlier live slot as its parent, not
      // simply the slot before it.
      EXPECT_FALSE(w.is_dead(*s->parent));
    }
    if (auto* t = std::get_if<NodeTransaction>(&e)) ++transactions_in_slot[t->slot];
    if (auto* b = std::get_if<NodeBlock>(&e)) blocks[b->slot] = *b;
  }
  const uint64_t first = SyntheticWorkload::kFirstSlot;
  std::size_t dead = 0;
  // Checks offsets 32 to 397 of the 400 slots. The edges are left out because a slot's statuses
  // are compared as a complete, ordered list.
  for (uint64_t slot = first + 32; slot < first + kSlots - 2; ++slot) {
    const auto& kinds = seen[slot];
    if (w.is_dead(slot)) {
      ++dead;
      EXPECT_EQ(kinds, (std::vector<Kind>{Kind::FirstShredReceived, Kind::CreatedBank, Kind::Dead})) << slot;
      EXPECT_FALSE(blocks.contains(slot));
      continue;
    }
    std::vector<Kind> expected = {Kind::FirstShredReceived, Kind::CreatedBank, Kind::Completed, Kind::Processed,
                                  Kind::Confirmed};
    // Rooted is due only if the slot 32 later is within the run: offset 367 gives 399 and expects
    // it, offset 368 gives 400 and must not have it yet.
    if (slot + 32 < first + kSlots) expected.push_back(Kind::Rooted);
    EXPECT_EQ(kinds, expected) << slot;
    // Stops here if the block is missing, as the lookup below would otherwise insert a default
    // block and compare that.
    ASSERT_TRUE(blocks.contains(slot)) << slot;
    const NodeBlock& b = blocks[slot];
    EXPECT_EQ(b.parent_slot, w.parent_of(slot));
    EXPECT_EQ(b.parent_blockhash, w.blockhash_of(b.parent_slot));
    EXPECT_EQ(b.blockhash, w.blockhash_of(slot));
    // The tally was built from the transaction events themselves, so the block's count must match
    // what was really sent, failed transactions and votes included.
    EXPECT_EQ(b.executed_transaction_count, transactions_in_slot[slot]);
  }
  // Without a dead slot in the range, the dead branch above would pass without having checked
  // anything.
  EXPECT_GT(dead, 0u);
}

TEST(SyntheticWorkloadTest, AccountDataFollowsTheProgramLayouts) {
  SyntheticWorkload w(5);
  const auto& pools = w.pools();
  std::size_t checked = 0;
  for (uint64_t n = 0; n < 5000; ++n) {
    NodeEvent e = w.event(n);
    auto* a = std::get_if<NodeAccountUpdate>(&e);
    if (!a || a->lamports == 0) continue;
    if (a->owner == token_program()) {
      // The copies below read bytes 0 to 63, so a wrong size has to end the test first.
      ASSERT_EQ(a->data.size(), 165u);
      // mint, then the owning wallet
      kelnor::Pubkey mint, owner;
      std::copy_n(a->data.begin(), 32, mint.bytes.begin());
      std::copy_n(a->data.begin() + 32, 32, owner.bytes.begin());
      EXPECT_NE(std::find(pools.mints.begin(), pools.mints.end(), mint), pools.mints.end());
      EXPECT_NE(std::find(pools.wallets.begin(), pools.wallets.end(), owner), pools.wallets.end());
      ++checked;
    }
    if (a->owner == order_book_program()) {
      ASSERT_FALSE(a->data.empty());
      EXPECT_TRUE(a->data[0] == 2 || a->data[0] == 4 || a->data[0] == 5) << int(a->data[0]);
      // The balance must follow from the data length alone, so a change to an account's size has
      // to change its lamports too.
      EXPECT_EQ(a->lamports, AccountPools::rent_exempt_lamports(a->data.size()));
    }
  }
  // Guards against a loop that passes because it met hardly any token accounts.
  EXPECT_GT(checked, 100u);
}

TEST(SyntheticWorkloadTest, StartupAccountsScanEveryPoolAccount) {
  SyntheticWorkload w(9);
  const std::size_t total = w.pools().account_count();
  std::set<kelnor::Pubkey> addresses;
  for (uint64_t n = 0; n < total; ++n) {
    NodeAccountUpdate a = w.startup_account(n);
    EXPECT_TRUE(a.is_startup);
    EXPECT_EQ(a.slot, SyntheticWorkload::kFirstSlot - 1);
    // The set drops repeats, so a single address returned twice would leave it one short of the
    // total.
    addresses.insert(a.pubkey);
  }
  // Every pool account once, then the scan starts over.
  EXPECT_EQ(addresses.size(), total);
  EXPECT_EQ(w.startup_account(total).pubkey, w.startup_account(0).pubkey);
}

// The share of transactions among transactions and account updates follows
// the setting; slot statuses and blocks stay where they are.
TEST(SyntheticWorkloadTest, TransactionShareFollowsTheSetting) {
  struct Case {
    uint32_t per_mille;
    double low, high;  // accepted share of transactions, per mille
  };
  constexpr uint64_t kEvents = 40'000;
  const SyntheticWorkload reference(3);
  // The end points must be exact, since a share of 0 or 1000 allows no event of the other type;
  // the middle values get a tolerance, such as 40 to 56 for 48.
  for (const Case c : {Case{0, 0, 0}, Case{48, 40, 56}, Case{450, 430, 470}, Case{1000, 1000, 1000}}) {
    SCOPED_TRACE(c.per_mille);
    const SyntheticWorkload workload(3, c.per_mille);
    uint64_t transactions = 0, accounts = 0;
    for (uint64_t n = 0; n < kEvents; ++n) {
      const auto event = workload.event(n);
      if (std::holds_alternative<NodeTransaction>(event)) ++transactions;
      if (std::holds_alternative<NodeAccountUpdate>(event)) ++accounts;
      if (std::holds_alternative<NodeSlotUpdate>(event) || std::holds_alternative<NodeBlock>(event)) {
        // Compares only which type of event sits at this index, not its contents, with the
        // generator that uses the default share.
        ASSERT_EQ(event.index(), reference.event(n).index()) << "event " << n;
      }
    }
    // Slot updates and blocks stay out of the divisor: 480 transactions beside 9,520 account
    // updates give 48.
    const double share = 1000.0 * static_cast<double>(transactions) / static_cast<double>(transactions + accounts);
    EXPECT_GE(share, c.low);
    EXPECT_LE(share, c.high);
  }
}

}  // namespace
}  // namespace zov::tools
