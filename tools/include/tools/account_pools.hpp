#pragma once
// The accounts of a synthetic chain: fixed pools of addresses, built once from
// a seed, and the account updates drawn from them.
//
// Pools: wallets (system accounts), token mints and 165-byte token accounts,
// order-book markets (two Books accounts of kind 2 and one EventHeap of kind 5
// each) and UserAccounts (kind 4), vote and stake accounts, and a few
// executable programs. Updates reuse a few hot addresses heavily and carry
// structured, repetitive data in each program's layout, the way real traffic
// does. Some updates delete an account (lamports 0, no data).
//
// Immutable after construction; every member function is const and safe to
// call from several threads at once (each caller brings its own Rng).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdk/pubkey.hpp"
#include "tools/node_event.hpp"
#include "tools/rng.hpp"

namespace zov::tools {

// Program addresses of the chain.
const kelnor::Pubkey& system_program();          // "11111111111111111111111111111111"
const kelnor::Pubkey& token_program();           // "TokenProgram1111111111111111111111111111111"
const kelnor::Pubkey& order_book_program();      // "zovK8mPq3XtRwd6FhJ2nYcLs9VbGaE4uTrN7eZkMoBx"
const kelnor::Pubkey& vote_program();            // "Vote111111111111111111111111111111111111111"
const kelnor::Pubkey& stake_program();           // "Stake11111111111111111111111111111111111111"
const kelnor::Pubkey& loader_program();          // "KeLnorLoader1111111111111111111111111111111"
const kelnor::Pubkey& compute_budget_program();  // "ComputeBudget111111111111111111111111111111"

// First data byte of the order-book program's account kinds.
enum class OrderBookKind : uint8_t { Books = 2, UserAccounts = 4, EventHeap = 5 };

struct TokenAccount {
  kelnor::Pubkey address;
  std::size_t mint = 0;   // into mints
  std::size_t owner = 0;  // into wallets
  uint64_t base_amount = 0;
};

struct Market {
  kelnor::Pubkey address;
  kelnor::Pubkey bids, asks, event_heap;  // Books, Books, EventHeap accounts
  uint64_t mid_price = 0;
  uint64_t tick = 0;
  uint64_t lot = 0;
};

struct UserAccount {
  kelnor::Pubkey address;
  std::size_t owner = 0;   // into wallets
  std::size_t market = 0;  // into markets
};

struct VoteAccount {
  kelnor::Pubkey address;
  kelnor::Pubkey node;
  kelnor::Pubkey withdrawer;
  uint8_t commission = 0;
};

struct StakeAccount {
  kelnor::Pubkey address;
  std::size_t staker = 0;  // into wallets
  std::size_t vote = 0;    // into votes
  uint64_t stake = 0;
};

class AccountPools {
 public:
  explicit AccountPools(uint64_t seed);

  // One account update at `slot`, of a kind chosen by the traffic mix.
  // write_version and is_startup are left for the caller.
  NodeAccountUpdate random_update(Rng& rng, uint64_t slot) const;
  // The i-th account of a start-up scan: every pool account once in turn
  // (tokens, order-book accounts, votes, stakes, wallets, programs), then again.
  NodeAccountUpdate startup_account(uint64_t i, uint64_t slot) const;
  std::size_t account_count() const;

  // Rent-exempt balance of an account holding `data_len` bytes.
  static uint64_t rent_exempt_lamports(std::size_t data_len) { return (128 + data_len) * 6960; }

  std::vector<kelnor::Pubkey> wallets;
  std::vector<kelnor::Pubkey> mints;
  std::vector<TokenAccount> tokens;
  std::vector<Market> markets;
  std::vector<UserAccount> users;
  std::vector<VoteAccount> votes;
  std::vector<StakeAccount> stakes;
  std::vector<kelnor::Pubkey> programs;  // executable program accounts

 private:
  NodeAccountUpdate token_update(const TokenAccount& t, Rng& rng, uint64_t slot) const;
  NodeAccountUpdate book_update(const Market& m, bool bids, Rng& rng, uint64_t slot) const;
  NodeAccountUpdate event_heap_update(const Market& m, Rng& rng, uint64_t slot) const;
  NodeAccountUpdate user_update(const UserAccount& u, Rng& rng, uint64_t slot) const;
  NodeAccountUpdate vote_update(const VoteAccount& v, Rng& rng, uint64_t slot) const;
  NodeAccountUpdate stake_update(const StakeAccount& s, uint64_t slot) const;
  NodeAccountUpdate wallet_update(const kelnor::Pubkey& w, Rng& rng, uint64_t slot) const;
  NodeAccountUpdate program_update(const kelnor::Pubkey& p, uint64_t slot) const;
};

}  // namespace zov::tools
