/*
 * Converts between the events a node sends and the messages the plugin publishes, and delivers
 * events to a plugin. deliver wraps an event in the matching versioned info struct and makes the
 * plugin call. published_message builds the message expected for an event, and
 * node_event_from_message goes the other way for replay. The two directions are not exact
 * inverses, because some absent values are published as 0. Batched transactions need the most
 * care, since the node keeps their signatures in one flat list and the message splits them by
 * step.
 */
#include "tools/node_event.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/overloaded.hpp"
#include "plugin/event_intake.hpp"

namespace zov::tools {
namespace {

using zov_geyser_common::AccountData;
using zov_geyser_common::BatchedStepMeta;
using zov_geyser_common::BlockMeta;
using zov_geyser_common::Message;
using zov_geyser_common::SlotMeta;
using zov_geyser_common::SlotStatus;
using zov_geyser_common::Transaction;
using zov_geyser_common::TransactionMeta;

using zov_geyser_common::Overloaded;

// Names differ between the sides: Finalized becomes Rooted and LastShredReceived becomes
// Completed. The message status has no reason for a dead slot, so a fixed text stands in.
geyser::SlotStatus node_status(SlotStatus status) {
  using K = geyser::SlotStatus::Kind;
  switch (status) {
    case SlotStatus::Processed: return {K::Processed, {}};
    case SlotStatus::Confirmed: return {K::Confirmed, {}};
    case SlotStatus::Finalized: return {K::Rooted, {}};
    case SlotStatus::FirstShredReceived: return {K::FirstShredReceived, {}};
    case SlotStatus::LastShredReceived: return {K::Completed, {}};
    case SlotStatus::Dead: return {K::Dead, "replayed dead slot"};
  }
  return {K::Processed, {}};
}

TransactionMeta channel_meta(const geyser::TransactionStatusMeta& m) {
  TransactionMeta meta;
  if (!m.status) meta.error = m.status.error();
  meta.fee = m.fee;
  meta.inner_instructions = m.inner_instructions;
  meta.return_data = m.return_data;
  meta.compute_units_consumed = m.compute_units_consumed;
  return meta;
}

// Reverse of channel_meta, except that absent compute units become 0 and would be published as 0
// afterwards.
geyser::TransactionStatusMeta node_meta(const TransactionMeta& m) {
  geyser::TransactionStatusMeta meta;
  if (m.error) meta.status = std::unexpected(*m.error);
  meta.fee = m.fee;
  meta.inner_instructions = m.inner_instructions;
  meta.return_data = m.return_data;
  meta.compute_units_consumed = m.compute_units_consumed.value_or(0);
  return meta;
}

// Splits the flat signature list: batch signers first, then the inner signers of each step in step
// order. With 2 batch signers and steps of 1 and 2 inner signers, the batch takes signatures 0 and
// 1, step 0 takes 2, and step 1 takes 3 and 4. Returns nothing when the list is too short for
// that.
std::optional<Message> published_transaction(const NodeTransaction& t) {
  const auto& all = t.transaction.signatures;
  Transaction tx;
  tx.slot_identifier = t.slot;
  if (const auto* batched = t.transaction.message.batched()) {
    const std::size_t signers = batched->batch_signer_indexes.size();
    if (all.size() < signers) return std::nullopt;
    // Steps are paired with their metas up to the shorter of the two lists; what lies beyond gets
    // no entry in the message.
    const std::size_t pairs = std::min(batched->steps.size(), t.step_metas.size());
    std::vector<BatchedStepMeta> steps;
    std::size_t offset = signers;
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::size_t count = batched->steps[i].inner_signer_indexes.size();
      // offset never exceeds the list size, thanks to the check above and this one, so the
      // subtraction cannot wrap.
      if (all.size() - offset < count) return std::nullopt;
      BatchedStepMeta step;
      step.signatures.assign(all.begin() + static_cast<std::ptrdiff_t>(offset),
                             all.begin() + static_cast<std::ptrdiff_t>(offset + count));
      step.meta = channel_meta(t.step_metas[i]);
      steps.push_back(std::move(step));
      offset += count;
    }
    tx.signatures.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(signers));
    tx.batched_steps_meta = std::move(steps);
  } else {
    tx.signatures = all;
  }
  tx.message = t.transaction.message;
  tx.is_vote = t.is_vote;
  tx.transaction_meta = channel_meta(t.status_meta);
  tx.index = t.index;
  // Set from the branch taken above: a batched message has the optional filled even when it holds
  // no steps.
  tx.is_batched_transaction = tx.batched_steps_meta.has_value();
  return Message{std::move(tx)};
}

