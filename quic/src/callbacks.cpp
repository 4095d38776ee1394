/*
 * Connects ngtcp2's C callbacks to a connection's ConnectionCore. ngtcp2 hands back the user_data
 * pointer it was given, the event adapters cast it to the core and forward the event, while packet
 * protection and TLS data go straight to ngtcp2's own crypto helpers. The server and client tables
 * start from one common table and differ only in the handshake callbacks particular to each role.
 */
#include "callbacks.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "connection_core.hpp"

namespace zov::quic::detail {
namespace {

// The cast is unchecked: user_data must point to the ConnectionCore itself, which has to outlive
// every ngtcp2 call that can reach a callback.
ConnectionCore& core_of(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

int handshake_completed(ngtcp2_conn*, void* user_data) {
  core_of(user_data).cb_handshake_completed();
  return 0;
}

int handshake_confirmed(ngtcp2_conn*, void* user_data) {
  core_of(user_data).cb_handshake_confirmed();
  return 0;
}

// The unnamed integer is the stream offset, which can be ignored because ngtcp2 delivers a
// stream's data in order and without gaps. A nonzero result from the core makes the ngtcp2 call in
// progress fail.
int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data, size_t len,
                     void* user_data, void*) {
  return core_of(user_data).cb_recv_stream_data(flags, stream_id, data, len);
}

// ngtcp2 reports these ranges in increasing order and without overlap, so offset 1000 with len 500
// means that everything below 1500 is acknowledged.
int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len, void* user_data,
                             void*) {
  return core_of(user_data).cb_acked_stream_data(stream_id, offset, len);
}

int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  return core_of(user_data).cb_stream_open(stream_id);
}

// The error code means something only if flags has NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET, so
// the core needs both.
int stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code, void* user_data, void*) {
  return core_of(user_data).cb_stream_close(flags, stream_id, app_error_code);
}

int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data, void*) {
  return core_of(user_data).cb_stream_reset(stream_id, app_error_code);
}

int stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t app_error_code, void* user_data, void*) {
  return core_of(user_data).cb_stream_stop_sending(stream_id, app_error_code);
}

// Drops the new limit: the core learns only that credit was added. It is registered for
// unidirectional streams alone.
int extend_max_local_streams(ngtcp2_conn*, uint64_t, void* user_data) {
  core_of(user_data).cb_stream_credit();
  return 0;
}

int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  return core_of(user_data).cb_extend_max_stream_data(stream_id);
}

void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  return core_of(user_data).cb_new_connection_id(cid, token, cidlen);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return core_of(user_data).cb_remove_connection_id(cid);
}

ngtcp2_callbacks common_callbacks() {
  // Value-initialised, so that a callback not assigned below is null, which ngtcp2 reads as not
  // provided.
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.extend_max_local_streams_uni = extend_max_local_streams;
  cb.rand = rand;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.handshake_confirmed = handshake_confirmed;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = stream_stop_sending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

}  // namespace

// Aborts if the generator fails: neither this function nor ngtcp2's rand callback can report an
// error, and carrying on would use unfilled bytes as random ones.
void random_bytes(uint8_t* dest, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::abort();
}

const ngtcp2_callbacks& server_callbacks() {
  // Built on the first call, once even if several threads arrive together, and only read
  // afterwards.
  static const ngtcp2_callbacks cb = [] {
    auto c = common_callbacks();
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return c;
  }();
  return cb;
}

const ngtcp2_callbacks& client_callbacks() {
  static const ngtcp2_callbacks cb = [] {
    auto c = common_callbacks();
    c.client_initial = ngtcp2_crypto_client_initial_cb;
    // Only a client receives a Retry, so the server table has no counterpart.
    c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    return c;
  }();
  return cb;
}

}  // namespace zov::quic::detail
