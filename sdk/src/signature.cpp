/*
 * Stores signature bytes inline or on the heap by length, and size_ alone tells readers which of
 * the two holds them.
 */
#include "sdk/signature.hpp"

#include <algorithm>
#include <cstring>

namespace kelnor {

void TypedSignature::assign(std::span<const uint8_t> bytes) {
  size_ = static_cast<uint32_t>(bytes.size());
  if (bytes.size() <= kInlineCapacity) {
    std::copy(bytes.begin(), bytes.end(), inline_.begin());
    heap_.clear();
    heap_.shrink_to_fit();
  } else {
    heap_.assign(bytes.begin(), bytes.end());
  }
}

// Compares only the bytes in use, as inline_ may still hold the tail of an earlier, longer
// signature.
bool TypedSignature::operator==(const TypedSignature& o) const {
  auto a = typed_signature();
  auto b = o.typed_signature();
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace kelnor

namespace kelnor::codec {
bool Codec<TypedSignature>::decode(Reader& r, TypedSignature& out) {
  uint16_t n = 0;
  if (!decode_short_u16(r, n)) return false;
  const uint8_t* p = r.borrow(n);
  if (!p) return false;
  out.assign({p, n});
  return true;
}
}  // namespace kelnor::codec
