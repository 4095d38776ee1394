/*
 * Dispatches on the form of a message: key lookup by the alternative held, decoding by the first
 * byte, which is looked at before anything is consumed.
 */
#include "sdk/message.hpp"

#include <fmt/format.h>

namespace kelnor {

std::span<const Pubkey> VersionedMessage::static_account_keys() const {
  if (auto* b = batched()) return b->account_keys;
  return legacy()->account_keys;
}

}  // namespace kelnor

namespace kelnor::codec {
bool Codec<VersionedMessage>::decode(Reader& r, VersionedMessage& out) {
  if (r.remaining() == 0) return r.fail_end();
  auto prefix = MessagePrefix::classify(*r.position());
  // Decoded in place: what `out` holds already keeps its heap.
  if (prefix.kind == MessagePrefix::Kind::Legacy) {
    if (!out.legacy()) out.value.emplace<legacy::Message>();
    return decode_value(r, *std::get_if<legacy::Message>(&out.value));
  }
  if (prefix.byte != kBatchedMessagePrefix)
    return r.fail(fmt::format("invalid value: message prefix {:#04x}, expected a legacy message or 0x81", prefix.byte));
  // Only the batched form has a separate prefix byte to skip; the first byte of a legacy message
  // belongs to the message itself.
  r.borrow(1);
  if (!out.batched()) out.value.emplace<BatchedTransactionMessages>();
  return decode_value(r, *std::get_if<BatchedTransactionMessages>(&out.value));
}
}  // namespace kelnor::codec
