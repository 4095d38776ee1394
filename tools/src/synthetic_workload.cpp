/*
 * Generates an invented stream of node events in which event n is worked out from the seed and n
 * alone, with no state carried from one event to the next. event splits n into a slot and a
 * position; role_of reserves some positions for slot updates and the block, and the rest become
 * account updates or transactions. Facts about other slots, such as a parent or a hash, are
 * recomputed when needed, because their generators are seeded from the slot number. Different
 * constants mixed into the seed keep these draws apart. Adding, removing or reordering draws
 * changes the stream that a given seed produces.
 */
#include "tools/synthetic_workload.hpp"

#include <algorithm>

#include "tools/byte_writer.hpp"

namespace zov::tools {
namespace {

constexpr uint64_t kW = SyntheticWorkload::kEventsPerSlot;
// 15 in 1000, so about 1.5 % of slots die.
constexpr uint32_t kDeadSlotsPerMille = 15;
constexpr uint64_t kLamportsPerSignature = 5000;

// What an event position of a slot carries besides ordinary traffic.
enum class Role { None, FirstShred, CreatedBank, ConfirmOlder, RootOlder, Completed, Dead, Processed, Block };

using Kind = geyser::SlotStatus::Kind;
using kelnor::CompiledInstruction;
using kelnor::InnerInstruction;
using kelnor::InnerInstructions;

kelnor::TypedSignature random_signature(Rng& rng) {
  uint8_t type = static_cast<uint8_t>(kelnor::SignatureType::Ed25519);
  std::size_t length = 65;
  // Of 100 values, 0 to 93 keep Ed25519, 94 to 97 give Secp256r1 and 98 and 99 give Secp256k1ETH,
  // the only one here with 66 bytes.
  const uint64_t r = rng.below(100);
  if (r >= 98) {
    type = static_cast<uint8_t>(kelnor::SignatureType::Secp256k1ETH);
    length = 66;
  } else if (r >= 94) {
    type = static_cast<uint8_t>(kelnor::SignatureType::Secp256r1);
  }
  std::vector<uint8_t> bytes(length);
  bytes[0] = type;
  for (std::size_t i = 1; i < length; i += 8) {
    uint64_t v = rng.next();
    // Each draw fills up to eight bytes. The 64 bytes after the type take eight draws; with 65 the
    // ninth draw supplies a single byte, and the bound on i + b stops the rest from running past
    // the end.
    for (std::size_t b = 0; b < 8 && i + b < length; ++b) bytes[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return kelnor::TypedSignature(bytes);
}

kelnor::Hash random_hash(Rng& rng) {
  kelnor::Hash h;
  for (std::size_t i = 0; i < 32; i += 8) {
    uint64_t v = rng.next();
    for (std::size_t b = 0; b < 8; ++b) h.bytes[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return h;
}

// Writes each field in the width at the same place in the second list. Both lists must have the
// same length, as the width iterator is not checked against its end. Widths other than 1, 2 and 4
// write eight bytes, so {3, amount} with {1, 8} gives nine bytes.
std::vector<uint8_t> bytes_of(std::initializer_list<uint64_t> fields, std::initializer_list<int> widths) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  auto width = widths.begin();
  for (uint64_t f : fields) {
    switch (*width++) {
      case 1: w.u8(static_cast<uint8_t>(f)); break;
      case 2: w.u16(static_cast<uint16_t>(f)); break;
      case 4: w.u32(static_cast<uint32_t>(f)); break;
      default: w.u64(f); break;
    }
  }
  return out;
}

std::vector<uint8_t> token_transfer_data(uint64_t amount) { return bytes_of({3, amount}, {1, 8}); }

kelnor::TransactionError custom_error(uint8_t instruction, uint32_t code) {
  kelnor::TransactionError e;
  e.kind = kelnor::TransactionErrorKind::InstructionError;
  e.index = instruction;
  e.instruction_error.kind = kelnor::InstructionErrorKind::Custom;
  e.instruction_error.custom = code;
  return e;
}

// A failure other than a program's own error code.
kelnor::TransactionError other_error(Rng& rng, uint8_t instructions) {
  using K = kelnor::TransactionErrorKind;
  kelnor::TransactionError e;
  switch (rng.below(5)) {
    case 0: e.kind = K::InsufficientFundsForFee; break;
    case 1: e.kind = K::BlockhashNotFound; break;
    case 2:
      e.kind = K::InsufficientFundsForRent;
      e.index = static_cast<uint8_t>(rng.below(3));
      break;
    case 3:
      e.kind = K::InstructionError;
      // The count passed in must be at least 1 for the index to name a real instruction.
      // token_transaction ensures this, since it adds a transfer or a router call in either case.
      e.index = static_cast<uint8_t>(rng.below(instructions));
      e.instruction_error.kind = kelnor::InstructionErrorKind::InvalidAccountData;
      break;
    default:
      e.kind = K::InstructionError;
      e.index = static_cast<uint8_t>(rng.below(instructions));
      e.instruction_error.kind = kelnor::InstructionErrorKind::BorshIoError;
      e.instruction_error.borsh_io_error = "Unexpected length of input";
      break;
  }
  return e;
}

geyser::TransactionStatusMeta status_meta(uint64_t fee, uint64_t compute_units) {
  geyser::TransactionStatusMeta m;
  m.fee = fee;
  m.compute_units_consumed = compute_units;
  // An empty list rather than an absent one: the transaction builders append through -> without
  // testing whether there is a list.
  m.inner_instructions = std::vector<InnerInstructions>{};
  return m;
}

}  // namespace

SyntheticWorkload::SyntheticWorkload(uint64_t seed, uint32_t transactions_per_mille)
    : seed_(seed), transactions_per_mille_(std::min<uint32_t>(transactions_per_mille, 1000)), pools_(seed) {}

// Depends on the seed and slot only, so role_of, parent_of and later slots that confirm or root
// this one all get the same answer.
bool SyntheticWorkload::is_dead(uint64_t slot) const {
  return Rng(mix_seed(seed_ ^ 0xdead, slot)).chance(kDeadSlotsPerMille);
}

// Steps back over dead slots: if 99 and 98 are dead, the parent of 100 is 97. The search passes at
// most eight of them and then takes slot - 9 without testing it.
uint64_t SyntheticWorkload::parent_of(uint64_t slot) const {
  uint64_t parent = slot - 1;
  for (int i = 0; i < 8 && is_dead(parent); ++i) --parent;
  return parent;
}

kelnor::Hash SyntheticWorkload::hash_of(uint64_t slot) const {
  Rng rng(mix_seed(seed_ ^ 0xb10c, slot));
  return random_hash(rng);
}

std::string SyntheticWorkload::blockhash_of(uint64_t slot) const { return hash_of(slot).to_base58(); }

kelnor::Hash SyntheticWorkload::recent_blockhash(Rng& rng, uint64_t slot) const {
  // The slot must be above 150, or the unsigned subtraction would wrap.
  return hash_of(slot - rng.between(1, 150));
}

// Uses a generator of its own, so block can count a slot's transactions without building them.
bool SyntheticWorkload::is_transaction_position(uint64_t n) const {
  return Rng(mix_seed(seed_ ^ 0x7a, n)).chance(transactions_per_mille_);
}

namespace {
Role role_of(const SyntheticWorkload& w, uint64_t slot, uint64_t position) {
  // A live slot ends with Completed, Processed and Block, in that order. A dead one gets Dead in
  // place of Completed and nothing for the other two, and later slots neither confirm nor root it.
  // Those freed positions carry ordinary traffic. kW must be at least 8 to keep the reserved
  // positions at both ends apart.
  switch (position) {
    case 0: return Role::FirstShred;
    case 1: return Role::CreatedBank;
    case 2: return w.is_dead(slot - 2) ? Role::None : Role::ConfirmOlder;
    case 3: return w.is_dead(slot - 32) ? Role::None : Role::RootOlder;
    case kW - 4: return w.is_dead(slot) ? Role::Dead : Role::Completed;
    case kW - 3: return w.is_dead(slot) ? Role::None : Role::Processed;
    case kW - 2: return w.is_dead(slot) ? Role::None : Role::Block;
    default: return Role::None;
  }
}
}  // namespace

NodeEvent SyntheticWorkload::event(uint64_t n) const {
  // For n = 2 * kW + 3 this gives slot kFirstSlot + 2 and position 3, where slot kFirstSlot - 30
  // is reported as rooted unless it is dead.
  const uint64_t slot = kFirstSlot + n / kW;
  const uint64_t position = n % kW;
  switch (role_of(*this, slot, position)) {
    case Role::FirstShred: return NodeSlotUpdate{slot, parent_of(slot), {Kind::FirstShredReceived, {}}};
    case Role::CreatedBank: return NodeSlotUpdate{slot, parent_of(slot), {Kind::CreatedBank, {}}};
    case Role::ConfirmOlder: return NodeSlotUpdate{slot - 2, parent_of(slot - 2), {Kind::Confirmed, {}}};
    case Role::RootOlder: return NodeSlotUpdate{slot - 32, parent_of(slot - 32), {Kind::Rooted, {}}};
    case Role::Completed: return NodeSlotUpdate{slot, parent_of(slot), {Kind::Completed, {}}};
    case Role::Dead: return NodeSlotUpdate{slot, parent_of(slot), {Kind::Dead, "bank hash mismatch"}};
    case Role::Processed: return NodeSlotUpdate{slot, parent_of(slot), {Kind::Processed, {}}};
    case Role::Block: return block(slot);
    case Role::None: break;
  }
  return ordinary_event(n, slot, position);
}

NodeAccountUpdate SyntheticWorkload::startup_account(uint64_t n) const {
  auto a = pools_.startup_account(n, kFirstSlot - 1);
  // Starts at 1 and stays below the 1'000'000'000 from which live updates count, as long as n is
  // less than 999'999'999. A live update thus carries a higher version than the start-up state.
  a.write_version = n + 1;
  a.is_startup = true;
  return a;
}

NodeEvent SyntheticWorkload::ordinary_event(uint64_t n, uint64_t slot, uint64_t position) const {
  Rng rng(mix_seed(seed_, n));
  if (is_transaction_position(n)) return transaction(rng, slot, position);
  auto a = pools_.random_update(rng, slot);
  a.write_version = 1'000'000'000 + n;
  return a;
}

NodeBlock SyntheticWorkload::block(uint64_t slot) const {
  Rng rng(mix_seed(seed_ ^ 0xb1, slot));
  NodeBlock b;
  b.slot = slot;
  b.parent_slot = parent_of(slot);
  b.blockhash = blockhash_of(slot);
  b.parent_blockhash = blockhash_of(b.parent_slot);
  // The time is left out now and then, and so is the height below, so that consumers also meet
  // blocks without them. Multiplying before dividing gives 0.4 s for each slot: 1000 slots later
  // is 400 s later.
  if (!rng.chance(10)) b.block_time = static_cast<int64_t>(1'700'000'000 + slot * 2 / 5);
  if (!rng.chance(10)) b.block_height = slot - kFirstSlot + 230'000'000;
  const uint64_t first = (slot - kFirstSlot) * kW;
  // Applies the same two tests as event and ordinary_event, so the count equals the transactions
  // the stream holds for this slot. A change to how positions are assigned must keep the two in
  // step.
  for (uint64_t p = 0; p < kW; ++p)
    if (role_of(*this, slot, p) == Role::None && is_transaction_position(first + p)) ++b.executed_transaction_count;
  b.entry_count = 32 + rng.below(96);
  return b;
}

NodeTransaction SyntheticWorkload::transaction(Rng& rng, uint64_t slot, uint64_t position) const {
  NodeTransaction t;
  // Out of 1000 draws, 330 give votes, 270 token transfers, 200 orders and 200 batched
  // transactions.
  const uint64_t r = rng.below(1000);
  if (r < 330)
    t = vote_transaction(rng, slot);
  else if (r < 600)
    t = token_transaction(rng, slot);
  else if (r < 800)
    t = order_transaction(rng, slot);
  else
    t = batched_transaction(rng, slot);
  t.slot = slot;
  // The position serves as the index, so indexes are unique and rise within a slot, but have gaps
  // where other events stand.
  t.index = static_cast<std::size_t>(position);
  return t;
}

NodeTransaction SyntheticWorkload::vote_transaction(Rng& rng, uint64_t slot) const {
  const VoteAccount& v = pools_.votes[rng.below(pools_.votes.size())];
  kelnor::legacy::Message m;
  m.header = {1, 0, 1};
  m.account_keys = {v.node, v.address, vote_program()};
  m.recent_blockhash = recent_blockhash(rng, slot);
  std::vector<uint8_t> data;
  ByteWriter w(data);
  w.u32(14);  // tower sync
  w.u64(slot - 32);
  w.u8(31);
  // The second byte of each pair falls from 31 to 1. Counting on from slot - 32 in 31 steps of one
  // leads to slot - 1, the slot whose hash is written next.
  for (int i = 0; i < 31; ++i) {
    w.u8(1);
    w.u8(static_cast<uint8_t>(31 - i));
  }
  w.key(kelnor::Pubkey{hash_of(slot - 1).bytes});
  w.u8(1);
  w.u64(1'700'000'000 + slot * 2 / 5);
  m.instructions = {CompiledInstruction{2, {1, 0}, std::move(data)}};

  NodeTransaction t;
  t.is_vote = true;
  t.transaction.message.value = std::move(m);
  t.transaction.signatures = {random_signature(rng)};
  t.status_meta = status_meta(kLamportsPerSignature, 2100);
  if (rng.chance(3)) t.status_meta.status = std::unexpected(custom_error(0, 0));  // vote too old
  return t;
}

NodeTransaction SyntheticWorkload::token_transaction(Rng& rng, uint64_t slot) const {
  const TokenAccount& from = pools_.tokens[rng.skewed(pools_.tokens.size())];
  // Drawn independently of the source, so both can be the same account.
  const TokenAccount& to = pools_.tokens[rng.skewed(pools_.tokens.size())];
  const bool routed = rng.chance(200);
  const uint64_t amount = rng.between(1, 1000) * 1000;
  // Zero means that no price is set, and the compute budget instruction is then left out.
  const uint64_t price = rng.chance(600) ? rng.between(1, 50) * 1000 : 0;

  kelnor::legacy::Message m;
  m.account_keys = {pools_.wallets[from.owner], from.address, to.address, compute_budget_program(), token_program()};
  if (routed) m.account_keys.push_back(pools_.programs[rng.skewed(pools_.programs.size())]);
  // The last number covers the programs at the end of account_keys: two, or three when a router
  // has been appended. Key order and header must change together.
  m.header = {1, 0, static_cast<uint8_t>(routed ? 3 : 2)};
  m.recent_blockhash = recent_blockhash(rng, slot);
  if (price) m.instructions.push_back({3, {}, bytes_of({3, price}, {1, 8})});
  NodeTransaction t;
  // The price adds a thousandth of itself to the fee: 7000 gives 5007.
  t.status_meta = status_meta(kLamportsPerSignature + price / 1000, 0);
  if (routed) {
    // A router program moves the tokens by invoking the token program twice.
    const auto router_ix = static_cast<uint8_t>(m.instructions.size());
    m.instructions.push_back({5, {1, 2, 0, 4}, bytes_of({0xe5, amount, amount / 100}, {1, 8, 8})});
    InnerInstructions inner{router_ix, {}};
    inner.instructions.push_back({{4, {1, 2, 0}, token_transfer_data(amount / 2)}, 2});
    // The remainder instead of a second half, so that the two transfers add up to amount even if
    // it were odd.
    inner.instructions.push_back({{4, {1, 2, 0}, token_transfer_data(amount - amount / 2)}, 2});
    t.status_meta.inner_instructions->push_back(std::move(inner));
    t.status_meta.compute_units_consumed = rng.between(30'000, 90'000);
  } else {
    m.instructions.push_back({4, {1, 2, 0}, token_transfer_data(amount)});
    t.status_meta.compute_units_consumed = rng.between(450, 6'000);
  }
  const auto instructions = static_cast<uint8_t>(m.instructions.size());
  if (rng.chance(30)) {
    // The transfer or router call is pushed last, so instructions - 1 blames it and not the price
    // instruction.
    kelnor::TransactionError error = rng.chance(700) ? custom_error(instructions - 1, 1) : other_error(rng, instructions);
    // g++ 12 sees an out-of-bounds copy in the inlined string move of this
    // assignment that cannot happen (a known false positive of its array-bounds
    // and string-overread checks).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    t.status_meta.status = std::unexpected(std::move(error));
#pragma GCC diagnostic pop
  }
  t.transaction.message.value = std::move(m);
  t.transaction.signatures = {random_signature(rng)};
  return t;
}

NodeTransaction SyntheticWorkload::order_transaction(Rng& rng, uint64_t slot) const {
  const UserAccount& u = pools_.users[rng.skewed(pools_.users.size())];
  const Market& market = pools_.markets[u.market];
  const TokenAccount& funds = pools_.tokens[rng.skewed(pools_.tokens.size())];
  const bool bid = rng.chance(500);
  // Bids lie at or below the mid price and asks at or above it. With a mid price of 1000, a tick
  // of 5 and a draw of 3, a bid is 985 and an ask 1015. The mid price must be at least 20 ticks,
  // or a bid would wrap around.
  const uint64_t price = bid ? market.mid_price - rng.between(0, 20) * market.tick
                             : market.mid_price + rng.between(0, 20) * market.tick;
  const uint64_t quantity = market.lot * rng.between(1, 40);

  kelnor::legacy::Message m;
  m.header = {1, 0, 4};
  // The instructions below refer to these keys by position. The order instruction passes all of
  // them except 7, the compute budget program, and 9, the order book program that it runs. The
  // header's 4 covers the market and the three programs at the end.
  m.account_keys = {pools_.wallets[u.owner], u.address,      market.bids,       market.asks,
                    market.event_heap,       funds.address,  market.address,    compute_budget_program(),
                    token_program(),         order_book_program()};
  m.recent_blockhash = recent_blockhash(rng, slot);
  m.instructions.push_back({7, {}, bytes_of({2, 200'000}, {1, 4})});
  m.instructions.push_back(
      {9, {0, 1, 2, 3, 4, 5, 6, 8}, bytes_of({10, bid ? 0u : 1u, price, quantity, rng.next(), 1}, {1, 1, 8, 8, 8, 1})});

  NodeTransaction t;
  t.status_meta = status_meta(kLamportsPerSignature + rng.between(0, 20) * 1000, rng.between(20'000, 80'000));
  // Instruction 1 is the order, since the compute budget instruction is 0. A failed order gets
  // neither inner instructions nor return data.
  if (rng.chance(80)) {
    t.status_meta.status = std::unexpected(custom_error(1, static_cast<uint32_t>(6000 + rng.below(30))));
  } else {
    InnerInstructions inner{1, {}};
    inner.instructions.push_back({{8, {5, 6, 0}, token_transfer_data(price * quantity / 1000)}, 2});
    if (rng.chance(400)) {
      // The program logs its fill through a call to itself.
      std::vector<uint8_t> event;
      ByteWriter w(event);
      w.u64(0x1d9acb512ea545e4ULL);
      w.key(u.address);
      w.u64(price);
      w.u64(quantity);
      inner.instructions.push_back({{9, {4}, std::move(event)}, 2});
      inner.instructions.push_back({{8, {5, 6, 0}, token_transfer_data(quantity)}, 3});
    }
    t.status_meta.inner_instructions->push_back(std::move(inner));
    if (rng.chance(600)) {
      std::vector<uint8_t> order_id;
      ByteWriter w(order_id);
      w.u64(slot);
      w.u64(rng.next());
      t.status_meta.return_data = kelnor::TransactionReturnData{order_book_program(), std::move(order_id)};
    }
  }
  t.transaction.message.value = std::move(m);
  t.transaction.signatures = {random_signature(rng)};
  return t;
}

NodeTransaction SyntheticWorkload::batched_transaction(Rng& rng, uint64_t slot) const {
  const std::size_t batch_signers = rng.chance(750) ? 1 : 2;
  const std::size_t step_count = rng.between(1, 4);
  std::vector<std::size_t> inner_signers(step_count);
  std::size_t total_inner = 0;
  for (auto& n : inner_signers) {
    const uint64_t r = rng.below(100);
    // Half of the steps have no inner signer, 35 % have one and 15 % have two.
    n = r < 50 ? 0 : r < 85 ? 1 : 2;
    total_inner += n;
  }

  kelnor::BatchedTransactionMessages b;
  // Keys are laid out as batch signers, inner signers, two accounts for each step, then two
  // programs. With one batch signer and steps of 1 and 0 inner signers, the wallets are 0 and 1,
  // the steps' accounts 2, 3 and 4, 5, the token program 6 and the order book 7. The index
  // arithmetic below relies on this order.
  for (std::size_t i = 0; i < batch_signers + total_inner; ++i)
    b.account_keys.push_back(pools_.wallets[rng.skewed(pools_.wallets.size())]);
  for (std::size_t i = 0; i < batch_signers; ++i) b.batch_signer_indexes.push_back(static_cast<uint16_t>(i));
  // Each step works on one trader account and one token account of its own.
  const std::size_t first_writable = b.account_keys.size();
  for (std::size_t s = 0; s < step_count; ++s) {
    b.account_keys.push_back(pools_.users[rng.skewed(pools_.users.size())].address);
    b.account_keys.push_back(pools_.tokens[rng.skewed(pools_.tokens.size())].address);
  }
  const auto token_index = static_cast<uint16_t>(b.account_keys.size());
  b.account_keys.push_back(token_program());
  const auto order_book_index = static_cast<uint16_t>(b.account_keys.size());
  b.account_keys.push_back(order_book_program());
  b.header = {static_cast<uint16_t>(batch_signers + total_inner), 0, 2};
  b.recent_blockhash = recent_blockhash(rng, slot);
  b.compute_unit_price = rng.between(0, 100) * 1000;
  b.ordering_id = rng.next();

  NodeTransaction t;
  // Runs on across the steps, so each inner signer key belongs to exactly one step. It must also
  // advance for steps that are not executed, which is why the keys are assigned before the failure
  // test.
  std::size_t next_inner_signer = batch_signers;
  uint64_t total_units = 0;
  std::optional<kelnor::TransactionError> failure;
  for (std::size_t s = 0; s < step_count; ++s) {
    kelnor::CompiledBatchStep step;
    step.source = rng.chance(700) ? kelnor::BatchStepSource::Action : kelnor::BatchStepSource::LegacyMessage;
    step.compute_unit_limit = rng.chance(500) ? 200'000 : 400'000;
    step.recent_blockhash = b.recent_blockhash;
    step.original_hash = random_hash(rng);
    // Local account list: the payer, the step's inner signers, its two accounts, the programs.
    step.account_indexes.push_back(0);
    for (std::size_t i = 0; i < inner_signers[s]; ++i) {
      // Indexes inside a step point into the step's own account_indexes, not into the batch keys,
      // so the position is noted just before the key is added.
      step.inner_signer_indexes.push_back(static_cast<uint8_t>(step.account_indexes.size()));
      step.account_indexes.push_back(static_cast<uint16_t>(next_inner_signer++));
    }
    const auto user_local = static_cast<uint8_t>(step.account_indexes.size());
    step.account_indexes.push_back(static_cast<uint16_t>(first_writable + 2 * s));
    step.account_indexes.push_back(static_cast<uint16_t>(first_writable + 2 * s + 1));
    const auto token_local = static_cast<uint8_t>(step.account_indexes.size());
    step.account_indexes.push_back(token_index);
    step.account_indexes.push_back(order_book_index);
    step.header = {static_cast<uint8_t>(1 + inner_signers[s]), 0, 2};
    // token_local + 1 is the order book program, because its index was pushed right after the
    // token program's.
    step.instructions.push_back({static_cast<uint8_t>(token_local + 1),
                                 {0, user_local, static_cast<uint8_t>(user_local + 1)},
                                 bytes_of({10, rng.below(2), rng.between(1000, 200000), rng.between(1, 40), 0},
                                          {1, 1, 8, 8, 1})});
    if (rng.chance(300)) step.instructions.push_back({token_local, {static_cast<uint8_t>(user_local + 1), 0},
                                                      token_transfer_data(rng.between(1, 100) * 1000)});
    b.steps.push_back(std::move(step));

    // The step is already part of the message at this point; only its meta is missing. If the
    // second of three steps fails, the message holds three steps and step_metas two, the second
    // with the error.
    if (failure) continue;  // steps after a failed one are not executed
    geyser::TransactionStatusMeta meta = status_meta(0, rng.between(5'000, 60'000));
    total_units += meta.compute_units_consumed;
    if (rng.chance(70)) {
      failure = custom_error(0, static_cast<uint32_t>(6000 + rng.below(30)));
      meta.status = std::unexpected(*failure);
    } else {
      InnerInstructions inner{0, {}};
      inner.instructions.push_back({{token_local, {static_cast<uint8_t>(user_local + 1), 0}, token_transfer_data(1000)}, 2});
      if (rng.chance(300))
        inner.instructions.push_back({{token_local, {0, static_cast<uint8_t>(user_local + 1)}, token_transfer_data(10)}, 3});
      meta.inner_instructions->push_back(std::move(inner));
      if (rng.chance(400))
        meta.return_data = kelnor::TransactionReturnData{order_book_program(), bytes_of({slot, rng.next()}, {8, 8})};
    }
    t.step_metas.push_back(std::move(meta));
  }

  const std::size_t signature_count = batch_signers + total_inner;
  // One signature for each batch signer and inner signer, including those of steps that did not
  // run.
  for (std::size_t i = 0; i < signature_count; ++i) t.transaction.signatures.push_back(random_signature(rng));
  t.transaction.message.value = std::move(b);
  // The fee covers all signatures, so three cost 15000. The units are the sum over executed steps,
  // the failed one included.
  t.status_meta = status_meta(kLamportsPerSignature * signature_count, total_units);
  if (failure) t.status_meta.status = std::unexpected(*failure);
  return t;
}

}  // namespace zov::tools
