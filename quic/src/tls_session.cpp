#include "tls_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "tls_error.hpp"

namespace zov::quic::detail {
namespace {

// Refuses a ClientHello that selected none of our protocols, including one
// that offered no ALPN at all (which the library would let through).
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

std::vector<std::span<const uint8_t>> peer_chain(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<std::span<const uint8_t>> chain;
  chain.reserve(count);
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  return chain;
}

// "ip:port" of the connection's peer, from ngtcp2's current path.
std::string peer_address(SessionLink& link) {
  ngtcp2_conn* conn = link.conn_ref.get_conn ? link.conn_ref.get_conn(&link.conn_ref) : nullptr;
  if (conn == nullptr) return "unknown address";
  const ngtcp2_path* path = ngtcp2_conn_get_path(conn);
  char host[INET6_ADDRSTRLEN] = {};
  const sockaddr* addr = path->remote.addr;
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
  }
  return "unknown address";
}

int verify_client_chain(gnutls_session_t session) {
  auto* link = static_cast<SessionLink*>(gnutls_session_get_ptr(session));
  if (link == nullptr || link->client_policy == nullptr) return 0;
  if (link->client_policy->verify_client_chain(peer_chain(session), peer_address(*link))) return 0;
  link->refused_by_client_policy = true;
  return GNUTLS_E_CERTIFICATE_ERROR;
}

int verify_server_chain(gnutls_session_t session) {
  auto* link = static_cast<SessionLink*>(gnutls_session_get_ptr(session));
  if (link == nullptr || !link->verify_server_chain) return 0;
  return link->verify_server_chain(peer_chain(session)) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

std::vector<gnutls_datum_t> alpn_list(const std::vector<std::string>& protocols) {
  std::vector<gnutls_datum_t> list;
  for (const auto& p : protocols) {
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  return list;
}

}  // namespace

TlsSession::~TlsSession() { reset(); }

void TlsSession::reset() {
  if (session_) gnutls_deinit(session_);
  session_ = nullptr;
  if (client_credentials_) gnutls_certificate_free_credentials(client_credentials_);
  client_credentials_ = nullptr;
  server_context_.reset();
}

std::expected<void, Error> TlsSession::init_server(std::shared_ptr<const ServerTlsContext> context,
                                                   SessionLink* link) {
  server_context_ = std::move(context);
  const auto& options = server_context_->options();
  const auto* policy = options.client_policy.get();
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  if (policy && policy->raw_public_keys()) flags |= GNUTLS_ENABLE_RAWPK;
  if (int rv = gnutls_init(&session_, flags); rv != 0) return std::unexpected(tls_error("gnutls_init", rv));
  if (int rv = gnutls_priority_set(session_, server_context_->priority()); rv != 0)
    return std::unexpected(tls_error("gnutls_priority_set", rv));
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server_context_->credentials()); rv != 0)
    return std::unexpected(tls_error("gnutls_credentials_set", rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0)
    return std::unexpected(Error(Error::Kind::Setup, "could not prepare the TLS session for QUIC"));
  link->client_policy = policy;
  gnutls_session_set_ptr(session_, link);
  if (!options.alpn.empty()) {
    auto list = alpn_list(options.alpn);
    unsigned alpn_flags = GNUTLS_ALPN_SERVER_PRECEDENCE;
    if (options.alpn_mandatory) alpn_flags |= GNUTLS_ALPN_MANDATORY;
    if (int rv = gnutls_alpn_set_protocols(session_, list.data(), static_cast<unsigned>(list.size()), alpn_flags);
        rv != 0)
      return std::unexpected(tls_error("gnutls_alpn_set_protocols", rv));
    if (options.alpn_mandatory)
      gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  }
  if (policy && policy->offer_client_auth()) {
    gnutls_certificate_server_set_request(session_,
                                          policy->client_auth_mandatory() ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
    gnutls_certificate_send_x509_rdn_sequence(session_, policy->send_issuer_hints() ? 0 : 1);
    gnutls_session_set_verify_function(session_, verify_client_chain);
  } else {
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  }
  return {};
}

std::expected<void, Error> TlsSession::init_client(const ClientConfig& config, SessionLink* link) {
  if (int rv = gnutls_certificate_allocate_credentials(&client_credentials_); rv != 0)
    return std::unexpected(tls_error("gnutls_certificate_allocate_credentials", rv));
  if (config.certificate_mode == ClientConfig::Certificate::Given) {
    if (config.allow_mismatched_key)
      gnutls_certificate_set_flags(client_credentials_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    const auto& c = config.certificate;
    gnutls_datum_t cert{const_cast<unsigned char*>(c.certificate_der.data()),
                        static_cast<unsigned>(c.certificate_der.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(c.private_key_der.data()),
                       static_cast<unsigned>(c.private_key_der.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem2(client_credentials_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                      0);
        rv < 0)
      return std::unexpected(tls_error("the client certificate or key was refused", rv));
  }
  if (int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0)
    return std::unexpected(tls_error("gnutls_init", rv));
  const char* error_at = nullptr;
  if (int rv = gnutls_priority_set_direct(session_, config.priority.c_str(), &error_at); rv != 0)
    return std::unexpected(tls_error("the TLS priority string was refused", rv));
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, client_credentials_); rv != 0)
    return std::unexpected(tls_error("gnutls_credentials_set", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0)
    return std::unexpected(Error(Error::Kind::Setup, "could not prepare the TLS session for QUIC"));
  link->verify_server_chain = config.verify_server_chain;
  gnutls_session_set_ptr(session_, link);
  if (config.verify_server_chain) gnutls_session_set_verify_function(session_, verify_server_chain);
  if (!config.alpn.empty()) {
    auto list = alpn_list(config.alpn);
    if (int rv = gnutls_alpn_set_protocols(session_, list.data(), static_cast<unsigned>(list.size()), 0); rv != 0)
      return std::unexpected(tls_error("gnutls_alpn_set_protocols", rv));
  }
  return {};
}

}  // namespace zov::quic::detail
