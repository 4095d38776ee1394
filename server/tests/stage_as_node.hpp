#pragma once
// Hands events to an encoder as the node's threads do: as the staged record
// of the value (common/staged_event.hpp) for its kind.

#include <span>

#include "common/channel_message.hpp"
#include "sdk/codec.hpp"
#include "server/event_encoder.hpp"

namespace zov_geyser_server::testing {

template <class T>
EventEncoder::Staged stage_value(EventEncoder& encoder, zov_geyser_common::StagedKind kind, const T& value) {
  const std::size_t size = kelnor::codec::encoded_size(value).value();
  return encoder.stage(kind, size, [&](std::span<uint8_t> out) {
    kelnor::codec::SpanSink sink(out);
    kelnor::codec::encode_value(sink, value);
  });
}

// Stages `message` as the record of the value it holds.
inline EventEncoder::Staged stage_message(EventEncoder& encoder, const zov_geyser_common::Message& message) {
  using zov_geyser_common::StagedKind;
  if (const auto* a = message.account()) return stage_value(encoder, StagedKind::Account, *a);
  if (const auto* s = message.slot()) return stage_value(encoder, StagedKind::Slot, *s);
  if (const auto* b = message.block_meta()) return stage_value(encoder, StagedKind::BlockMeta, *b);
  return stage_value(encoder, StagedKind::Transaction, *message.transaction());
}

}  // namespace zov_geyser_server::testing
