#pragma once
// A signature of the chain in its typed form. The bytes are never interpreted:
// they are copied, compared byte for byte and encoded as a short vector of bytes.
// Up to 65 bytes are held inline; longer ones are stored separately.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sdk/codec.hpp"

namespace kelnor {

// The chain's signature kinds (the first byte of a typed signature).
enum class SignatureType : uint8_t {
  Ed25519 = 0,
  Secp256k1 = 1,
  Secp256r1 = 2,
  OpenID = 4,
  Delegation = 6,
  Secp256k1ETH = 16,
  Secp256r1Passkey = 32,
  OpenIDZK = 64,
};

class TypedSignature {
 public:
  static constexpr std::size_t kInlineCapacity = 65;

  TypedSignature() = default;
  explicit TypedSignature(std::span<const uint8_t> bytes) { assign(bytes); }

  void assign(std::span<const uint8_t> bytes);
  std::span<const uint8_t> typed_signature() const {
    return {size_ <= kInlineCapacity ? inline_.data() : heap_.data(), size_};
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  bool operator==(const TypedSignature& o) const;

 private:
  uint32_t size_ = 0;
  std::array<uint8_t, kInlineCapacity> inline_{};
  std::vector<uint8_t> heap_;
};

}  // namespace kelnor

namespace kelnor::codec {
template <>
struct Codec<TypedSignature> {
  template <class S>
  static void encode(S& s, const TypedSignature& v) {
    encode_short_vec(s, v.typed_signature());
  }
  static bool decode(Reader& r, TypedSignature& out);
};
}  // namespace kelnor::codec
