/*
 * Builds the server's QUIC configuration from a keypair, the transport parameters and an optional
 * list of subscriber keys. The certificate is assembled from two constant DER pieces with the
 * public key between them, then goes with the PKCS#8 private key into the TLS options, where the
 * list decides which client policy applies. Transport settings are joined on only once the TLS
 * context exists, so a TLS failure returns its message and no configuration.
 */
#include "server/configure_server.hpp"

#include <array>
#include <cstring>

#include "server/subscriber_allow_list.hpp"

namespace zov_geyser_server {
namespace {

// Everything before the public key (offsets 0 to 99).
constexpr std::array<uint8_t, 100> kCertificateHead = {
    0x30, 0x81, 0xF6,                                            // Certificate, 246 bytes
    0x30, 0x81, 0xA9,                                            // TBSCertificate, 169 bytes
    0xA0, 0x03, 0x02, 0x01, 0x02,                                // version v3
    0x02, 0x08, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // serialNumber
    0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70,                    // signature: Ed25519
    0x30, 0x16, 0x31, 0x14, 0x30, 0x12, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x0B,  // issuer CN, UTF8String
    'Q',  'u',  'e',  'l',  'o',  'r',  ' ',  'n',  'o',  'd',  'e',
    0x30, 0x20,                                                                     // validity
    0x17, 0x0D, '7',  '0',  '0',  '1',  '0',  '1',  '0',  '0',  '0',  '0',  '0',  '0',  'Z',
    0x18, 0x0F, '4',  '0',  '9',  '6',  '0',  '1',  '0',  '1',  '0',  '0',  '0',  '0',  '0',  '0',  'Z',
    0x30, 0x00,                                                  // subject: empty
    0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00,  // SubjectPublicKeyInfo
};

// Everything after the public key (offsets 132 to 184); then 64 bytes 0xFF.
constexpr std::array<uint8_t, 53> kCertificateTail = {
    0xA3, 0x29, 0x30, 0x27,                                                          // extensions
    0x30, 0x17, 0x06, 0x03, 0x55, 0x1D, 0x11, 0x01, 0x01, 0xFF, 0x04, 0x0D, 0x30, 0x0B, 0x82, 0x09,  // SAN
    'l',  'o',  'c',  'a',  'l',  'h',  'o',  's',  't',
    0x30, 0x0C, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x04, 0x02, 0x30, 0x00,  // basicConstraints
    0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70,                                        // signatureAlgorithm
    0x03, 0x41, 0x00,                                                                // signatureValue
};

// The BIT STRING header that ends the tail declares 0x41 = 65 bytes: one for the unused-bit count,
// then these 64.
constexpr size_t kSignatureSize = 64;
// 100 + 32 + 53 + 64 = 249, which is the 3-byte outer header plus the 246 bytes it declares. The
// DER lengths are constants, so a change to any piece's size must be carried into them by hand.
static_assert(kCertificateHead.size() + 32 + kCertificateTail.size() + kSignatureSize == 249);

}  // namespace

// Returns the certificate first and the private key second, both DER. Only the public key varies
// between certificates, so a given keypair yields the same certificate at each start.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> new_dummy_x509_certificate(const zov::quic::Keypair& keypair) {
  std::vector<uint8_t> certificate;
  certificate.reserve(249);
  certificate.insert(certificate.end(), kCertificateHead.begin(), kCertificateHead.end());
  // Fills offsets 100 to 131; the head's last bytes announce exactly 32 key bytes, so a key of
  // another length would break the encoding.
  certificate.insert(certificate.end(), keypair.public_key.begin(), keypair.public_key.end());
  certificate.insert(certificate.end(), kCertificateTail.begin(), kCertificateTail.end());
  // Filler, not a signature made with the key: what ties the server to its public key is the TLS
  // 1.3 handshake signature.
  certificate.insert(certificate.end(), kSignatureSize, 0xFF);
  return {std::move(certificate), zov::quic::ed25519_pkcs8_der(keypair)};
}

zov::quic::TransportConfig transport_config(const zov_geyser_common::QuicParameters& quic_parameters) {
  zov::quic::TransportConfig t;
  // Seconds to milliseconds: a timeout of 30 gives 30000 here and a keep-alive every 10000, so
  // several fit into one idle period.
  t.max_idle_timeout_ms = static_cast<uint32_t>(quic_parameters.connection_timeout) * uint32_t{1000};
  // A subscriber whose filters seldom match stays connected.
  t.keep_alive_ms = t.max_idle_timeout_ms / 3;
  // The peer's one stream is the filter stream that handle_connection accepts; dictionary and data
  // streams are opened by the server and do not count against this limit.
  t.max_concurrent_uni_streams = 1;
  t.max_concurrent_bidi_streams = 0;
  t.stream_receive_window = static_cast<uint32_t>(quic_parameters.recieve_window_size);
  // With a single incoming stream, the connection-wide window needs to be no larger than the
  // stream's.
  t.receive_window = static_cast<uint32_t>(quic_parameters.recieve_window_size);
  t.send_window = kSendWindow;
  t.crypto_buffer_size = kCryptoBufferSize;
  t.enable_gso = quic_parameters.enable_gso;
  t.initial_mtu = kInitialMtu;
  t.max_datagram_frame_size = 0;
  return t;
}

std::expected<zov::quic::ServerConfig, std::string> configure_server(
    zov_geyser_common::QuicParameters quic_parameters, const zov::quic::Keypair& keypair,
    std::vector<std::array<uint8_t, 32>> allowed_subscribers, zov::metrics::Metrics metrics) {
  auto [certificate, private_key] = new_dummy_x509_certificate(keypair);
  zov::quic::ServerTlsOptions tls;
  tls.certificate_der = std::move(certificate);
  tls.private_key_der = std::move(private_key);
  tls.priority = zov::quic::kTls13OnlyPriority;
  tls.alpn = {kAlpnProtocol};
  tls.alpn_mandatory = true;
  // An empty list means any subscriber may connect, so removing the last key opens the server
  // instead of shutting everyone out.
  if (allowed_subscribers.empty())
    tls.client_policy = SkipClientVerification::make();
  else
    tls.client_policy = std::make_shared<SubscriberAllowList>(std::move(allowed_subscribers), std::move(metrics));
  auto context = zov::quic::ServerTlsContext::create(std::move(tls));
  if (!context) return std::unexpected(context.error().message());
  return zov::quic::ServerConfig(std::move(*context), transport_config(quic_parameters));
}

}  // namespace zov_geyser_server
