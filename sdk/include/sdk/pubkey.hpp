#pragma once
// 32-byte account and program addresses, and 32-byte hashes, of the Kelnor chain.
// Both encode as their 32 bytes; their text form is base58.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kelnor {

template <class Tag>
struct Bytes32 {
  std::array<uint8_t, 32> bytes{};

  // Word compares, inlined: addresses are compared for every message a
  // subscriber's filters look at.
  constexpr bool operator==(const Bytes32& other) const {
    if consteval {
      return bytes == other.bytes;
    } else {
      uint64_t a[4], b[4];
      std::memcpy(a, bytes.data(), sizeof a);
      std::memcpy(b, other.bytes.data(), sizeof b);
      return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
    }
  }
  auto operator<=>(const Bytes32&) const = default;

  const uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return 32; }
  std::string to_base58() const;
  // nullopt unless `text` is base58 for exactly 32 bytes.
  static std::optional<Bytes32> from_base58(std::string_view text);
};

struct PubkeyTag {};
struct HashTag {};
using Pubkey = Bytes32<PubkeyTag>;
using Hash = Bytes32<HashTag>;

template <class Tag>
constexpr auto codec_fields(const Bytes32<Tag>*) {
  return std::tuple{&Bytes32<Tag>::bytes};
}

std::string base58_encode(const uint8_t* data, std::size_t n);
std::optional<std::string> base58_decode(std::string_view text);

template <class Tag>
std::string Bytes32<Tag>::to_base58() const {
  return base58_encode(bytes.data(), bytes.size());
}

template <class Tag>
std::optional<Bytes32<Tag>> Bytes32<Tag>::from_base58(std::string_view text) {
  // 32 bytes are at most 44 digits; decoding takes time quadratic in the length,
  // so a longer text is refused before it is decoded.
  if (text.size() > 44) return std::nullopt;
  auto raw = base58_decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  Bytes32 out;
  std::memcpy(out.bytes.data(), raw->data(), 32);
  return out;
}

}  // namespace kelnor

namespace kelnor::detail {

// Four random words, drawn once per process, that key the hash of addresses.
std::array<uint64_t, 4> draw_address_hash_key() noexcept;

inline const std::array<uint64_t, 4>& address_hash_key() noexcept {
  static const std::array<uint64_t, 4> key = draw_address_hash_key();
  return key;
}

// The 128-bit product of `a` and `b`, its halves folded together.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace kelnor::detail

// Every byte counts, under a key of the process: subscribers choose the
// addresses their filters list, so a hash they can predict (a few bytes of the
// address, say) would let them put all of them into one bucket.
template <class Tag>
struct std::hash<kelnor::Bytes32<Tag>> {
  std::size_t operator()(const kelnor::Bytes32<Tag>& k) const noexcept {
    const std::array<uint64_t, 4>& key = kelnor::detail::address_hash_key();
    uint64_t w[4];
    std::memcpy(w, k.bytes.data(), sizeof w);
    const uint64_t a = kelnor::detail::fold_multiply(w[0] ^ key[0], w[1] ^ key[1]);
    const uint64_t b = kelnor::detail::fold_multiply(w[2] ^ key[2], w[3] ^ key[3]);
    return kelnor::detail::fold_multiply(a ^ key[1], b ^ 0x9e3779b97f4a7c15ull);
  }
};
