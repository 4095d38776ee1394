/*
 * Makes Ed25519 key pairs, converts them to and from PKCS#8 DER, and wraps one in a self-signed
 * X.509 certificate. Generated and decoded keys both pass through from_secret, which computes the
 * public half, so the two halves match. The encoder and decoder share one fixed prefix and so
 * accept exactly what the other produces. The certificate comes back together with the DER of the
 * key that signed it.
 */
#include "quic/keypair.hpp"

#include <algorithm>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nettle/eddsa.h>

#include "tls_error.hpp"

namespace zov::quic {
namespace {

using detail::tls_error;

// RFC 8410 PKCS#8 prefix: version 0, algorithm Ed25519, privateKey OCTET STRING
// wrapping the 32-byte OCTET STRING of the secret key.
constexpr uint8_t kPkcs8Prefix[] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                    0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

}  // namespace

Keypair Keypair::generate() {
  std::array<uint8_t, 32> secret;
  size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so it is repeated until all
  // 32 are filled. Other errors abort, as no key can be made without randomness.
  while (filled < secret.size()) {
    ssize_t n = getrandom(secret.data() + filled, secret.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
  return from_secret(secret);
}

Keypair Keypair::from_secret(const std::array<uint8_t, 32>& secret_key) {
  Keypair k;
  k.secret_key = secret_key;
  ed25519_sha512_public_key(k.public_key.data(), k.secret_key.data());
  return k;
}

std::vector<uint8_t> ed25519_pkcs8_der(const Keypair& keypair) {
  // 16 prefix bytes and 32 secret bytes make 48; the public key is not stored.
  std::vector<uint8_t> der(sizeof kPkcs8Prefix + keypair.secret_key.size());
  std::copy(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), der.begin());
  std::copy(keypair.secret_key.begin(), keypair.secret_key.end(), der.begin() + sizeof kPkcs8Prefix);
  return der;
}

std::optional<Keypair> keypair_from_pkcs8_der(std::span<const uint8_t> der) {
  // The size is tested first, so the comparison cannot run past the end of a short input. No ASN.1
  // is parsed: a PKCS#8 file with extra fields is refused even if its key is Ed25519.
  if (der.size() != sizeof kPkcs8Prefix + 32 || !std::equal(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), der.begin()))
    return std::nullopt;
  std::array<uint8_t, 32> secret{};
  std::copy_n(der.begin() + sizeof kPkcs8Prefix, secret.size(), secret.begin());
  return Keypair::from_secret(secret);
}

std::expected<CertificateAndKey, Error> make_self_signed_certificate(const Keypair& keypair,
                                                                     std::string_view common_name) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references, so it sees handles that are set after it is built; those still null are
  // skipped on an early return.
  struct Cleanup {
    gnutls_x509_privkey_t& key;
    gnutls_x509_crt_t& crt;
    ~Cleanup() {
      if (crt) gnutls_x509_crt_deinit(crt);
      if (key) gnutls_x509_privkey_deinit(key);
    }
  } cleanup{key, crt};

  if (int rv = gnutls_x509_privkey_init(&key); rv < 0) return std::unexpected(tls_error("gnutls_x509_privkey_init", rv));
  gnutls_datum_t x{const_cast<unsigned char*>(keypair.public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(keypair.secret_key.data()), 32};
  if (int rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv < 0)
    return std::unexpected(tls_error("the Ed25519 key was refused", rv));

  if (int rv = gnutls_x509_crt_init(&crt); rv < 0) return std::unexpected(tls_error("gnutls_x509_crt_init", rv));
  uint8_t serial[8];
  if (int rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rv < 0)
    return std::unexpected(tls_error("gnutls_rnd", rv));
  serial[0] &= 0x7f;  // a positive INTEGER
  // With the top bit cleared and the lowest set, the first byte lies between 0x01 and 0x7f: 0x80
  // becomes 0x01 and 0xff becomes 0x7f. It is never zero, so the DER form needs no change of
  // length.
  serial[0] |= 0x01;
  const std::string cn(common_name);
  const time_t now = std::time(nullptr);
  // The first failure stays in `rv` and skips the steps after it, so one test at the end is
  // enough. Signing must come last, because the signature covers the fields set before it.
  int rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // Starts a day in the past, so that a peer whose clock runs somewhat behind does not find the
  // certificate not yet valid.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(-1));  // no well-defined end
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt, key);
  // Not a CA, and no path length limit (-1).
  if (rv >= 0) rv = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0);
  if (rv < 0) return std::unexpected(tls_error("could not make the certificate", rv));

  gnutls_datum_t out{};
  if (rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out); rv < 0)
    return std::unexpected(tls_error("could not encode the certificate", rv));
  CertificateAndKey result;
  result.certificate_der.assign(out.data, out.data + out.size);
  gnutls_free(out.data);
  result.private_key_der = ed25519_pkcs8_der(keypair);
  return result;
}

}  // namespace zov::quic
