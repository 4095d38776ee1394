/*
 * Keeps an Ed25519 key pair in a PEM file and loads it back, creating the file on first use.
 * Loading checks the open file, reads its text and takes it through PEM and then PKCS#8 decoding;
 * creating runs the same encodings the other way. The load-or-create path tries to read, writes a
 * fresh key if nothing is there, and then reads again, so that processes racing on one path end up
 * with the same key. A separate helper takes the raw Ed25519 key out of a DER certificate.
 */
#include "quic/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

namespace zov::quic {
namespace {

constexpr const char* kPemLabel = "PRIVATE KEY";
constexpr std::size_t kMaxKeyFileSize = 4096;

Error key_file_error(const std::string& path, std::string_view what) {
  return Error(Error::Kind::Setup, fmt::format("key file {}: {}", path, what));
}

Error os_error(const std::string& path, std::string_view doing, int error) {
  return key_file_error(path, fmt::format("{}: {}", doing, std::strerror(error)));
}

// Closes its descriptor at the end of the scope, on early returns too. Do not copy one: both
// copies would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<Keypair, Error> parse_key_text(const std::string& path, std::string_view text) {
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                     static_cast<unsigned>(text.size())};
  gnutls_datum_t der{};
  if (gnutls_pem_base64_decode2(kPemLabel, &pem, &der) < 0)
    return std::unexpected(key_file_error(path, "not a PEM \"PRIVATE KEY\" (PKCS#8) file"));
  // The secret is copied out of GnuTLS's buffer here, which is why the buffer can be wiped and
  // freed before the result is looked at.
  auto keypair = keypair_from_pkcs8_der(std::span<const uint8_t>(der.data, der.size));
  gnutls_memset(der.data, 0, der.size);
  gnutls_free(der.data);
  if (!keypair) return std::unexpected(key_file_error(path, "the private key is not an Ed25519 key"));
  return *keypair;
}

// Opens `path` for reading; ENOENT is returned as nullopt. Opened without
// blocking, so that a FIFO in its place is refused instead of waiting for a
// writer (a regular file reads the same either way).
std::expected<std::optional<Keypair>, Error> read_if_present(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) {
    // A missing parent directory gives ENOENT as well; creation then fails at its own open and
    // reports that.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error(path, "cannot open", errno));
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks below hold for the very file that
  // is read.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(os_error(path, "cannot stat", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(key_file_error(path, "not a regular file"));
  // 0640 & 077 is 040 and is refused; 0600 and 0400 give 0 and pass.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(key_file_error(
        path, fmt::format("mode {:04o} lets the group or others at the key; make it 0600 (chmod 600 {})",
                          st.st_mode & 07777, path)));
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize))
    return std::unexpected(key_file_error(path, fmt::format("larger than {} bytes", kMaxKeyFileSize)));
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  // read may return fewer bytes than asked for. End of file before the expected size means the
  // file shrank after fstat, and the text is then cut to what arrived.
  while (filled < text.size()) {
    ssize_t n = ::read(file.fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(path, "cannot read", errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  auto keypair = parse_key_text(path, text);
  std::fill(text.begin(), text.end(), '\0');
  if (!keypair) return std::unexpected(keypair.error());
  return *keypair;
}

// Writes a fresh key to a temporary file beside `path` and links it into
// place, so that no reader ever sees a partial file.
std::expected<void, Error> create_key_file(const std::string& path, const Keypair& keypair) {
  // Must lie in the same directory as `path`: a hard link cannot cross file systems.
  const std::string temporary = fmt::format("{}.{}.tmp", path, ::getpid());
  Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return std::unexpected(os_error(path, "cannot create", errno));
  std::string text = key_file_text(keypair);
  std::size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  std::fill(text.begin(), text.end(), '\0');
  // The data is flushed before the name appears. Failures since the open are only recorded in
  // `error`, so that the unlink below still runs.
  if (error == 0 && ::fsync(file.fd) != 0) error = errno;
  // link fails with EEXIST where rename would replace the other creator's key.
  if (error == 0 && ::link(temporary.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(temporary.c_str());
  if (error == EEXIST) return {};  // another creator was first; its key is read back
  if (error != 0) return std::unexpected(os_error(path, "cannot write", error));
  return {};
}

}  // namespace

std::string key_file_text(const Keypair& keypair) {
  auto der = ed25519_pkcs8_der(keypair);
  gnutls_datum_t in{der.data(), static_cast<unsigned>(der.size())};
  gnutls_datum_t out{};
  std::string text;
  if (gnutls_pem_base64_encode2(kPemLabel, &in, &out) >= 0) {
    text.assign(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_memset(out.data, 0, out.size);
    gnutls_free(out.data);
  }
  std::fill(der.begin(), der.end(), 0);
  return text;
}

std::expected<Keypair, Error> read_key_file(const std::string& path) {
  auto keypair = read_if_present(path);
  if (!keypair) return std::unexpected(keypair.error());
  if (!*keypair) return std::unexpected(os_error(path, "cannot open", ENOENT));
  return **keypair;
}

std::expected<KeyFileIdentity, Error> load_or_create_key_file(const std::string& path) {
  auto existing = read_if_present(path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return KeyFileIdentity{**existing, false};
  const Keypair fresh = Keypair::generate();
  if (auto created = create_key_file(path, fresh); !created) return std::unexpected(created.error());
  auto stored = read_key_file(path);
  if (!stored) return std::unexpected(stored.error());
  // The flag is true only if the fresh key is the one in the file. Of two processes starting
  // together, the one whose link fails reads the other's key and returns false.
  return KeyFileIdentity{*stored, *stored == fresh};
}

std::optional<std::array<uint8_t, 32>> ed25519_key_of_certificate(std::span<const uint8_t> certificate_der) {
  gnutls_datum_t der{const_cast<unsigned char*>(certificate_der.data()), static_cast<unsigned>(certificate_der.size())};
  gnutls_pcert_st pcert{};
  if (gnutls_pcert_import_x509_raw(&pcert, &der, GNUTLS_X509_FMT_DER, 0) < 0) return std::nullopt;
  std::optional<std::array<uint8_t, 32>> key;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  // An Ed25519 key has a single coordinate, so y is not asked for. GnuTLS allocates x, which is
  // freed whatever the curve.
  if (gnutls_pubkey_export_ecc_raw2(pcert.pubkey, &curve, &x, nullptr, 0) >= 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
      key.emplace();
      std::copy_n(x.data, 32, key->begin());
    }
    gnutls_free(x.data);
  }
  gnutls_pcert_deinit(&pcert);
  return key;
}

}  // namespace zov::quic
