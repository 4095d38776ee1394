// Every event of the synthetic workload, staged on the node's side and built
// on the encoder's, is the message the node's side builds directly, byte for
// byte in its record encoding.

#include <gtest/gtest.h>

#include <array>

#include "common/staged_event.hpp"
#include "plugin/event_intake.hpp"
#include "plugin/event_staging.hpp"
#include "sdk/codec.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::tools {
namespace {

namespace common = zov_geyser_common;
namespace plugin = zov_geyser_plugin;

// Checks that two routes from a node event to a message agree: writing it as staged bytes and
// rebuilding it, or building it directly. staged() runs the same writer twice, first into a sink
// that only adds up the size, then into a buffer of exactly that size, so a writer must produce
// the same bytes on both passes. stage_and_build() yields both results for one event, and the
// tests compare them through encoded_value().
template <class Write>
std::vector<uint8_t> staged(Write&& write) {
  kelnor::codec::SizeSink size;
  write(size);
  std::vector<uint8_t> bytes(size.size());
  kelnor::codec::SpanSink out(bytes);
  write(out);
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(out.left(), 0u);
  return bytes;
}

template <class T>
std::vector<uint8_t> encoded(const T& value) {
  return kelnor::codec::encode_to_vec(value).value();
}

// The staged bytes of `event` and the message its builder builds; null when
// the builder builds none (a status that is not published).
struct Pair {
  common::StagedKind kind;
  std::vector<uint8_t> bytes;
  common::MessagePtr built;
};

// Sends an event through the checks and writers of its kind. nullopt means that the event has no
// message at all, which is not a failure.
std::optional<Pair> stage_and_build(const NodeEvent& event) {
  if (const auto* a = std::get_if<NodeAccountUpdate>(&event)) {
    const auto info = a->info();
    EXPECT_TRUE(plugin::check_account(info));
    // The lambda takes `auto&` because staged() calls it with two different sink types.
    return Pair{common::StagedKind::Account, staged([&](auto& s) { plugin::write_account(s, info, a->slot); }),
                plugin::account_message(info, a->slot).value()};
  }
  if (const auto* s = std::get_if<NodeSlotUpdate>(&event)) {
    const auto status = plugin::map_slot_status(s->status);
    if (!status) return std::nullopt;
    return Pair{common::StagedKind::Slot,
                staged([&](auto& sink) { plugin::write_slot(sink, s->slot, s->parent, *status); }),
                plugin::slot_message(s->slot, s->parent, *status)};
  }
  if (const auto* b = std::get_if<NodeBlock>(&event)) {
    const auto info = b->info();
    return Pair{common::StagedKind::BlockMeta, staged([&](auto& s) { plugin::write_block_meta(s, info); }),
                plugin::block_meta_message(info)};
  }
  // The last alternative is taken without a test: std::get throws if the event is of a kind not
  // handled above.
  const auto& t = std::get<NodeTransaction>(event);
  const auto info = t.info();
  EXPECT_TRUE(plugin::check_transaction(info));
  return Pair{common::StagedKind::Transaction, staged([&](auto& s) { plugin::write_transaction(s, info, t.slot); }),
              plugin::transaction_message(info, t.slot).value()};
}

// Encodes the value inside the message, without a mark of its kind, because staged bytes carry
// none either: the kind travels beside them.
std::vector<uint8_t> encoded_value(const common::Message& m) {
  if (const auto* a = m.account()) return encoded(*a);
  if (const auto* s = m.slot()) return encoded(*s);
  if (const auto* b = m.block_meta()) return encoded(*b);
  return encoded(*m.transaction());
}

TEST(StagedEventsTest, EveryWorkloadEventStagesToTheMessageItsBuilderBuilds) {
  struct Case {
    const char* name;
    uint32_t transactions_per_mille;
  };
  const Case cases[] = {{"the default mix", SyntheticWorkload::kDefaultTransactionsPerMille},
                        {"transactions only", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticWorkload workload(7, c.transactions_per_mille);
    // The kinds use indexes 1 to 4, which leaves 0 free for batched transactions.
    std::array<int, 5> seen{};
    for (uint64_t n = 0; n < 5000; ++n) {
      auto pair = stage_and_build(workload.event(n));
      if (!pair) continue;
      ++seen[static_cast<std::size_t>(pair->kind)];
      // Byte equality is checked before rebuilding, so a failure here points to the writer and one
      // further down to build_staged.
      ASSERT_EQ(pair->bytes, encoded_value(*pair->built)) << "event " << n;
      common::MessagePtr rebuilt = common::build_staged(static_cast<uint32_t>(pair->kind), pair->bytes);
      ASSERT_TRUE(rebuilt) << "event " << n;
      ASSERT_EQ(*rebuilt, *pair->built) << "event " << n;
      const auto* tx = rebuilt->transaction();
      // A batched transaction has already been counted under its kind, so this is a subset and not
      // a fifth kind.
      if (tx && tx->is_batched_transaction) ++seen[0];  // batched ones, counted apart
    }
    // Guards against a loop that passes without having met these kinds. It holds for both mixes,
    // so slots and block metadata must turn up even at 1000 transactions per mille.
    for (auto kind : {common::StagedKind::Slot, common::StagedKind::BlockMeta, common::StagedKind::Transaction})
      EXPECT_GT(seen[static_cast<std::size_t>(kind)], 0);
    EXPECT_GT(seen[0], 0) << "no batched transaction in the workload";
  }
}

// Bytes that are not a staged event build no message.
TEST(StagedEventsTest, BytesThatAreNotAStagedEventBuildNothing) {
  // Seven bytes are one short of a single 64-bit integer, too few for each of the four kinds.
  const std::vector<uint8_t> short_bytes(7, 0);
  for (uint32_t kind = 1; kind <= 4; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(common::build_staged(kind, short_bytes));
  }
  // Here the length is ample, and it is the unknown kind that has to be refused.
  EXPECT_FALSE(common::build_staged(99, std::vector<uint8_t>(64, 0)));
}

}  // namespace
}  // namespace zov::tools
