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
  if (prefix.kind == MessagePrefix::Kind::Legacy) {
    legacy::Message m;
    if (!decode_value(r, m)) return false;
    out.value = std::move(m);
    return true;
  }
  if (prefix.byte != kBatchedMessagePrefix)
    return r.fail(fmt::format("invalid value: message prefix {:#04x}, expected a legacy message or 0x81", prefix.byte));
  r.borrow(1);
  BatchedTransactionMessages m;
  if (!decode_value(r, m)) return false;
  out.value = std::move(m);
  return true;
}
}  // namespace kelnor::codec
