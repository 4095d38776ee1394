/*
 * Builds tables of made-up accounts from a seed and renders single accounts from them as updates
 * with packed binary data. The constructor does the random filling; later calls just read the
 * tables, so an update depends on its table entry, the slot and the draws from the Rng in use.
 * random_update picks a kind by weight and then an entry, while startup_account walks the tables
 * by number. Both lead to the same builders, which write the fields in order through ByteWriter
 * and pass the bytes to account(). Entries refer to other tables by index, so those tables must
 * keep their order.
 */
#include "tools/account_pools.hpp"

#include <algorithm>
#include <limits>

#include "tools/byte_writer.hpp"

namespace zov::tools {
namespace {

constexpr uint64_t kRentExemptEpoch = std::numeric_limits<uint64_t>::max();
constexpr std::size_t kBookLevels = 64;
constexpr std::size_t kUserOrderSlots = 24;
constexpr std::size_t kEventHeapSlots = 48;
constexpr std::size_t kVoteAccountSize = 3762;
constexpr std::size_t kStakeAccountSize = 200;
constexpr uint64_t kSlotsPerEpoch = 432000;

// value() throws if the text does not parse, so a mistyped program id shows up on the first call
// of its accessor, not at compile time.
kelnor::Pubkey key_of(std::string_view base58) { return kelnor::Pubkey::from_base58(base58).value(); }

// Four draws give eight bytes each, lowest byte first: a draw of 0x0102030405060708 puts 0x08 at
// bytes[i] and 0x01 at bytes[i + 7].
kelnor::Pubkey random_key(Rng& rng) {
  kelnor::Pubkey k;
  for (std::size_t i = 0; i < 32; i += 8) {
    uint64_t v = rng.next();
    for (std::size_t b = 0; b < 8; ++b) k.bytes[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return k;
}

std::vector<kelnor::Pubkey> random_keys(Rng& rng, std::size_t n) {
  std::vector<kelnor::Pubkey> out(n);
  for (auto& k : out) k = random_key(rng);
  return out;
}

// Sets what the account kinds share. Fields not assigned here, such as executable and
// write_version, keep their defaults, and callers that need another value change the returned
// update, as wallet_update and program_update do.
NodeAccountUpdate account(const kelnor::Pubkey& address, const kelnor::Pubkey& owner, uint64_t lamports,
                          std::vector<uint8_t> data, uint64_t slot) {
  NodeAccountUpdate u;
  u.pubkey = address;
  u.owner = owner;
  u.lamports = lamports;
  u.rent_epoch = kRentExemptEpoch;
  u.data = std::move(data);
  u.slot = slot;
  return u;
}

// Mixes of the update kinds, per mille.
enum class UpdateKind { Token, Books, UserAccount, EventHeap, Vote, Stake, Wallet, Deleted, Program };
struct Weight {
  UpdateKind kind;
  uint32_t per_mille;
};
// The weights add up to 1000, the range pick_kind draws from. Raise one and another has to drop: a
// larger sum cuts into the last kinds, a smaller one hands the difference to Token.
constexpr Weight kUpdateMix[] = {
    {UpdateKind::Token, 370},  {UpdateKind::Books, 100}, {UpdateKind::UserAccount, 120},
    {UpdateKind::EventHeap, 60}, {UpdateKind::Vote, 150}, {UpdateKind::Stake, 40},
    {UpdateKind::Wallet, 110}, {UpdateKind::Deleted, 40}, {UpdateKind::Program, 10},
};

// Takes each weight off the draw until the rest falls inside one. A draw of 480 leaves 110 after
// Token and 10 after Books; 10 is below 120, so the result is UserAccount.
UpdateKind pick_kind(Rng& rng) {
  uint64_t r = rng.below(1000);
  for (const auto& w : kUpdateMix) {
    if (r < w.per_mille) return w.kind;
    r -= w.per_mille;
  }
  // Reached only when the weights add up to less than 1000.
  return UpdateKind::Token;
}

}  // namespace

const kelnor::Pubkey& system_program() {
  // Each accessor keeps its key in a function-local static: it is built once, on first use, even
  // with several threads calling, and the returned reference stays valid while the program runs.
  static const kelnor::Pubkey k{};
  return k;
}
const kelnor::Pubkey& token_program() {
  static const kelnor::Pubkey k = key_of("TokenProgram1111111111111111111111111111111");
  return k;
}
const kelnor::Pubkey& order_book_program() {
  static const kelnor::Pubkey k = key_of("zovK8mPq3XtRwd6FhJ2nYcLs9VbGaE4uTrN7eZkMoBx");
  return k;
}
const kelnor::Pubkey& vote_program() {
  static const kelnor::Pubkey k = key_of("Vote111111111111111111111111111111111111111");
  return k;
}
const kelnor::Pubkey& stake_program() {
  static const kelnor::Pubkey k = key_of("Stake11111111111111111111111111111111111111");
  return k;
}
const kelnor::Pubkey& loader_program() {
  static const kelnor::Pubkey k = key_of("KeLnorLoader1111111111111111111111111111111");
  return k;
}
const kelnor::Pubkey& compute_budget_program() {
  static const kelnor::Pubkey k = key_of("ComputeBudget111111111111111111111111111111");
  return k;
}

// The tables are filled from one random stream, so an added, removed or moved draw changes
// everything generated after it for the same seed. A table must also be filled before others index
// it: wallets and mints before tokens, markets before users, votes before stakes.
AccountPools::AccountPools(uint64_t seed) {
  Rng rng(mix_seed(seed, 0xacc0));
  wallets = random_keys(rng, 2000);
  mints = random_keys(rng, 40);
  tokens.resize(6000);
  for (auto& t : tokens) {
    t.address = random_key(rng);
    t.mint = rng.skewed(mints.size());
    t.owner = rng.skewed(wallets.size());
    t.base_amount = rng.below(1000) * 1'000'000 + rng.below(1'000'000);
  }
  markets.resize(12);
  for (auto& m : markets) {
    m.address = random_key(rng);
    m.bids = random_key(rng);
    m.asks = random_key(rng);
    m.event_heap = random_key(rng);
    // The tick is a power of two from 1 to 32 and the mid price a multiple of it, so prices built
    // by adding or subtracting whole ticks stay on the tick grid.
    m.tick = uint64_t{1} << rng.below(6);
    m.mid_price = rng.between(1000, 200000) * m.tick;
    m.lot = rng.between(1, 100) * 1000;
  }
  users.resize(800);
  for (auto& u : users) {
    u.address = random_key(rng);
    u.owner = rng.skewed(wallets.size());
    u.market = rng.skewed(markets.size());
  }
  votes.resize(200);
  for (auto& v : votes) {
    v.address = random_key(rng);
    v.node = random_key(rng);
    v.withdrawer = random_key(rng);
    // The commission is a percentage, either 10 or a draw from 0 to 100, so it fits the single
    // byte vote_update writes.
    v.commission = static_cast<uint8_t>(rng.chance(700) ? 10 : rng.below(101));
  }
  stakes.resize(1000);
  for (auto& s : stakes) {
    s.address = random_key(rng);
    s.staker = rng.skewed(wallets.size());
    s.vote = rng.skewed(votes.size());
    s.stake = rng.between(1, 100000) * 1'000'000'000;
  }
  programs = random_keys(rng, 8);
}

// Markets count three times, for bids, asks and event heap; the market address itself gets no
// update, and neither do the mints. With the sizes set in the constructor this is 6000 + 36 + 800
// + 200 + 1000 + 2000 + 8 = 10044. startup_account relies on the sum matching the tables it walks.
std::size_t AccountPools::account_count() const {
  return tokens.size() + markets.size() * 3 + users.size() + votes.size() + stakes.size() + wallets.size() +
         programs.size();
}

NodeAccountUpdate AccountPools::random_update(Rng& rng, uint64_t slot) const {
  switch (pick_kind(rng)) {
    case UpdateKind::Token: return token_update(tokens[rng.skewed(tokens.size())], rng, slot);
    case UpdateKind::Books: return book_update(markets[rng.skewed(markets.size())], rng.chance(500), rng, slot);
    case UpdateKind::UserAccount: return user_update(users[rng.skewed(users.size())], rng, slot);
    case UpdateKind::EventHeap: return event_heap_update(markets[rng.skewed(markets.size())], rng, slot);
    case UpdateKind::Vote: return vote_update(votes[rng.below(votes.size())], rng, slot);
    case UpdateKind::Stake: return stake_update(stakes[rng.skewed(stakes.size())], slot);
    case UpdateKind::Wallet: return wallet_update(wallets[rng.skewed(wallets.size())], rng, slot);
    case UpdateKind::Deleted: {
      // A closed token account: its lamports go back to the owner and the data is gone.
      const auto& address = rng.chance(800) ? tokens[rng.below(tokens.size())].address
                                            : users[rng.below(users.size())].address;
      // The pool does not remember the deletion, so a later update can show the same address alive
      // again.
      return account(address, system_program(), 0, {}, slot);
    }
    case UpdateKind::Program: return program_update(programs[rng.below(programs.size())], slot);
  }
  // Each UpdateKind returns inside the switch; this gives the function a result for a value
  // outside the enum.
  return wallet_update(wallets[0], rng, slot);
}

// Maps a running number to one account by subtracting table sizes until the rest falls inside a
// table. For example, 6004 leaves 4 after the tokens, which is market 1 (4 / 3) and its asks (4 %
// 3 == 1). Numbers from account_count() on wrap around to the first token. The generator is seeded
// from the number alone, so the result does not depend on which thread asks or in what order.
NodeAccountUpdate AccountPools::startup_account(uint64_t i, uint64_t slot) const {
  Rng rng(mix_seed(i, 0x57a7));
  std::size_t j = static_cast<std::size_t>(i % account_count());
  if (j < tokens.size()) return token_update(tokens[j], rng, slot);
  j -= tokens.size();
  if (j < markets.size() * 3) {
    const Market& m = markets[j / 3];
    if (j % 3 == 2) return event_heap_update(m, rng, slot);
    return book_update(m, j % 3 == 0, rng, slot);
  }
  j -= markets.size() * 3;
  if (j < users.size()) return user_update(users[j], rng, slot);
  j -= users.size();
  if (j < votes.size()) return vote_update(votes[j], rng, slot);
  j -= votes.size();
  if (j < stakes.size()) return stake_update(stakes[j], slot);
  j -= stakes.size();
  if (j < wallets.size()) return wallet_update(wallets[j], rng, slot);
  j -= wallets.size();
  // No bounds check is needed here: the modulo above leaves an index inside the last table, as
  // long as the branches cover the same tables as account_count().
  return program_update(programs[j], slot);
}

// mint, owner, amount, delegate, state, is_native, delegated amount, close authority: 165 bytes.
NodeAccountUpdate AccountPools::token_update(const TokenAccount& t, Rng& rng, uint64_t slot) const {
  std::vector<uint8_t> data;
  data.reserve(165);
  ByteWriter w(data);
  w.key(mints[t.mint]);
  w.key(wallets[t.owner]);
  // The + 1 keeps the bound above zero when the base amount is below 10. A base of 500 gives an
  // amount from 500 to 550.
  const uint64_t amount = rng.chance(100) ? 0 : t.base_amount + rng.below(t.base_amount / 10 + 1);
  w.u64(amount);
  const bool delegated = rng.chance(50);
  w.u32(delegated ? 1 : 0);
  // The key is written even without a delegate, as zeros after a tag of 0, so that the later
  // fields keep their offsets. The close authority at the end is handled the same way.
  w.key(delegated ? wallets[rng.skewed(wallets.size())] : kelnor::Pubkey{});
  w.u8(1);  // initialized
  w.u32(0);
  w.u64(0);
  w.u64(delegated ? amount / 2 : 0);
  w.u32(0);
  w.zeros(32);
  return account(t.address, token_program(), rent_exempt_lamports(165), std::move(data), slot);
}

// Kind 2: a price ladder of one side of a market.
NodeAccountUpdate AccountPools::book_update(const Market& m, bool bids, Rng& rng, uint64_t slot) const {
  std::vector<uint8_t> data;
  data.reserve(48 + 16 + kBookLevels * 24);
  ByteWriter w(data);
  w.u8(static_cast<uint8_t>(OrderBookKind::Books));
  w.zeros(7);
  w.key(m.address);
  w.u8(bids ? 0 : 1);
  w.zeros(7);
  w.u64(slot);  // sequence of the last change
  // Unused levels are filled with zeros, so the account has the same size however many levels are
  // in use: 64 + 64 * 24 = 1600 bytes.
  const std::size_t levels = rng.between(16, kBookLevels);
  w.u32(static_cast<uint32_t>(levels));
  w.u32(0);
  // The mid price drifts slowly with the slot.
  const uint64_t mid = m.mid_price + ((slot / 16) % 32) * m.tick - 16 * m.tick;
  for (std::size_t i = 0; i < kBookLevels; ++i) {
    if (i >= levels) {
      w.zeros(24);
      continue;
    }
    // Level 0 is one tick away from the mid price, so bids and asks of the same slot never meet.
    // The subtraction cannot wrap: the mid price starts at 1000 ticks or more, the drift takes off
    // at most 16 and the deepest level 64.
    const uint64_t offset = (i + 1) * m.tick;
    w.u64(bids ? mid - offset : mid + offset);
    w.u64(m.lot * rng.between(1, 40));
    w.u32(static_cast<uint32_t>(rng.between(1, 8)));
    w.u32(0);
  }
  // Taken before the call because the order in which arguments are evaluated is not fixed: inside
  // the call, size() could run after data has been moved from.
  const uint64_t lamports = rent_exempt_lamports(data.size());
  return account(bids ? m.bids : m.asks, order_book_program(), lamports, std::move(data), slot);
}

// Kind 5: a ring of fill and out events of a market.
NodeAccountUpdate AccountPools::event_heap_update(const Market& m, Rng& rng, uint64_t slot) const {
  std::vector<uint8_t> data;
  data.reserve(56 + kEventHeapSlots * 104);
  ByteWriter w(data);
  w.u8(static_cast<uint8_t>(OrderBookKind::EventHeap));
  w.zeros(7);
  w.key(m.address);
  const std::size_t count = rng.between(4, kEventHeapSlots);
  // Four numbers are set aside per slot, so the sequence always grows from one slot to a later
  // one; two updates in the same slot may repeat a number or step back. The header holds this
  // number modulo the ring size: 1000000000 gives 16.
  const uint64_t seq = slot * 4 + rng.below(4);
  w.u32(static_cast<uint32_t>(seq % kEventHeapSlots));
  w.u32(static_cast<uint32_t>(count));
  w.u64(seq);
  for (std::size_t i = 0; i < kEventHeapSlots; ++i) {
    if (i >= count) {
      w.zeros(104);
      continue;
    }
    const bool fill = rng.chance(800);
    w.u8(fill ? 0 : 1);
    w.zeros(7);
    w.key(users[rng.skewed(users.size())].address);
    w.key(fill ? users[rng.skewed(users.size())].address : kelnor::Pubkey{});
    w.u64(m.mid_price + rng.below(8) * m.tick);
    w.u64(m.lot * rng.between(1, 20));
    // Time advances 0.4 seconds per slot. Multiplying before dividing matters, since 2 / 5 alone
    // is 0 in integers; slot 250000000 gives 1800000000.
    w.u64(1'700'000'000 + slot * 2 / 5);
  }
  const uint64_t lamports = rent_exempt_lamports(data.size());
  return account(m.event_heap, order_book_program(), lamports, std::move(data), slot);
}

// Kind 4: a trader's balances and open orders on one market.
NodeAccountUpdate AccountPools::user_update(const UserAccount& u, Rng& rng, uint64_t slot) const {
  const Market& m = markets[u.market];
  std::vector<uint8_t> data;
  data.reserve(104 + kUserOrderSlots * 40);
  ByteWriter w(data);
  w.u8(static_cast<uint8_t>(OrderBookKind::UserAccounts));
  w.zeros(7);
  w.key(wallets[u.owner]);
  w.key(m.address);
  w.u64(m.lot * rng.below(1000));
  w.u64(m.lot * rng.below(100));
  w.u64(rng.below(1'000'000) * 1000);
  w.u64(rng.below(100'000) * 1000);
  // Between 0 and 8 of the 24 order slots are in use, and the rest are zeros, so the size stays at
  // 104 + 24 * 40 = 1064 bytes.
  const std::size_t open = rng.below(9);
  for (std::size_t i = 0; i < kUserOrderSlots; ++i) {
    if (i >= open) {
      w.zeros(40);
      continue;
    }
    const bool bid = rng.chance(500);
    w.u64(slot);  // order id: the slot it was placed in and a counter
    w.u64(i);
    // Orders sit 1 to 32 ticks from the market's base mid price, without the slot drift
    // book_update applies.
    w.u64(bid ? m.mid_price - rng.between(1, 32) * m.tick : m.mid_price + rng.between(1, 32) * m.tick);
    w.u64(m.lot * rng.between(1, 40));
    w.u8(bid ? 0 : 1);
    w.zeros(7);
  }
  const uint64_t lamports = rent_exempt_lamports(data.size());
  return account(u.address, order_book_program(), lamports, std::move(data), slot);
}

// Version, node, withdrawer, commission, the vote tower, root, voters, credits, timestamp.
NodeAccountUpdate AccountPools::vote_update(const VoteAccount& v, Rng& rng, uint64_t slot) const {
  std::vector<uint8_t> data;
  data.reserve(kVoteAccountSize);
  ByteWriter w(data);
  w.u32(2);
  w.key(v.node);
  w.key(v.withdrawer);
  w.u8(v.commission);
  constexpr uint64_t kTower = 31;
  w.u64(kTower);
  // The votes cover the 31 slots before this one, oldest first, with confirmation counts falling
  // from 31 to 1. The root below is the slot just before the oldest vote, so the slot must be at
  // least 32 or the subtraction wraps.
  for (uint64_t i = 0; i < kTower; ++i) {
    w.u8(static_cast<uint8_t>(rng.between(1, 3)));  // latency
    w.u64(slot - kTower + i);
    w.u32(static_cast<uint32_t>(kTower - i));
  }
  w.u8(1);
  w.u64(slot - kTower - 1);  // root
  const uint64_t epoch = slot / kSlotsPerEpoch;
  w.u64(1);
  w.u64(epoch);
  w.key(v.node);
  w.zeros(32 * 48 + 9);  // prior voters: empty ring
  w.u64(64);
  for (uint64_t i = 0; i < 64; ++i) {
    // Credits cover 64 epochs ending with the current one, each with its total and the total
    // before it. At slot 250000000 the epoch is 578 and the entries run from 515 to 578. The epoch
    // must be at least 64, or e - 1 wraps.
    const uint64_t e = epoch - 63 + i;
    w.u64(e);
    w.u64(e * 400'000);
    w.u64((e - 1) * 400'000);
  }
  w.u64(slot);
  w.u64(1'700'000'000 + slot * 2 / 5);
  // The fields above take 3642 bytes; the other 120 are padding up to the fixed account size.
  data.resize(kVoteAccountSize, 0);
  return account(v.address, vote_program(), 1'000'000'000 + rent_exempt_lamports(kVoteAccountSize) + slot % 1000 * 5000,
                 std::move(data), slot);
}

// State, meta (reserve, authorities, lockup), delegation, credits observed, flags.
NodeAccountUpdate AccountPools::stake_update(const StakeAccount& s, uint64_t slot) const {
  std::vector<uint8_t> data;
  data.reserve(kStakeAccountSize);
  ByteWriter w(data);
  const uint64_t reserve = rent_exempt_lamports(kStakeAccountSize);
  w.u32(2);
  w.u64(reserve);
  w.key(wallets[s.staker]);
  w.key(wallets[s.staker]);
  w.u64(0);
  w.u64(0);
  w.zeros(32);
  w.key(votes[s.vote].address);
  w.u64(s.stake);
  // Activation lies ten epochs back, so the slot must be in epoch 10 or later. The maximum value
  // after it means the stake is not being deactivated.
  w.u64(slot / kSlotsPerEpoch - 10);
  w.u64(std::numeric_limits<uint64_t>::max());
  w.u64(0x3fd0000000000000ULL);  // warm-up rate 0.25
  // Equals the credits vote_update writes for the current epoch, so the stake looks fully paid
  // out.
  w.u64(slot / kSlotsPerEpoch * 400'000);
  w.u8(0);
  data.resize(kStakeAccountSize, 0);
  return account(s.address, stake_program(), s.stake + reserve, std::move(data), slot);
}

NodeAccountUpdate AccountPools::wallet_update(const kelnor::Pubkey& wallet, Rng& rng, uint64_t slot) const {
  auto u = account(wallet, system_program(), rng.between(1'000'000, 1'000'000'000'000), {}, slot);
  // Replaces the maximum set by account() with the current epoch.
  u.rent_epoch = slot / kSlotsPerEpoch;
  return u;
}

NodeAccountUpdate AccountPools::program_update(const kelnor::Pubkey& program, uint64_t slot) const {
  std::vector<uint8_t> data;
  ByteWriter w(data);
  w.u32(2);
  w.key(wallets[0]);  // its program-data account
  // 36 is the size of the data written above: a 4-byte tag and a 32-byte key.
  auto u = account(program, loader_program(), rent_exempt_lamports(36), std::move(data), slot);
  u.executable = true;
  return u;
}

}  // namespace zov::tools
