#pragma once
// Ed25519 identities kept in files, and the key inside a certificate.
//
// A key file holds the 32-byte secret key as PKCS#8 (RFC 8410) in PEM, the
// form `openssl genpkey -algorithm ed25519` writes:
//
//   -----BEGIN PRIVATE KEY-----
//   MC4CAQAwBQYDK2VwBCIEI...
//   -----END PRIVATE KEY-----
//
// Files are created with mode 0600 and refused when the group or others may
// read or write them. Error texts name the file and the fault, never the key.
// Functions only; nothing here keeps state. Thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quic/error.hpp"
#include "quic/keypair.hpp"

namespace zov::quic {

// Reads the key file at `path`.
std::expected<Keypair, Error> read_key_file(const std::string& path);

struct KeyFileIdentity {
  Keypair keypair;
  bool created = false;  // the file did not exist and was written now
};

// Reads the key file at `path`, or creates it with a fresh key when there is
// no file (atomically: a concurrent creator's key wins and is read back).
std::expected<KeyFileIdentity, Error> load_or_create_key_file(const std::string& path);

// The PEM text of `keypair`'s secret key, as written to key files.
std::string key_file_text(const Keypair& keypair);

// The Ed25519 public key of an X.509 certificate (DER), or nullopt when it is
// not a certificate or its key is not Ed25519. The signature is not checked.
std::optional<std::array<uint8_t, 32>> ed25519_key_of_certificate(std::span<const uint8_t> certificate_der);

}  // namespace zov::quic
