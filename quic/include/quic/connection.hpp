#pragma once
// An established QUIC connection (either role).
//
// `Connection` is a cheap shared handle: copies refer to the same connection.
// When the last copy and every stream handle of the connection are gone, the
// connection is closed with application error 0 and an empty reason.
//
// Each connection runs all its protocol work on its own strand; the methods
// here may be called from any thread and the awaitables resume on the awaiting
// coroutine's executor. Waiting operations support per-operation cancellation
// and then complete with Error::Kind::Cancelled.
//
// One connection, one strand: run every coroutine that uses a connection and
// its streams on `strand()`. Asio's cancellation slots are not thread-safe, so
// a race of waits (the awaitable `||`, a parallel group, a timeout) is sound
// only when all its operations complete on one strand; operations started
// from the strand also reach the protocol without a thread hop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "quic/error.hpp"
#include "quic/stream.hpp"

namespace zov::quic {

// "127.0.0.1:10800", "[::1]:10800".
std::string to_string(const asio::ip::udp::endpoint& endpoint);

// Transport parameters the peer announced.
struct PeerTransportParameters {
  uint64_t max_idle_timeout_ms = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_data = 0;
  uint64_t max_datagram_frame_size = 0;
};

struct ConnectionStats {
  uint64_t unacked_send_bytes = 0;      // queued on our streams and not yet acknowledged
  uint64_t send_window = 0;
  uint64_t buffered_receive_bytes = 0;  // received and not yet read by the application
  uint64_t bytes_in_flight = 0;
  uint64_t congestion_window = 0;
  std::chrono::nanoseconds smoothed_rtt{0};
  uint64_t packets_sent = 0;
  uint64_t datagrams_sent = 0;  // sendmsg calls; fewer than packets with segmentation offload
};

class Connection {
 public:
  // Opens a unidirectional stream, waiting for stream credit from the peer.
  asio::awaitable<std::expected<SendStream, Error>> open_uni();
  // The next unidirectional stream the peer opened.
  asio::awaitable<std::expected<RecvStream, Error>> accept_uni();
  // Completes when the connection has closed or failed, with the reason.
  asio::awaitable<Error> closed();
  // Closes the connection now (CONNECTION_CLOSE with an application error).
  void close(uint64_t app_error_code, std::string_view reason);

  // The peer's address when the connection was made. A peer whose address
  // changes (a NAT rebinding) keeps its connection, and this its first address.
  asio::ip::udp::endpoint remote_address() const;
  asio::awaitable<PeerTransportParameters> peer_transport_parameters();
  asio::awaitable<ConnectionStats> stats();
  // The executor the connection was made with (not its strand).
  asio::any_io_executor executor() const;
  // The connection's strand, on which the protocol runs; see above.
  asio::any_io_executor strand() const;

  // Internal: made by the endpoint and by connect().
  explicit Connection(std::shared_ptr<detail::ConnectionRef> ref) : ref_(std::move(ref)) {}

 private:
  std::shared_ptr<detail::ConnectionRef> ref_;
};

}  // namespace zov::quic
