#pragma once
// Internal: one QUIC connection (either role) driven over ngtcp2 and GnuTLS.
//
// Every ngtcp2 and GnuTLS call of a connection runs on its strand; so does all
// of its state. Public methods may be called from any thread: they post to the
// strand, or suspend the caller until the strand completes them.
//
// Lifetime: the host (endpoint or client socket) keeps the core alive while it
// routes packets to it; the core keeps its host alive until it has finished.
// `finish()` breaks that link. Handles (ConnectionRef) keep the core readable
// after it finished.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "cid_steering.hpp"
#include "connection_host.hpp"
#include "quic/client_config.hpp"
#include "quic/connection.hpp"
#include "quic/error.hpp"
#include "quic/server_tls.hpp"
#include "quic/stream.hpp"
#include "quic/transport_config.hpp"
#include "runtime/shutdown_registry.hpp"
#include "strand.hpp"
#include "stream_state.hpp"
#include "runtime/waiter.hpp"
#include "tls_session.hpp"

namespace zov::quic::detail {

using zov::runtime::Abandonable;
using zov::runtime::register_for_shutdown;
using zov::runtime::suspend;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore>, public Abandonable {
 public:
  enum class Role { Server, Client };
  using Strand = detail::Strand;
  using StreamResult = std::expected<std::shared_ptr<StreamState>, Error>;
  using VoidResult = std::expected<void, Error>;

  // Length of the connection IDs we issue; the endpoint routes by it.
  static constexpr size_t kCidLength = 18;

  // `steering` marks every connection ID the core issues (see cid_steering.hpp).
  ConnectionCore(asio::any_io_executor io, std::shared_ptr<ConnectionHost> host, Role role,
                 TransportConfig transport, asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote,
                 CidSteering steering = {});
  ~ConnectionCore() override;
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  const Strand& strand() const { return strand_; }
  const asio::any_io_executor& io_executor() const { return io_; }
  const asio::ip::udp::endpoint& remote_address() const { return remote_; }
  // A server connection: its client-certificate policy refused the peer. On the strand.
  bool refused_by_client_policy() const { return link_.refused_by_client_policy; }
  const CidSteering& steering() const { return steering_; }

  // ---- set-up ----
  // Server, on the strand: a connection for the Initial `packet` from `from`,
  // answering with connection ID `scid`. `cids` are the IDs the endpoint
  // already routes to this core. `original_dcid`, when the Initial carried a
  // valid Retry token: the ID of the Initial that Retry answered. Ends the
  // core if refused.
  void start_server(std::span<const uint8_t> packet, const sockaddr* from, socklen_t from_len,
                    std::span<const uint8_t> scid, const ngtcp2_cid* original_dcid,
                    std::shared_ptr<const ServerTlsContext> tls, std::vector<std::string> cids);
  // Client, any thread: starts the handshake and completes once it is
  // confirmed or has failed.
  asio::awaitable<VoidResult> start_client(ClientConfig config);

  // ---- I/O from the host, on the strand ----
  void on_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t from_len);
  void after_datagrams();
  void on_writable();

  // ---- control, any thread ----
  void close(uint64_t app_error_code, std::string reason);
  // The endpoint is going away: send CONNECTION_CLOSE and end at once.
  void close_for_endpoint(uint64_t app_error_code = 0, std::string reason = {},
                          std::function<void()> sent = nullptr);

  // ---- operations of the handles, any thread ----
  asio::awaitable<StreamResult> open_uni();
  asio::awaitable<StreamResult> accept_uni();
  asio::awaitable<Error> wait_closed();
  // The writer's fast path, without a hop to the strand: while the stream and
  // the connection take writes, the bytes are queued for the strand at once
  // (on the strand itself, on the stream directly) and the caller learns whether the send window is now exceeded (then it
  // waits with wait_window). Refused leaves `bytes` untouched: the caller
  // takes the slow path (write), which reports the precise error.
  enum class Submit { Queued, QueuedOverWindow, Refused };
  Submit try_submit(const std::shared_ptr<StreamState>& stream, SharedBytes& bytes);
  asio::awaitable<VoidResult> wait_window(std::shared_ptr<StreamState> stream);
  asio::awaitable<VoidResult> write(std::shared_ptr<StreamState> stream, SharedBytes bytes);
  void set_urgent(std::shared_ptr<StreamState> stream);
  asio::awaitable<VoidResult> finish(std::shared_ptr<StreamState> stream);
  asio::awaitable<ReadResult> read(std::shared_ptr<StreamState> stream, size_t max_bytes);
  void reset_stream(std::shared_ptr<StreamState> stream, uint64_t code);
  void stop_stream(std::shared_ptr<StreamState> stream, uint64_t code);
  void release_send_handle(std::shared_ptr<StreamState> stream);
  void release_recv_handle(std::shared_ptr<StreamState> stream);
  asio::awaitable<PeerTransportParameters> peer_transport_parameters();
  asio::awaitable<ConnectionStats> stats();

  void abandon() noexcept override;

