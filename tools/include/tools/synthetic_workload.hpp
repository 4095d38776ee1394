#pragma once
// A synthetic node workload: an endless, deterministic sequence of node events
// with the mix of a busy chain.
//
// Event n is a pure function of the seed and n, so any number of threads can
// take event numbers from a shared counter and together send exactly the
// events a single thread would (in a different interleaving). The sequence is
// cut into slots of kEventsPerSlot events; within a slot:
//   * the slot's statuses, in order: FirstShredReceived, CreatedBank,
//     then Completed, Processed and its block metadata near the end, or Dead
//     instead of those three for about one slot in seventy;
//   * Confirmed for the slot two back and Rooted for the slot 32 back;
//   * in between, transactions (votes, token transfers, order-book orders,
//     batched transactions with steps, inner signers and step metas; inner
//     instructions with stack heights, return data, some failures) and account
//     updates drawn from the AccountPools.
//
// Immutable after construction; `event` and `startup_account` may be called
// from several threads at once.

#include <cstdint>

#include "tools/account_pools.hpp"
#include "tools/node_event.hpp"

namespace zov::tools {

class SyntheticWorkload {
 public:
  static constexpr uint64_t kEventsPerSlot = 96;
  static constexpr uint64_t kFirstSlot = 250'000'000;

  // Transactions among the ordinary (non-status) events, per mille: 450 by
  // default, a transaction-heavy chain; about 48 is the mainnet-peak mix of
  // 3,000 transactions to 60,000 account updates.
  static constexpr uint32_t kDefaultTransactionsPerMille = 450;

  explicit SyntheticWorkload(uint64_t seed, uint32_t transactions_per_mille = kDefaultTransactionsPerMille);

  // The n-th event of the run.
  NodeEvent event(uint64_t n) const;
  // The n-th account of the start-up scan (is_startup set), at the slot
  // before the first.
  NodeAccountUpdate startup_account(uint64_t n) const;

  uint64_t seed() const { return seed_; }
  uint32_t transactions_per_mille() const { return transactions_per_mille_; }
  const AccountPools& pools() const { return pools_; }

  // Whether the slot dies instead of completing.
  bool is_dead(uint64_t slot) const;
  // The nearest earlier slot that did not die.
  uint64_t parent_of(uint64_t slot) const;
  // The block hash of a slot, as base58 text.
  std::string blockhash_of(uint64_t slot) const;

 private:
  bool is_transaction_position(uint64_t n) const;
  NodeEvent ordinary_event(uint64_t n, uint64_t slot, uint64_t position) const;
  NodeBlock block(uint64_t slot) const;
  NodeTransaction transaction(Rng& rng, uint64_t slot, uint64_t position) const;
  NodeTransaction vote_transaction(Rng& rng, uint64_t slot) const;
  NodeTransaction token_transaction(Rng& rng, uint64_t slot) const;
  NodeTransaction order_transaction(Rng& rng, uint64_t slot) const;
  NodeTransaction batched_transaction(Rng& rng, uint64_t slot) const;
  kelnor::Hash hash_of(uint64_t slot) const;
  kelnor::Hash recent_blockhash(Rng& rng, uint64_t slot) const;

  uint64_t seed_;
  uint32_t transactions_per_mille_;
  AccountPools pools_;
};

}  // namespace zov::tools
