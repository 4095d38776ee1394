#pragma once
// Ed25519 identities and self-signed certificates made from them.
//
// `Keypair::generate` takes 32 bytes from the kernel's secure random source
// (getrandom) as the secret key and derives the public key as Ed25519
// prescribes. Values only; nothing here keeps state.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quic/error.hpp"

namespace zov::quic {

struct Keypair {
  std::array<uint8_t, 32> secret_key{};
  std::array<uint8_t, 32> public_key{};

  // A fresh identity. Aborts the process only if the kernel has no random source.
  static Keypair generate();
  // The identity of a given secret key.
  static Keypair from_secret(const std::array<uint8_t, 32>& secret_key);

  bool operator==(const Keypair&) const = default;
};

// The secret key as a 48-byte PKCS#8 (RFC 8410) DER structure.
std::vector<uint8_t> ed25519_pkcs8_der(const Keypair& keypair);
// The identity of such a structure; nullopt for anything else.
std::optional<Keypair> keypair_from_pkcs8_der(std::span<const uint8_t> der);

struct CertificateAndKey {
  std::vector<uint8_t> certificate_der;  // X.509 v3, DER
  std::vector<uint8_t> private_key_der;  // PKCS#8, DER
};

// A properly self-signed X.509 v3 certificate for `keypair` (used by clients,
// which must present some certificate), with `common_name` as subject and
// issuer. Fails only if the TLS library refuses the key.
std::expected<CertificateAndKey, Error> make_self_signed_certificate(
    const Keypair& keypair, std::string_view common_name = "zov-geyser subscriber");

}  // namespace zov::quic