  // ---- called by the ngtcp2 callbacks, inside ngtcp2 calls on the strand ----
  ngtcp2_conn* native() const { return conn_; }
  int cb_recv_stream_data(uint32_t flags, int64_t stream_id, const uint8_t* data, size_t len);
  int cb_acked_stream_data(int64_t stream_id, uint64_t offset, uint64_t len);
  int cb_stream_open(int64_t stream_id);
  int cb_stream_close(uint32_t flags, int64_t stream_id, uint64_t app_error_code);
  int cb_stream_reset(int64_t stream_id, uint64_t app_error_code);
  int cb_stream_stop_sending(int64_t stream_id, uint64_t app_error_code);
  int cb_extend_max_stream_data(int64_t stream_id);
  int cb_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int cb_remove_connection_id(const ngtcp2_cid* cid);
  void cb_handshake_completed() { handshake_completed_event_ = true; }
  void cb_handshake_confirmed() { handshake_confirmed_event_ = true; }
  void cb_stream_credit() { stream_credit_event_ = true; }

 private:
  enum class State { Starting, Handshaking, Established, Closing, Draining, Finished };
  struct PendingSend {
    std::vector<uint8_t> bytes;
    size_t segment;
    sockaddr_storage to;
    socklen_t to_len;
  };

  bool init_client(const ClientConfig& config);
  void set_keep_alive();
  void handle_events();
  void schedule_flush();
  void flush();
  bool send_packets(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t segment);
  bool resend_blocked();
  void request_writable();
  void arm_timer();
  void arm_timer_at(ngtcp2_tstamp when);
  void on_timer();
  void expire(ngtcp2_tstamp now);

  void handle_liberr(int rv);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, Error error, bool linger);
  void enter_draining(Error error);
  void end_operations(const Error& error);
  void finish_with(Error error);
  void finish();
  Error failure_error(Error::Kind kind, std::string text) const;

  std::shared_ptr<StreamState> find_stream(int64_t id) const;
  void drain_submissions();
  void queue_on_stream(const std::shared_ptr<StreamState>& stream, SharedBytes bytes);
  void release_unacked(uint64_t bytes);
  bool within_window(uint64_t unacked) const;
  uint64_t window_resume_level() const;
  void wait_for_window(Waiter<VoidResult> waiter, std::shared_ptr<StreamState> stream);
  void cancel_window_wait(const Waiter<VoidResult>& token);
  void stop_writes(StreamState& stream);
  void deliver_received();
  void return_stream_credit(StreamState& stream);
  void mark_ready(const std::shared_ptr<StreamState>& stream);
  void abandon_send_side(StreamState& stream, Error error);
  void wake_window_waiters();
  void try_open_streams();
  bool try_deliver(StreamState& stream);
  void discard_received(StreamState& stream);
  void consumed(StreamState& stream, size_t bytes);

  const asio::any_io_executor io_;
  const Strand strand_;
  std::shared_ptr<ConnectionHost> host_;
  const Role role_;
  const TransportConfig transport_;
  const asio::ip::udp::endpoint local_;
  const asio::ip::udp::endpoint remote_;
  const CidSteering steering_;

  ngtcp2_conn* conn_ = nullptr;
  SessionLink link_{};
  TlsSession tls_;
  State state_ = State::Starting;
  std::optional<Error> error_;

  asio::steady_timer timer_;
  bool timer_armed_ = false;
  ngtcp2_tstamp timer_expiry_ = 0;
  uint64_t timer_generation_ = 0;
  bool expiring_now_ = false;  // arm_timer is handling a near expiry itself
  ngtcp2_tstamp close_deadline_ = 0;
  std::vector<uint8_t> close_packet_;
  sockaddr_storage close_to_{};
  socklen_t close_to_len_ = 0;
  unsigned close_resends_ = 0;

  std::vector<uint8_t> tx_;
  std::deque<PendingSend> blocked_;
  bool writable_requested_ = false;
  bool flush_posted_ = false;
  uint64_t packets_sent_ = 0;
  uint64_t datagrams_sent_ = 0;

  std::vector<std::string> cids_;

  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> ready_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  // Streams that received data during the current batch of datagrams; their
  // readers are served once per batch, not once per packet.
  std::vector<std::shared_ptr<StreamState>> received_in_batch_;
  uint64_t buffered_ = 0;

  // Written by any thread (try_submit), drained on the strand.
  struct Submission {
    std::shared_ptr<StreamState> stream;
    SharedBytes bytes;
  };
  std::mutex submissions_mu_;
  std::vector<Submission> submissions_;
  std::vector<Submission> draining_;  // on the strand
  std::atomic<bool> drain_posted_{false};
  std::atomic<bool> writes_open_{true};
  // Queued (submitted or on a stream) and not yet acknowledged.
  std::atomic<uint64_t> unacked_{0};

  Waiter<VoidResult> handshake_waiter_;
  std::deque<Waiter<StreamResult>> accept_waiters_;
  std::deque<Waiter<StreamResult>> open_waiters_;
  struct WindowWaiter {
    Waiter<VoidResult> waiter;
    std::shared_ptr<StreamState> stream;
  };
  std::deque<WindowWaiter> window_waiters_;
  std::vector<Waiter<Error>> closed_waiters_;

  bool handshake_completed_event_ = false;
  bool handshake_confirmed_event_ = false;
  bool stream_credit_event_ = false;
};

// The handle the application holds; its end closes the connection.
struct ConnectionRef {
  explicit ConnectionRef(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  ~ConnectionRef() { core->close(0, {}); }
  ConnectionRef(const ConnectionRef&) = delete;
  ConnectionRef& operator=(const ConnectionRef&) = delete;
  std::shared_ptr<ConnectionCore> core;
};

}  // namespace zov::quic::detail
