#pragma once
// Internal: a set-up error from a failed GnuTLS call.

#include <string>
#include <string_view>

#include <gnutls/gnutls.h>

#include "quic/error.hpp"

namespace zov::quic::detail {

// "what: <GnuTLS's text for rv>"
inline Error tls_error(std::string_view what, int rv) {
  return Error(Error::Kind::Setup, std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace zov::quic::detail
