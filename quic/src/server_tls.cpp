/*
 * Builds the GnuTLS credentials and priority settings of a QUIC server once and hands them out as
 * a shared, read-only context. Creation loads the certificate and key, parses the priority string,
 * and then checks that the result can serve QUIC at all, so a bad configuration fails here and not
 * in a handshake. On an early return the half-built context is destroyed, and its destructor frees
 * what had been allocated.
 */
#include "quic/server_tls.hpp"

#include <algorithm>

#include <gnutls/gnutls.h>

#include "tls_error.hpp"

namespace zov::quic {

using detail::tls_error;

std::expected<std::shared_ptr<const ServerTlsContext>, Error> ServerTlsContext::create(ServerTlsOptions options) {
  std::shared_ptr<ServerTlsContext> context(new ServerTlsContext(std::move(options)));
  // `options` has been moved from, so the rest reads the context's own copy.
  const auto& o = context->options_;

  if (int rv = gnutls_certificate_allocate_credentials(&context->credentials_); rv < 0)
    return std::unexpected(tls_error("gnutls_certificate_allocate_credentials", rv));
  gnutls_datum_t cert{const_cast<unsigned char*>(o.certificate_der.data()),
                      static_cast<unsigned>(o.certificate_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(o.private_key_der.data()),
                     static_cast<unsigned>(o.private_key_der.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(context->credentials_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                    0);
      rv < 0)
    return std::unexpected(tls_error("the certificate or private key was refused", rv));

  const char* error_at = nullptr;
  if (int rv = gnutls_priority_init(&context->priority_, o.priority.c_str(), &error_at); rv < 0) {
    std::string text = "the TLS priority string was refused";
    // GnuTLS reports the position as a pointer into the priority string, so the message quotes the
    // rest of the string from there.
    if (error_at) text += " at \"" + std::string(error_at) + "\"";
    return std::unexpected(tls_error(text, rv));
  }
  const unsigned* list = nullptr;
  int n = gnutls_priority_protocol_list(context->priority_, &list);
  // `list` points to `n` entries owned by the priority object, so it is not freed here. A priority
  // string that allows only TLS 1.2 ends up in this branch.
  if (n <= 0 || std::find(list, list + n, GNUTLS_TLS1_3) == list + n)
    return std::unexpected(Error(Error::Kind::Setup, "the TLS configuration does not offer TLS 1.3, which QUIC requires"));
  n = gnutls_priority_cipher_list(context->priority_, &list);
  if (n <= 0 || std::find(list, list + n, GNUTLS_CIPHER_AES_128_GCM) == list + n)
    return std::unexpected(Error(Error::Kind::Setup,
                                 "the TLS configuration lacks TLS_AES_128_GCM_SHA256, which QUIC requires for Initial "
                                 "packets"));
  return std::shared_ptr<const ServerTlsContext>(std::move(context));
}

ServerTlsContext::~ServerTlsContext() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

}  // namespace zov::quic