// Rebuilds the flat signature list that published_transaction splits. The counts are checked
// against the message because the split relies on them alone: one signature too many or too few
// would shift those of the following steps.
std::expected<NodeEvent, std::string> node_transaction(const Transaction& tx) {
  if (!tx.message) return std::unexpected(std::string("a transaction without its message cannot be replayed"));
  NodeTransaction t;
  t.slot = tx.slot_identifier;
  t.is_vote = tx.is_vote;
  t.index = static_cast<std::size_t>(tx.index);
  t.transaction.message = *tx.message;
  t.transaction.signatures = tx.signatures;
  t.status_meta = node_meta(tx.transaction_meta);
  if (const auto* batched = tx.message->batched()) {
    if (!tx.batched_steps_meta)
      return std::unexpected(std::string("a batched transaction needs batched_steps_meta"));
    if (tx.signatures.size() != batched->batch_signer_indexes.size())
      return std::unexpected(fmt::format("a batched transaction with {} batch signers carries {} signatures",
                                         batched->batch_signer_indexes.size(), tx.signatures.size()));
    const auto& steps = *tx.batched_steps_meta;
    // Fewer metas than steps are accepted. More are refused, since the loop below uses the same
    // index for the message's steps and would run past their end.
    if (steps.size() > batched->steps.size())
      return std::unexpected(
          fmt::format("{} step metas for a message of {} steps", steps.size(), batched->steps.size()));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::size_t signers = batched->steps[i].inner_signer_indexes.size();
      if (steps[i].signatures.size() != signers)
        return std::unexpected(fmt::format("batched_steps_meta[{}] carries {} signatures for {} inner signers", i,
                                           steps[i].signatures.size(), signers));
      // Appended in step order behind the batch signatures copied above, which is the layout
      // published_transaction expects.
      t.transaction.signatures.insert(t.transaction.signatures.end(), steps[i].signatures.begin(),
                                      steps[i].signatures.end());
      t.step_metas.push_back(node_meta(steps[i].meta));
    }
  } else if (tx.batched_steps_meta) {
    return std::unexpected(std::string("a legacy transaction carries no batched_steps_meta"));
  }
  if (tx.is_batched_transaction != tx.message->is_batched())
    return std::unexpected(std::string("is_batched_transaction does not match the message"));
  return t;
}

}  // namespace

// The key spans point into this object, so it must outlive the returned info and stay unchanged
// while that is in use.
geyser::ReplicaAccountInfoV3 NodeAccountUpdate::info() const {
  geyser::ReplicaAccountInfoV3 i;
  i.pubkey = std::span<const uint8_t>(pubkey.bytes);
  i.lamports = lamports;
  i.owner = std::span<const uint8_t>(owner.bytes);
  i.executable = executable;
  i.rent_epoch = rent_epoch;
  i.data = data;
  i.write_version = write_version;
  return i;
}

geyser::ReplicaTransactionInfoV3 NodeTransaction::info() const {
  geyser::ReplicaTransactionInfoV3 i;
  // A transaction without signatures gives a null pointer, as front() on an empty vector is
  // undefined.
  i.signature = transaction.signatures.empty() ? nullptr : &transaction.signatures.front();
  i.is_vote = is_vote;
  // The info holds the addresses of this object's members, so moving or destroying the
  // NodeTransaction leaves them dangling.
  i.transaction = &transaction;
  i.transaction_status_meta = &status_meta;
  i.index = index;
  i.batch_step_metas = step_metas;
  return i;
}

geyser::ReplicaBlockInfoV4 NodeBlock::info() const {
  geyser::ReplicaBlockInfoV4 i;
  i.parent_slot = parent_slot;
  i.parent_blockhash = parent_blockhash;
  i.slot = slot;
  i.blockhash = blockhash;
  i.block_time = block_time;
  i.block_height = block_height;
  i.executed_transaction_count = executed_transaction_count;
  i.entry_count = entry_count;
  return i;
}

std::string_view kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Account: return "account";
    case EventKind::Slot: return "slot";
    case EventKind::BlockMeta: return "block_meta";
    case EventKind::Transaction: return "transaction";
  }
  return "?";
}

