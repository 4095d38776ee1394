#pragma once
// A subscriber of the streaming server.
//
// `connect` opens a QUIC connection (ALPN "zov_geyser_plugin", a self-signed
// client certificate for `identity` or for a fresh key) and the filter stream,
// on which it sends a
// `Ping` so the server takes the subscription at once; `send_filters` sends
// one `Filters` message on it (filters accumulate on the server). Every stream
// the server opens is read concurrently; each frame is decoded into an `Event`
// in the order of its stream, off the connection's strand, so that the
// streams decode on all of the `worker_threads` at once and the connection
// keeps reading and acknowledging meanwhile. Dictionary sets are kept by id;
// a payload that names a set not received yet is held (per stream, bounded
// by `dictionary_wait`) until that set arrives, and reported undecodable
// only then. A frame that cannot be decoded, or whose header announces more
// than `kMaxPayloadSize` bytes, loses its stream: it is reported
// `Undecodable` and the other streams go on.
//
// `next` hands out events and faults in arrival order, from any one thread at a
// time; the end of the connection comes after every event that arrived before
// it. Events wait in a queue of at most `queue_limit`, the frames being
// decoded counted in; when it is full (or a stream has 4 MiB of frames not
// decoded yet) the stream readers stop reading, so the server's flow control
// holds it back.
// The subscription lasts until `close`, the server closing the connection or
// the destructor; the filter stream stays open until then, since finishing it
// ends the subscription on the server.
//
// With `server_key`, a server whose certificate holds another key fails the
// handshake, and the error says so. Errors of `connect` name the address and
// what went wrong: no answer in time, the server refusing this client's key,
// a pinned key that does not match, the server's close reason.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "client/decoder.hpp"
#include "common/channel_message.hpp"
#include "common/types.hpp"
#include "quic/client_config.hpp"
#include "quic/keypair.hpp"

namespace zov::client {

struct SubscriberOptions {
  asio::ip::udp::endpoint server;
  zov::quic::ClientConfig quic;
  // This subscriber's Ed25519 identity (see quic/key_file.hpp); empty: a fresh
  // key for every connection.
  std::optional<zov::quic::Keypair> identity;
  // The server's Ed25519 public key; empty: any server key is accepted.
  std::optional<std::array<uint8_t, 32>> server_key;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds dictionary_wait{5000};
  std::size_t queue_limit = 1 << 16;
  // Threads of the connection and of the decoding.
  std::size_t worker_threads = 2;
};

struct Event {
  enum class Kind : uint8_t {
    Message,           // `message` with its `payloads`
    DictionaryUpdate,  // a new set `dictionary_set_id` was received
  };
  Kind kind = Kind::Message;
  zov_geyser_common::Message message;
  std::vector<PayloadInfo> payloads;
  std::size_t stream_index = 0;  // server streams numbered from 0 in the order they were accepted
  std::size_t frame_size = 0;    // bytes on the wire, header included
  uint64_t dictionary_set_id = 0;
};

struct SubscriberError {
  enum class Kind : uint8_t {
    Timeout,      // nothing arrived in time
    Closed,       // the connection ended; `message` says why, `peer_reason` is the server's own phrase
    Undecodable,  // a frame on `stream_index` could not be decoded; the subscription goes on
  };
  Kind kind;
  std::string message;
  std::size_t stream_index = 0;
  std::string peer_reason{};  // Closed by the server: the reason phrase it sent, if any
  uint64_t code = 0;          // Closed by the server: its application error code
};

class Subscriber {
 public:
  static std::expected<std::unique_ptr<Subscriber>, std::string> connect(SubscriberOptions options);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  std::expected<void, std::string> send_filters(std::vector<zov_geyser_common::Filter> filters);
  // Sends raw bytes on the filter stream (for tests of the server's reader).
  std::expected<void, std::string> send_raw(std::vector<uint8_t> bytes);
  // Finishes the filter stream: the server ends the subscription.
  void finish_filters();

  std::expected<Event, SubscriberError> next(std::chrono::milliseconds timeout);

  // Server streams accepted so far.
  std::size_t stream_count() const;
  // Events decoded and not yet taken by `next`.
  std::size_t queued() const;
  void close();

  struct Impl;

 private:
  explicit Subscriber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zov::client
