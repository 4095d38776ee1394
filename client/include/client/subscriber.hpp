#pragma once
// A subscriber of the streaming server.
//
// `connect` opens a QUIC connection (ALPN "zov_geyser_plugin", a fresh
// self-signed client certificate) and the filter stream, on which it sends a
// `Ping` so the server takes the subscription at once; `send_filters` sends
// one `Filters` message on it (filters accumulate on the server). Every stream
// the server opens is read concurrently; each frame is decoded into an `Event`
// in the order of its stream. Dictionary sets are kept by id; a payload that
// names a set not received yet is held (per stream, bounded by
// `dictionary_wait`) until that set arrives, and reported undecodable only then.
//
// `next` hands out events and faults in arrival order, from any one thread at a
// time. Events wait in a queue of at most `queue_limit`; when it is full the
// stream readers stop reading, so the server's flow control holds it back.
// The subscription lasts until `close`, the server closing the connection or
// the destructor; the filter stream stays open until then, since finishing it
// ends the subscription on the server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "client/decoder.hpp"
#include "common/channel_message.hpp"
#include "common/types.hpp"
#include "quic/client_config.hpp"

namespace zov::client {

struct SubscriberOptions {
  asio::ip::udp::endpoint server;
  zov::quic::ClientConfig quic;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds dictionary_wait{5000};
  std::size_t queue_limit = 1 << 16;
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
    Closed,       // the connection ended; `message` says why
    Undecodable,  // a frame on `stream_index` could not be decoded; the subscription goes on
  };
  Kind kind;
  std::string message;
  std::size_t stream_index = 0;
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
  void close();

  struct Impl;

 private:
  explicit Subscriber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zov::client
