#pragma once
// Internal: the ngtcp2 callback table shared by all connections of a role.

#include <ngtcp2/ngtcp2.h>

namespace zov::quic::detail {

const ngtcp2_callbacks& server_callbacks();
const ngtcp2_callbacks& client_callbacks();
// Random bytes from the TLS library's generator.
void random_bytes(uint8_t* dest, size_t len);

}  // namespace zov::quic::detail
