#pragma once
// Staging of the node's event records: each `write_*` writes, straight from
// the node's record, the staged form of the message that the builder of the
// same name in event_intake.hpp would build (common/staged_event.hpp), without
// building it: no allocation, only the bytes. Write once into a
// `kelnor::codec::SizeSink` for the size, then into a `SpanSink` of that size.
//
// The records must have passed the builders' checks (`check_account`,
// `check_transaction`), which fail with the builders' own errors.
//
// Threading: pure functions.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "common/channel_message.hpp"
#include "common/staged_event.hpp"
#include "geyser_plugin_interface.hpp"
#include "plugin/event_intake.hpp"
#include "sdk/codec.hpp"

namespace zov_geyser_plugin {

namespace staging_detail {

using kelnor::codec::encode_value;

template <class Sink>
void write_bytes(Sink& s, std::span<const uint8_t> bytes) {
  encode_value(s, static_cast<uint64_t>(bytes.size()));
  s.put(bytes.data(), bytes.size());
}

template <class Sink>
void write_signatures(Sink& s, std::span<const kelnor::TypedSignature> signatures) {
  encode_value(s, static_cast<uint64_t>(signatures.size()));
  for (const auto& sig : signatures) encode_value(s, sig);
}

// A `TransactionMeta` as `meta_from` builds it.
template <class Sink>
void write_meta(Sink& s, const geyser::TransactionStatusMeta& m) {
  s.put_byte(m.status ? 0 : 1);
  if (!m.status) encode_value(s, m.status.error());
  encode_value(s, m.fee);
  encode_value(s, m.inner_instructions);
  encode_value(s, m.return_data);
  encode_value(s, std::optional<uint64_t>(m.compute_units_consumed));
}

}  // namespace staging_detail

// An `AccountData`, as `account_message` builds it.
template <class Sink>
void write_account(Sink& s, const geyser::ReplicaAccountInfoV3& a, uint64_t slot) {
  using namespace staging_detail;
  s.put(a.pubkey.data(), 32);
  encode_value(s, a.lamports);
  write_bytes(s, a.data);
  s.put(a.owner.data(), 32);
  encode_value(s, a.executable);
  encode_value(s, a.rent_epoch);
  encode_value(s, a.write_version);
  encode_value(s, slot);
}

// A `SlotMeta`, as `slot_message` builds it.
template <class Sink>
void write_slot(Sink& s, uint64_t slot, std::optional<uint64_t> parent, zov_geyser_common::SlotStatus status) {
  kelnor::codec::encode_value(s, zov_geyser_common::SlotMeta{slot, parent.value_or(0), status});
}

// A `BlockMeta`, as `block_meta_message` builds it.
template <class Sink>
void write_block_meta(Sink& s, const geyser::ReplicaBlockInfoV4& b) {
  using namespace staging_detail;
  encode_value(s, b.parent_slot);
  encode_value(s, b.slot);
  write_bytes(s, std::span(reinterpret_cast<const uint8_t*>(b.parent_blockhash.data()), b.parent_blockhash.size()));
  write_bytes(s, std::span(reinterpret_cast<const uint8_t*>(b.blockhash.data()), b.blockhash.size()));
  encode_value(s, b.block_height);
  encode_value(s, b.executed_transaction_count);
  encode_value(s, b.entry_count);
  encode_value(s, b.block_time ? static_cast<uint64_t>(*b.block_time) : uint64_t{0});
}

// A `Transaction`, as `transaction_message` builds it.
template <class Sink>
void write_transaction(Sink& s, const geyser::ReplicaTransactionInfoV3& info, uint64_t slot) {
  using namespace staging_detail;
  const kelnor::SanitizedTransaction& sanitized = *info.transaction;
  const std::span<const kelnor::TypedSignature> all = sanitized.signatures;
  const auto* batched = sanitized.message.batched();
  encode_value(s, slot);
  write_signatures(s, batched ? all.first(batched->batch_signer_indexes.size()) : all);
  s.put_byte(1);
  encode_value(s, sanitized.message);
  encode_value(s, info.is_vote);
  write_meta(s, *info.transaction_status_meta);
  encode_value(s, static_cast<uint64_t>(info.index));
  encode_value(s, batched != nullptr);
  s.put_byte(batched ? 1 : 0);
  if (!batched) return;
  const std::size_t pairs = std::min(batched->steps.size(), info.batch_step_metas.size());
  encode_value(s, static_cast<uint64_t>(pairs));
  std::size_t offset = batched->batch_signer_indexes.size();
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::size_t count = batched->steps[i].inner_signer_indexes.size();
    write_signatures(s, all.subspan(offset, count));
    write_meta(s, info.batch_step_metas[i]);
    offset += count;
  }
}

}  // namespace zov_geyser_plugin