// Each branch keeps its info in a local variable because the plugin receives its address. That
// address is valid during the call only, so a plugin has to copy what it wants to keep.
geyser::Result deliver(geyser::GeyserPlugin& plugin, const NodeEvent& event) {
  return std::visit(
      Overloaded{
          [&](const NodeAccountUpdate& a) {
            auto info = a.info();
            return plugin.update_account({geyser::ReplicaAccountInfoVersions::Version::V0_0_3, &info}, a.slot,
                                         a.is_startup);
          },
          [&](const NodeSlotUpdate& s) { return plugin.update_slot_status(s.slot, s.parent, s.status); },
          [&](const NodeTransaction& t) {
            auto info = t.info();
            return plugin.notify_transaction({geyser::ReplicaTransactionInfoVersions::Version::V0_0_3, &info},
                                             t.slot);
          },
          [&](const NodeBlock& b) {
            auto info = b.info();
            return plugin.notify_block_metadata({geyser::ReplicaBlockInfoVersions::Version::V0_0_4, &info});
          },
      },
      event);
}

std::optional<Message> published_message(const NodeEvent& event) {
  // std::visit needs the same return type from each alternative, hence the return types spelled
  // out on the lambdas that return a bare Message or nullopt.
  return std::visit(
      Overloaded{
          [](const NodeAccountUpdate& a) -> std::optional<Message> {
            AccountData d;
            d.pubkey = a.pubkey;
            d.account = {a.lamports, a.data, a.owner, a.executable, a.rent_epoch};
            d.write_version = a.write_version;
            d.slot = a.slot;
            return Message{std::move(d)};
          },
          [](const NodeSlotUpdate& s) -> std::optional<Message> {
            auto status = zov_geyser_plugin::map_slot_status(s.status);
            // A status without a published counterpart yields no message, which EventDump::write
            // takes as nothing to write.
            if (!status) return std::nullopt;
            return Message{SlotMeta{s.slot, s.parent.value_or(0), *status}};
          },
          [](const NodeTransaction& t) { return published_transaction(t); },
          [](const NodeBlock& b) -> std::optional<Message> {
            BlockMeta m;
            m.parent_slot = b.parent_slot;
            m.slot = b.slot;
            m.parent_blockhash = b.parent_blockhash;
            m.blockhash = b.blockhash;
            m.block_height = b.block_height;
            m.executed_transaction_count = b.executed_transaction_count;
            m.entries_count = b.entry_count;
            // An absent time is published as 0. A negative one wraps to a large unsigned number,
            // and the cast in node_event_from_message restores it.
            m.block_time = b.block_time ? static_cast<uint64_t>(*b.block_time) : 0;
            return Message{std::move(m)};
          },
      },
      event);
}

std::expected<NodeEvent, std::string> node_event_from_message(const Message& message) {
  if (const auto* a = message.account()) {
    // Messages do not carry is_startup, so a replayed account keeps the default of the struct.
    NodeAccountUpdate u;
    u.pubkey = a->pubkey;
    u.owner = a->account.owner;
    u.lamports = a->account.lamports;
    u.executable = a->account.executable;
    u.rent_epoch = a->account.rent_epoch;
    u.data = a->account.data;
    u.write_version = a->write_version;
    u.slot = a->slot;
    return u;
  }
  if (const auto* s = message.slot()) {
    // A parent of 0 is what the plugin publishes for an absent one; both read back as 0.
    return NodeSlotUpdate{s->slot, s->parent, node_status(s->slot_status)};
  }
  if (const auto* b = message.block_meta()) {
    NodeBlock n;
    n.parent_slot = b->parent_slot;
    n.parent_blockhash = b->parent_blockhash;
    n.slot = b->slot;
    n.blockhash = b->blockhash;
    // 0 is read as no block time, so a real time of 0 comes back as absent.
    if (b->block_time != 0) n.block_time = static_cast<int64_t>(b->block_time);
    n.block_height = b->block_height;
    n.executed_transaction_count = b->executed_transaction_count;
    n.entry_count = b->entries_count;
    return n;
  }
  // Reached when the message is none of the three kinds above, and the pointer is used without a
  // check. A new message kind needs its own branch before this line.
  return node_transaction(*message.transaction());
}

}  // namespace zov::tools
