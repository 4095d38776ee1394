// The server configuration: the certificate bytes, the transport settings
// drawn from the configuration file, and real handshakes against it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../quic/tests/test_support.hpp"
#include "server/configure_server.hpp"

namespace zov_geyser_server {
namespace {

// g++ 12 inlines the coroutine frames' allocation (Asio's aligned_alloc) and
// their operator delete into these tests, depending on what else the unity
// batch holds, and then takes them for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using zov::quic::ClientConfig;
using zov::quic::Keypair;

// Turns spaced hex pairs into bytes: "30 81" gives 0x30 and 0x81. Spaces may stand only between
// pairs, and a single digit left at the end is dropped.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Copies the characters alone, without a terminating zero, so the length equals that of the text.
std::vector<uint8_t> ascii(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fixed bytes around the public key, written out field by field.
std::vector<uint8_t> expected_certificate(const Keypair& keypair) {
  // The pieces before the key are 11, 10, 7, 24, 34, 2 and 12 bytes long, which puts the key at
  // offset 100. The key's 32 bytes and the 117 after it bring the total to 249. The last 64 bytes
  // are constant, not computed from the keypair.
  return concat({
      from_hex("30 81 F6 30 81 A9 A0 03 02 01 02"),
      from_hex("02 08 01 01 01 01 01 01 01 01"),
      from_hex("30 05 06 03 2B 65 70"),
      from_hex("30 16 31 14 30 12 06 03 55 04 03 0C 0B"), ascii("Quelor node"),
      from_hex("30 20 17 0D"), ascii("700101000000Z"), from_hex("18 0F"), ascii("40960101000000Z"),
      from_hex("30 00"),
      from_hex("30 2A 30 05 06 03 2B 65 70 03 21 00"),
      {keypair.public_key.begin(), keypair.public_key.end()},
      from_hex("A3 29 30 27"),
      from_hex("30 17 06 03 55 1D 11 01 01 FF 04 0D 30 0B 82 09"), ascii("localhost"),
      from_hex("30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00"),
      from_hex("30 05 06 03 2B 65 70"),
      from_hex("03 41 00"),
      std::vector<uint8_t>(64, 0xFF),
  });
}

// Two keypairs are used so that the test can tell fixed bytes from those that follow the key: one
// certificate is compared with the full layout, then the two with each other.
TEST(DummyCertificate, IsTheFixedLayoutAroundThePublicKey) {
  const auto a = Keypair::generate();
  const auto b = Keypair::generate();
  const auto [cert_a, key_a] = new_dummy_x509_certificate(a);
  const auto [cert_b, key_b] = new_dummy_x509_certificate(b);

  // The sizes are asserted first because the loop and the slices below index both certificates up
  // to byte 131 and beyond.
  ASSERT_EQ(cert_a.size(), 249u);
  ASSERT_EQ(cert_b.size(), 249u);
  EXPECT_EQ(cert_a, expected_certificate(a));
  for (size_t i = 0; i < cert_a.size(); ++i) {
    // Bytes 100 to 131 are the 32 of the public key; outside them the two certificates must agree.
    if (i < 100 || i > 131) {
      EXPECT_EQ(cert_a[i], cert_b[i]) << "byte " << i;
    }
  }
  // Without this check, a builder that put the same key into both certificates would pass the
  // comparison between them.
  EXPECT_NE(std::vector<uint8_t>(cert_a.begin() + 100, cert_a.begin() + 132),
            std::vector<uint8_t>(cert_b.begin() + 100, cert_b.begin() + 132));

  // 16 fixed bytes followed by the 32-byte secret key make up the 48 checked below.
  const auto pkcs8_prefix = from_hex("30 2E 02 01 00 30 05 06 03 2B 65 70 04 22 04 20");
  // Both pairs are checked, so a private key that did not follow its own keypair would show up.
  for (const auto& [key, keypair] : {std::pair{key_a, a}, std::pair{key_b, b}}) {
    ASSERT_EQ(key.size(), 48u);
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 16), pkcs8_prefix);
    EXPECT_EQ(std::vector<uint8_t>(key.begin() + 16, key.end()),
              std::vector<uint8_t>(keypair.secret_key.begin(), keypair.secret_key.end()));
  }
}

// Values arrive as 64-bit integers but are cut to 32 bits, and seconds become milliseconds in
// 32-bit arithmetic too, so large settings wrap instead of saturating.
TEST(TransportConfig, FollowsTheConfigurationIn32BitArithmetic) {
  struct Case {
    uint64_t connection_timeout;
    uint64_t recieve_window_size;
    bool enable_gso;
    uint32_t idle_ms;
    uint64_t window;
  };
  // In the third row 2^32 + 5 seconds keeps only the 5, giving 5000 ms, and the window keeps only
  // 100. In the last row 4294968 fits in 32 bits, but times 1000 it is 4294968000, which is 704
  // past 2^32, so the timeout becomes 704 ms.
  const Case cases[] = {
      {10, 25165824, true, 10000, 25165824},                      // the defaults
      {0, 1 << 20, false, 0, 1 << 20},                            // 0: no idle timeout
      {(uint64_t{1} << 32) + 5, (uint64_t{1} << 32) + 100, true, 5000, 100},  // low 32 bits only
      {4294968, 25165824, true, static_cast<uint32_t>(uint64_t{4294968} * 1000), 25165824},  // product wraps
  };
  for (const auto& c : cases) {
    zov_geyser_common::QuicParameters p;
    p.connection_timeout = c.connection_timeout;
    p.recieve_window_size = c.recieve_window_size;
    p.enable_gso = c.enable_gso;
    const auto t = transport_config(p);
    SCOPED_TRACE(c.connection_timeout);
    EXPECT_EQ(t.max_idle_timeout_ms, c.idle_ms);
    // The one configured window sets the limit for a single stream and for the whole connection.
    EXPECT_EQ(t.stream_receive_window, c.window);
    EXPECT_EQ(t.receive_window, c.window);
    EXPECT_EQ(t.enable_gso, c.enable_gso);
    // The send window stays at 24 MiB even in the rows with a receive window of 1 MiB or 100
    // bytes; it and the values below do not depend on the row.
    EXPECT_EQ(t.send_window, 25165824u);
    EXPECT_EQ(t.max_concurrent_uni_streams, 1u);
    EXPECT_EQ(t.max_concurrent_bidi_streams, 0u);
    EXPECT_EQ(t.initial_mtu, 1350u);
    EXPECT_EQ(t.max_datagram_frame_size, 0u);
  }
}

// These keys are accepted in the configuration but have no effect on the transport. Wiring one of
// them up makes this comparison with the default parameters fail, and the key then has to leave
// this list.
TEST(TransportConfig, UnusedKeysChangeNothing) {
  zov_geyser_common::QuicParameters p;
  p.cc_algorithm = "bbr";
  p.enable_pacing = false;
  p.discover_pmtu = false;
  p.max_ack_delay = 1;
  p.ack_exponent = 9;
  p.max_number_of_connections = 1;
  p.incremental_priority = false;
  p.disconnect_laggy_client = false;
  EXPECT_EQ(transport_config(p), transport_config({}));
}

// Sets just the two properties the handshake cases vary; the rest of the client configuration
// keeps its defaults.
ClientConfig client_with(ClientConfig::Certificate mode, std::vector<std::string> alpn) {
  ClientConfig c;
  c.certificate_mode = mode;
  c.alpn = std::move(alpn);
  return c;
}

// A certificate for one key, presented with another key's signature.
ClientConfig client_with_mismatched_key() {
  ClientConfig c;
  auto cert = zov::quic::make_self_signed_certificate(Keypair::generate());
  auto other = zov::quic::make_self_signed_certificate(Keypair::generate());
  EXPECT_TRUE(cert && other);
  c.certificate_mode = ClientConfig::Certificate::Given;
  c.certificate.certificate_der = cert->certificate_der;
  c.certificate.private_key_der = other->private_key_der;
  c.allow_mismatched_key = true;
  return c;
}

TEST(ConfiguredServer, AcceptsOnlyClientsWithACertificateTheyHoldAndTheAlpn) {
  struct Case {
    const char* name;
    ClientConfig client;
    bool connects;
  };
  // The accepted client comes first, so the refusals after it come from a server already shown to
  // complete a handshake. The next three rows each change one thing from it: the certificate or
  // the ALPN list.
  const Case cases[] = {
      {"self-signed certificate", client_with(ClientConfig::Certificate::Generate, {kAlpnProtocol}), true},
      {"no certificate", client_with(ClientConfig::Certificate::None, {kAlpnProtocol}), false},
      {"no ALPN", client_with(ClientConfig::Certificate::Generate, {}), false},
      {"another ALPN", client_with(ClientConfig::Certificate::Generate, {"h3"}), false},
      {"signature by another key", client_with_mismatched_key(), false},
  };
  zov::quic::testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Default parameters are used, so the figures expected below match the first row of the
    // transport table; a changed default has to be updated in both places.
    auto config = configure_server({}, Keypair::generate());
    // The body is a coroutine, where the plain return inside gtest's ASSERT macros does not
    // compile, hence the CO_ variants.
    CO_ASSERT_TRUE(config.has_value());
    auto endpoint = zov::quic::Endpoint::bind(ex, zov::quic::testing::loopback(), std::move(*config));
    CO_ASSERT_TRUE(endpoint.has_value());
    auto server = *endpoint;
    for (const auto& c : cases) {
      auto conn = co_await zov::quic::connect(ex, server->local_endpoint(), c.client);
      // A failed expectation does not end the loop, so the remaining clients are still tried.
      EXPECT_EQ(conn.has_value(), c.connects) << c.name;
      if (conn) {
        // The transport settings as the client sees them.
        auto p = co_await conn->peer_transport_parameters();
        // These are the limits the server announced: the client may open one unidirectional
        // stream, enough for its filters, and no bidirectional one.
        EXPECT_EQ(p.max_idle_timeout_ms, 10000u);
        EXPECT_EQ(p.initial_max_streams_uni, 1u);
        EXPECT_EQ(p.initial_max_streams_bidi, 0u);
        EXPECT_EQ(p.initial_max_stream_data_uni, 25165824u);
        EXPECT_EQ(p.initial_max_data, 25165824u);
        EXPECT_EQ(p.max_datagram_frame_size, 0u);
      } else {
        // The kind is checked as well, so that a connection failing for a reason other than the
        // handshake does not pass as a refusal.
        EXPECT_EQ(conn.error().kind(), zov::quic::Error::Kind::HandshakeFailed) << c.name << static_cast<const char*>(": ") << conn.error().message();
      }
    }
    server->close();
  });
}

#pragma GCC diagnostic pop

}  // namespace
}  // namespace zov_geyser_server
