#pragma once
// A QUIC endpoint on loopback that speaks the subscriber's ALPN, with a fresh
// self-signed certificate: the server side of the client's tests.
#include <gtest/gtest.h>

#include <memory>

#include "quic/endpoint.hpp"
#include "quic/keypair.hpp"
#include "quic/server_config.hpp"

namespace zov::client::test_data {

inline std::shared_ptr<zov::quic::Endpoint> bind_test_server(asio::any_io_executor executor,
                                                             zov::quic::TransportConfig transport = {}) {
  auto certificate = zov::quic::make_self_signed_certificate(zov::quic::Keypair::generate(), "test server");
  EXPECT_TRUE(certificate);
  zov::quic::ServerTlsOptions tls;
  tls.certificate_der = certificate->certificate_der;
  tls.private_key_der = certificate->private_key_der;
  tls.alpn = zov::quic::default_client_alpn();
  auto endpoint = zov::quic::Endpoint::bind(std::move(executor), {asio::ip::address_v4::loopback(), 0},
                                            zov::quic::ServerConfig(*zov::quic::ServerTlsContext::create(std::move(tls)),
                                                                    transport));
  EXPECT_TRUE(endpoint);
  return *endpoint;
}

}  // namespace zov::client::test_data
