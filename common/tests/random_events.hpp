#pragma once
// Random node events for tests: accounts, slots, block metadata and
// transactions of every shape the channel carries (legacy and batched
// messages, with and without their optional parts), drawn from small pools
// of keys, owners and signatures so that filters and events meet often.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/channel_message.hpp"
#include "common/filters.hpp"

namespace zov_geyser_common::random_events {

// Small pools, so that filters and events meet often.
struct Pools {
  std::vector<Pubkey> keys;
  std::vector<Pubkey> owners;
  std::vector<kelnor::TypedSignature> signatures;
};

inline Pubkey key_of(uint8_t tag) {
  Pubkey key;
  key.bytes.fill(tag);
  return key;
}

inline Pools make_pools() {
  Pools p;
  for (uint8_t i = 1; i <= 6; ++i) p.keys.push_back(key_of(i));
  for (uint8_t i = 100; i <= 102; ++i) p.owners.push_back(key_of(i));
  p.owners.push_back(VOTE_PROGRAM_ID);
  p.owners.push_back(STAKE_PROGRAM_ID);
  for (uint8_t i = 1; i <= 4; ++i) {
    std::vector<uint8_t> bytes(65, i);
    bytes[0] = 0;  // Ed25519
    p.signatures.emplace_back(bytes);
  }
  return p;
}

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }
  std::vector<uint8_t> data(std::size_t max) {
    std::vector<uint8_t> out(below(max + 1));
    for (auto& b : out) b = static_cast<uint8_t>(below(3));
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

inline std::vector<kelnor::InnerInstructions> inner_instructions(Gen& g) {
  std::vector<kelnor::InnerInstructions> out(1 + g.below(2));
  for (auto& ix : out) {
    ix.index = static_cast<uint8_t>(g.below(4));
    ix.instructions.resize(1 + g.below(2));
    for (auto& i : ix.instructions) i.instruction.data = g.data(20);
  }
  return out;
}

inline TransactionMeta meta(Gen& g, const Pools& p) {
  TransactionMeta m;
  if (g.chance(30)) m.error = kelnor::TransactionError{};
  m.fee = g.below(10000);
  if (g.chance(50)) m.inner_instructions = inner_instructions(g);
  if (g.chance(40)) m.return_data = kelnor::TransactionReturnData{g.pick(p.owners), g.data(16)};
  if (g.chance(60)) m.compute_units_consumed = g.below(200000);
  return m;
}

inline MessagePtr random_event(Gen& g, const Pools& p, uint64_t n) {
  switch (g.below(10)) {
    case 0:
    case 1:
      return make_message(SlotMeta{n, n - 1, static_cast<SlotStatus>(g.below(6))});
    case 2: {
      BlockMeta b;
      b.slot = n;
      b.parent_slot = n - 1;
      b.blockhash = "h" + std::to_string(n);
      if (g.chance(50)) b.block_height = n;
      return make_message(std::move(b));
    }
    case 3:
    case 4:
    case 5: {
      AccountData a;
      a.pubkey = g.pick(p.keys);
      a.slot = n;
      a.write_version = n;
      a.account.owner = g.pick(p.owners);
      a.account.lamports = g.chance(20) ? 0 : 1 + g.below(1000);
      a.account.data = g.data(12);
      return make_message(std::move(a));
    }
    default: {
      Transaction tx;
      tx.slot_identifier = n;
      tx.index = n;
      tx.signatures.push_back(g.pick(p.signatures));
      if (g.chance(80)) {
        kelnor::legacy::Message m;
        const std::size_t keys = 1 + g.below(3);
        for (std::size_t i = 0; i < keys; ++i) m.account_keys.push_back(g.pick(p.keys));
        m.instructions.resize(1);
        m.instructions[0].data = g.data(24);
        tx.message = kelnor::VersionedMessage{std::move(m)};
      } else if (g.chance(50)) {
        kelnor::BatchedTransactionMessages m;
        const std::size_t keys = 1 + g.below(3);
        for (std::size_t i = 0; i < keys; ++i) m.account_keys.push_back(g.pick(p.keys));
        m.batch_signer_indexes = {0};
        m.steps.resize(1 + g.below(2));
        for (auto& step : m.steps) {
          step.account_indexes.push_back(static_cast<uint16_t>(g.below(keys)));
          step.instructions.resize(1);
          step.instructions[0].data = g.data(24);
        }
        tx.message = kelnor::VersionedMessage{std::move(m)};
      }
      tx.is_vote = g.chance(20);
      tx.transaction_meta = meta(g, p);
      if (g.chance(25)) {
        tx.is_batched_transaction = true;
        std::vector<BatchedStepMeta> steps(1 + g.below(2));
        for (auto& s : steps) {
          s.signatures.push_back(g.pick(p.signatures));
          s.meta = meta(g, p);
        }
        tx.batched_steps_meta = std::move(steps);
      }
      return make_message(Box<Transaction>(std::move(tx)));
    }
  }
}

}  // namespace zov_geyser_common::random_events
