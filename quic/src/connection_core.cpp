// Connection life cycle: set-up, packet I/O, the write loop, timers, closing.
// Stream operations are in connection_streams.cpp.

#include "connection_core.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "callbacks.hpp"
#include "clock.hpp"

namespace zov::quic::detail {
namespace {

// Packets per sendmsg with segmentation offload (the kernel takes up to 64
// segments and 64 KiB per call).
constexpr size_t kMaxSegments = 40;
// Batches written per flush before yielding the strand to incoming packets.
constexpr int kBatchesPerFlush = 4;
// ngtcp2 sends a paced packet up to this long before its pacing deadline.
constexpr ngtcp2_duration kPacingSlack = NGTCP2_MILLISECONDS;
// Bounds the CONNECTION_CLOSE repeats of one connection, counted in close_resends_; packets that
// arrive after that are dropped unanswered.
constexpr size_t kMaxCloseResends = 32;

// Turns the close record into text by its type and appends the reason if there is one. TLS alerts
// travel as transport errors offset by NGTCP2_CRYPTO_ERROR (0x100), so code 0x128 reads "transport
// error 0x128 (TLS alert 40)".
std::string close_error_text(const ngtcp2_connection_close_error& cc) {
  std::string text;
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      text = fmt::format("application error {:#x}", cc.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      text = "version negotiation failed";
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      text = "idle timeout";
      break;
    default:
      text = fmt::format("transport error {:#x}", cc.error_code);
      if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code < NGTCP2_CRYPTO_ERROR + 0x100)
        text += fmt::format(" (TLS alert {})", cc.error_code - NGTCP2_CRYPTO_ERROR);
      break;
  }
  if (cc.reasonlen > 0)
    text += fmt::format(": {}", std::string_view(reinterpret_cast<const char*>(cc.reason), cc.reasonlen));
  return text;
}

// Copies the address out of storage that belongs to a path, so that it can be used after that path
// is gone. addrlen must not exceed the size of sockaddr_storage.
void copy_address(const ngtcp2_addr& addr, sockaddr_storage& to, socklen_t& to_len) {
  to_len = addr.addrlen;
  std::memcpy(&to, addr.addr, addr.addrlen);
}

// Transport trace on stderr, for debugging only (ZOV_QUIC_DEBUG=1).
void debug_log(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The payload size is held between NGTCP2_MAX_UDP_PAYLOAD_SIZE and 1452, so an initial_mtu of 9000
// becomes 1452. tx_ and close_packet_ are sized with the same 1452; raising the limit here means
// raising it there too.
ngtcp2_settings base_settings(const TransportConfig& t) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  // Every packet uses the configured size from the start.
  s.max_tx_udp_payload_size = std::clamp<size_t>(t.initial_mtu, NGTCP2_MAX_UDP_PAYLOAD_SIZE, 1452);
  s.no_tx_udp_payload_size_shaping = 1;
  if (const char* debug = std::getenv("ZOV_QUIC_DEBUG"); debug && *debug == '1') {
    s.log_printf = debug_log;
  }
  return s;
}

ngtcp2_transport_params base_params(const TransportConfig& t) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  // ngtcp2 counts time in nanoseconds: 30000 ms become 30,000,000,000. The cast comes first so
  // that the product is computed in ngtcp2's 64-bit type.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout_ms) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = t.max_datagram_frame_size;
  p.active_connection_id_limit = 4;
  return p;
}

// Called by the ngtcp2 crypto helpers to find the connection of a TLS session. It reads the
// pointer on each call, so the link can be set in the constructor, before conn_ exists.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->native();
}

}  // namespace

ConnectionCore::ConnectionCore(asio::any_io_executor io, std::shared_ptr<ConnectionHost> host, Role role,
                               TransportConfig transport, asio::ip::udp::endpoint local,
                               asio::ip::udp::endpoint remote, CidSteering steering)
    : io_(std::move(io)),
      strand_(make_strand_on(io_)),
      host_(std::move(host)),
      role_(role),
      transport_(transport),
      local_(local),
      remote_(remote),
      steering_(steering),
      timer_(strand_) {
  link_.conn_ref.get_conn = get_conn;
  // The link holds a raw pointer to this object, which is one reason why the core must stay at one
  // address; copying is deleted.
  link_.conn_ref.user_data = this;
}

ConnectionCore::~ConnectionCore() {
  // conn_ is still set here if finish() never ran, for example after abandon(). It is deleted in
  // the destructor body, before members such as tls_, whose handle it was given, are destroyed.
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
}

// Drops everything without completing a single waiter or sending a packet, unlike finish().
// Marking the state Finished first turns a later finish() into a no-op, and resetting host_ breaks
// the ownership loop between host and core.
void ConnectionCore::abandon() noexcept {
  state_ = State::Finished;
  host_.reset();
  handshake_waiter_ = {};
  accept_waiters_.clear();
  open_waiters_.clear();
  window_waiters_.clear();
  closed_waiters_.clear();
  // Handles may keep a StreamState alive after streams_ is cleared, so the waiters stored inside
  // it are released one by one first.
  for (auto& [id, stream] : streams_) {
    stream->finish_waiters.clear();
    stream->read_waiter = {};
  }
  for (auto& stream : incoming_) stream->read_waiter = {};
  streams_.clear();
  incoming_.clear();
  ready_.clear();
  received_in_batch_.clear();
  // Only the submissions are written by other threads, so only they need the lock.
  std::lock_guard lock(submissions_mu_);
  submissions_.clear();
}

// ---------------------------------------------------------------------------
// Set-up

void ConnectionCore::start_server(std::span<const uint8_t> packet, const sockaddr* from, socklen_t from_len,
                                  std::span<const uint8_t> scid_bytes, const ngtcp2_cid* original_dcid,
                                  std::shared_ptr<const ServerTlsContext> tls, std::vector<std::string> cids) {
  // Stored before anything can fail: finish() walks cids_ to remove the routes the endpoint has
  // already set up for this core.
  cids_ = std::move(cids);
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept checks that the packet can open a connection and fills in the header whose IDs,
  // version and token are used below.
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return finish_with(failure_error(Error::Kind::HandshakeFailed, "not an Initial packet"));
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());

  auto settings = base_settings(transport_);
  auto params = base_params(transport_);
  if (original_dcid) {
    // After a Retry: the peer checks both IDs; its Initials carry the token
    // from now on, and its address is proven.
    params.original_dcid = *original_dcid;
    // After a Retry the client addresses its new Initial to the ID the Retry gave it, so this
    // packet's destination ID is the Retry's source ID.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    // Without a Retry, the destination ID of this first Initial is the one the client chose itself
    // and will look for in our parameters.
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);

  ngtcp2_path path{{const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                   {const_cast<sockaddr*>(from), from_len},
                   nullptr};
  // The two sides swap roles: the peer's source ID becomes our destination ID, and scid is the ID
  // under which we answer.
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &server_callbacks(), &settings,
                                      &params, nullptr, this);
      rv != 0) {
    return finish_with(failure_error(Error::Kind::Setup, fmt::format("ngtcp2_conn_server_new: {}", ngtcp2_strerror(rv))));
  }
  set_keep_alive();
  if (auto ok = tls_.init_server(std::move(tls), &link_); !ok) return finish_with(ok.error());
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  // The state must change before on_datagram, which drops packets in Starting, and tx_ must have
  // its size before after_datagrams flushes into it. The Initial itself has only been parsed so
  // far; here it is processed like any other packet.
  state_ = State::Handshaking;
  tx_.resize(kMaxSegments * 1452);
  on_datagram(packet.data(), packet.size(), from, from_len);
  after_datagrams();
}

asio::awaitable<ConnectionCore::VoidResult> ConnectionCore::start_client(ClientConfig config) {
  auto self = shared_from_this();
  return suspend<VoidResult>(
      strand_,
      [self, config = std::move(config)](Waiter<VoidResult> waiter) mutable {
        // Cancelled before the strand got to it: no connection was created, so the caller is
        // answered and the core finished directly.
        if (waiter.cancel_requested()) {
          waiter.complete(std::unexpected(Error::cancelled()));
          self->finish_with(Error::cancelled());
          return;
        }
        // The waiter is stored before init_client runs, because a set-up failure reaches the
        // caller through finish_with, which completes handshake_waiter_. On success flush() sends
        // the first packet, and handle_events completes the waiter later.
        self->handshake_waiter_ = std::move(waiter);
        if (self->init_client(config)) self->flush();
      },
      [self](const auto& token) {
        // A cancellation that no longer matches the stored waiter is ignored. Otherwise the caller
        // gets the cancelled error before close() runs, as close() would fail the waiter with its
        // own error.
        if (!(self->handshake_waiter_ == token)) return;
        self->handshake_waiter_.complete(std::unexpected(Error::cancelled()));
        self->close(0, {});
      });
}

// Creates the ngtcp2 connection and the TLS session, and returns false after finishing the core if
// either fails. The destination ID is random because the client does not yet know an ID of the
// server's; the server replaces it during the handshake.
bool ConnectionCore::init_client(const ClientConfig& config) {
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLength;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  auto settings = base_settings(transport_);
  auto params = base_params(transport_);
  ngtcp2_path path{{const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                   {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
                   nullptr};
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &client_callbacks(),
                                      &settings, &params, nullptr, this);
      rv != 0) {
    finish_with(failure_error(Error::Kind::Setup, fmt::format("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv))));
    return false;
  }
  set_keep_alive();
  if (auto ok = tls_.init_client(config, &link_); !ok) {
    finish_with(ok.error());
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  state_ = State::Handshaking;
  tx_.resize(kMaxSegments * 1452);
  return true;
}

// ---------------------------------------------------------------------------
// Incoming packets

void ConnectionCore::on_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t from_len) {
  // Reads one packet into ngtcp2 or, while closing, answers it. Stream data and events found in it
  // are left for after_datagrams(), which the host calls once the batch is through.
  switch (state_) {
    case State::Handshaking:
    case State::Established:
      break;
    case State::Closing:
      // Every packet in the closing period gets our CONNECTION_CLOSE again (a bounded number of times).
      if (close_resends_ < kMaxCloseResends && !close_packet_.empty() && host_) {
        ++close_resends_;
        // A server names the address its close packet was sent to; a client passes no address to
        // its socket.
        const sockaddr* to = role_ == Role::Server ? reinterpret_cast<const sockaddr*>(&close_to_) : nullptr;
        host_->socket(*this).send(to, close_to_len_, close_packet_.data(), close_packet_.size(), close_packet_.size());
      }
      return;
    default:
      return;
  }
  ngtcp2_path path{{const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                   {const_cast<sockaddr*>(from), from_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ns());
  // An error may move the state to Closing, Draining or Finished. Later packets of the same batch
  // then take the other branches of the switch above.
  if (rv != 0) handle_liberr(rv);
}

void ConnectionCore::after_datagrams() {
  // Readers are served first, even if a packet of this batch ended the connection; only events and
  // writing need a live one.
  deliver_received();
  if (state_ != State::Handshaking && state_ != State::Established) return;
  handle_events();
  flush();
}

// Acts on the flags that the callbacks set inside ngtcp2 calls. The work waits until here because
// ngtcp2 must not be asked to read or write packets from within its own callbacks. Each flag is
// cleared before it is handled.
void ConnectionCore::handle_events() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (handshake_completed_event_) {
    handshake_completed_event_ = false;
    // A server counts as established when the handshake completes, a client only once it is
    // confirmed. The state check keeps on_established from being called twice.
    if (role_ == Role::Server && state_ == State::Handshaking) {
      state_ = State::Established;
      if (host_) host_->on_established(shared_from_this());
    }
  }
  if (handshake_confirmed_event_) {
    handshake_confirmed_event_ = false;
    if (role_ == Role::Client && state_ == State::Handshaking) {
      state_ = State::Established;
      handshake_waiter_.complete({});
      if (host_) host_->on_established(shared_from_this());
    }
  }
  if (stream_credit_event_) {
    stream_credit_event_ = false;
    try_open_streams();
  }
}

// ---------------------------------------------------------------------------
// The write loop

void ConnectionCore::schedule_flush() {
  // Requests made before the posted flush runs share that one flush.
  if (flush_posted_ || state_ == State::Finished) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    // Cleared before flushing, since flush() may itself need to post the next one when it yields.
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnectionCore::on_writable() {
  // Cleared first so that a socket that blocks again during this flush can ask for another
  // notification.
  writable_requested_ = false;
  flush();
}

void ConnectionCore::request_writable() {
  // One request at a time is outstanding with the host; on_writable() ends it.
  if (writable_requested_ || !host_) return;
  writable_requested_ = true;
  host_->request_writable(shared_from_this());
}

// Sends a batch of packets of `segment` bytes each, of which the last may be shorter. Returns
// false if the socket did not take everything; the rest is then kept in blocked_ and the caller
// must stop writing. Without a host the data is dropped and true returned.
bool ConnectionCore::send_packets(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t segment) {
  if (!host_) return true;
  const sockaddr* to = role_ == Role::Server ? path.remote.addr : nullptr;
  auto result = host_->socket(*this).send(to, path.remote.addrlen, data, len, segment);
  // Rounds up so that a short last packet counts: 3000 bytes in segments of 1452 give (3000 +
  // 1451) / 1452 = 3 packets.
  packets_sent_ += (result.bytes_sent + segment - 1) / segment;
  datagrams_sent_ += result.datagrams;
  if (result.status == UdpSocket::SendStatus::Sent) return true;
  // The bytes are copied because tx_ is reused by the next flush, and the address because the path
  // lives on flush()'s stack.
  PendingSend pending{std::vector<uint8_t>(data + result.bytes_sent, data + len), segment, {}, 0};
  copy_address(path.remote, pending.to, pending.to_len);
  blocked_.push_back(std::move(pending));
  request_writable();
  return false;
}

// Sends the kept batches in order and returns true once none is left. The caller has checked
// host_.
bool ConnectionCore::resend_blocked() {
  while (!blocked_.empty()) {
    auto& p = blocked_.front();
    const sockaddr* to = role_ == Role::Server ? reinterpret_cast<const sockaddr*>(&p.to) : nullptr;
    auto result = host_->socket(*this).send(to, p.to_len, p.bytes.data(), p.bytes.size(), p.segment);
    packets_sent_ += (result.bytes_sent + p.segment - 1) / p.segment;
    datagrams_sent_ += result.datagrams;
    if (result.status == UdpSocket::SendStatus::WouldBlock) {
      // Only what the socket did not take stays in the entry, so no packet is sent twice. Any
      // status other than WouldBlock removes the whole entry.
      p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<ptrdiff_t>(result.bytes_sent));
      request_writable();
      return false;
    }
    blocked_.pop_front();
  }
  return true;
}

// Writes packets until ngtcp2 has nothing more to send, the socket blocks or the batch limit is
// reached, then arms the timer. Packets are built one after another in tx_ and sent together where
// possible.
void ConnectionCore::flush() {
  // Done before the checks below, so that submitted writes are taken over even when nothing can be
  // sent now.
  drain_submissions();
  if (!conn_ || !host_ || (state_ != State::Handshaking && state_ != State::Established)) return;
  // Packets already built go out before new ones. If the socket still refuses them, on_writable()
  // will start the next flush.
  if (!blocked_.empty() && !resend_blocked()) return;

  const size_t mtu = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const bool gso = host_->socket(*this).gso_enabled();
  // The send quantum limits the burst, but at least one packet is allowed. With offload and an mtu
  // of 1452, 65000 / 1452 = 44 packets would fit one call, so kMaxSegments caps it at 40; that is
  // also what tx_ can hold.
  size_t max_packets = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / mtu);
  max_packets = std::min(max_packets, gso ? std::min(kMaxSegments, size_t{65000} / mtu) : size_t{16});

  ngtcp2_path_storage ps, batch_path;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&batch_path);
  ngtcp2_pkt_info pi{};
  std::array<ngtcp2_vec, 16> vec;
  uint8_t* const buf = tx_.data();
  size_t used = 0;
  size_t packets = 0;
  size_t segment = 0;
  int batches = 0;
  size_t fruitless_more = 0;  // WRITE_MORE answers that took no stream data
  // One timestamp serves a whole batch and is renewed after each batch sent.
  ngtcp2_tstamp ts = now_ns();

  for (;;) {
    // The next stream with something to send; while the connection's flow
    // control is exhausted only a bare FIN can go.
    std::shared_ptr<StreamState> stream;
    // Read again on every pass, since each write of stream data uses up some of the connection's
    // credit.
    const bool connection_blocked = ngtcp2_conn_get_max_data_left(conn_) == 0;
    // Streams with nothing to send or without stream credit leave the line. Once fruitless_more
    // exceeds the number of streams waiting, none is offered any more, so the loop cannot keep
    // circling through streams that add nothing to the packet.
    while (!ready_.empty() && fruitless_more <= ready_.size()) {
      auto& front = ready_.front();
      if (front->has_unsent() && !front->flow_blocked) {
        if (!connection_blocked || front->sent_end == front->queued_end) stream = front;
        break;
      }
      front->in_ready_list = false;
      ready_.pop_front();
    }
    int64_t stream_id = -1;
    size_t nvec = 0;
    // With this flag ngtcp2 may leave a packet open after adding stream data, so that data of
    // further streams can share it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool offered_fin = false;
    uint64_t offered = 0;
    if (stream) {
      stream_id = stream->id;
      bool reaches_end = false;
      nvec = stream->unsent_vectors(vec.data(), vec.size(), mtu, reaches_end);
      for (size_t i = 0; i < nvec; ++i) offered += vec[i].len;
      // The FIN is offered only if the vectors reach the end of the queued data; they are limited
      // to 16 pieces and about one packet, so a longer stream offers it later.
      if (stream->fin_queued && reaches_end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        offered_fin = true;
      }
    }
    ngtcp2_ssize written_data = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + used, mtu, &written_data, flags,
                                               stream_id, vec.data(), nvec, ts);
    // Zero is a valid result here: it means that a bare FIN was written. -1 means that no stream
    // frame went into the packet.
    if (stream && written_data >= 0) {
      stream->advance_unsent(static_cast<uint64_t>(written_data));
      // The FIN goes out only with the last offered byte. If 1000 bytes were offered and 600
      // taken, it stays unsent and is offered again with the rest.
      if (offered_fin && static_cast<uint64_t>(written_data) == offered) stream->fin_sent = true;
      // Round-robin: the stream goes to the back of the line, unless it is
      // urgent and has more to send.
      const bool stays_first = stream->urgent && stream->has_unsent();
      if (!stays_first) {
        if (!ready_.empty() && ready_.front() == stream) ready_.pop_front();
        if (stream->has_unsent()) {
          ready_.push_back(stream);
        } else {
          stream->in_ready_list = false;
        }
      }
    }
    if (n < 0) {
      // The packet is still open. The next call must continue in the same place, so `used` is left
      // unchanged.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (written_data <= 0) ++fruitless_more;
        continue;
      }
      // These errors concern the one stream, which leaves the line while the loop goes on with the
      // others. Any other error ends the connection.
      if (stream && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                     n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) stream->flow_blocked = true;
        stream->in_ready_list = false;
        if (!ready_.empty() && ready_.front() == stream) ready_.pop_front();
        continue;
      }
      handle_liberr(static_cast<int>(n));
      return;
    }
    // Nothing more can be written now, for example because of congestion control or pacing. The
    // partly filled batch is sent, and the transmit time is reported so that ngtcp2 can pace the
    // next packets.
    if (n == 0) {
      if (used > 0) send_packets(batch_path.path, buf, used, segment);
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      break;
    }
    fruitless_more = 0;
    const size_t size = static_cast<size_t>(n);
    // The first packet of a batch fixes the path and the segment size. Segmentation offload cuts
    // the buffer into equal pieces, so only the last may be shorter: 1452, 1452, 900 is one batch,
    // while 900 followed by 1452 needs two.
    if (packets == 0) {
      ngtcp2_path_copy(&batch_path.path, &ps.path);
      segment = size;
    } else if (!ngtcp2_path_eq(&batch_path.path, &ps.path) || size > segment) {
      // This packet cannot join the batch: send the batch, start a new one with it.
      const bool sent = send_packets(batch_path.path, buf, used, segment);
      // The regions can overlap, as with 1452 bytes moved down by 900, hence memmove.
      std::memmove(buf, buf + used, size);
      used = 0;
      packets = 0;
      ngtcp2_path_copy(&batch_path.path, &ps.path);
      segment = size;
      // ngtcp2 already counts this packet as sent, so it cannot simply be dropped when the socket
      // is blocked. send_packets tries it and, if refused, keeps it behind the earlier batch.
      if (!sent) {
        send_packets(batch_path.path, buf, size, size);
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        break;
      }
    }
    used += size;
    ++packets;
    // A packet shorter than the segment size can only be the last one, so it closes the batch.
    if (packets == max_packets || size < segment) {
      const bool sent = send_packets(batch_path.path, buf, used, segment);
      used = 0;
      packets = 0;
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      if (!sent) break;
      // The remaining data waits for a posted flush, which lets incoming packets that are already
      // queued on the strand run first.
      if (++batches == kBatchesPerFlush) {
        schedule_flush();
        break;
      }
      ts = now_ns();
    }
  }
  arm_timer();
}

// ---------------------------------------------------------------------------
// Timers

// ngtcp2 folds the pacing deadline of the packets just sent into its expiry,
// and holds a packet back only when that deadline is more than a millisecond
// ahead. After most flushes the expiry is such a near pacing deadline: waiting
// for it would wake this thread once per flush to learn nothing. An expiry
// within that slack is handled at once instead, with the current time: ngtcp2
// drops the pacing deadline and handles what else is due by now, and the
// flush that follows arms the timer for the next real deadline.
void ConnectionCore::arm_timer() {
  if (!conn_) return;
  if (!expiring_now_ && (state_ == State::Handshaking || state_ == State::Established)) {
    const ngtcp2_tstamp now = now_ns();
    if (ngtcp2_conn_get_expiry(conn_) <= now + kPacingSlack) {
      // expire() ends in flush(), which calls arm_timer() again. The flag makes that inner call
      // arm the timer instead of handling a near expiry once more, so the recursion stops after
      // one level.
      expiring_now_ = true;
      expire(now);
      expiring_now_ = false;
      return;
    }
  }
  arm_timer_at(ngtcp2_conn_get_expiry(conn_));
}

// The timer only ever moves earlier. A deadline that moved later (as the idle
// and loss timers do with every packet) leaves the armed wait in place: it
// fires early and on_timer re-arms it for the real deadline. Re-arming on
// every flush would cost a timer syscall and a cancelled completion each time.
void ConnectionCore::arm_timer_at(ngtcp2_tstamp when) {
  // ngtcp2 reports UINT64_MAX when it has no deadline at all.
  if (when == UINT64_MAX || (timer_armed_ && timer_expiry_ <= when)) return;
  timer_armed_ = true;
  timer_expiry_ = when;
  // Moving the expiry cancels the older wait, but its completion may already be queued without an
  // error. The generation number lets the handler recognise and ignore it.
  const uint64_t generation = ++timer_generation_;
  timer_.expires_at(to_time_point(when));
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), generation](const asio::error_code& ec) {
    if (ec || generation != self->timer_generation_) return;
    self->timer_armed_ = false;
    self->on_timer();
  }));
}

void ConnectionCore::on_timer() {
  const ngtcp2_tstamp now = now_ns();
  switch (state_) {
    case State::Closing:
    case State::Draining:
      // An earlier connection timer may still be armed when closing starts, so it can fire before
      // the closing period is over; the wait is then renewed.
      if (now < close_deadline_) return arm_timer_at(close_deadline_);
      finish();
      return;
    case State::Handshaking:
    case State::Established:
      break;
    default:
      return;
  }
  // The deadline has moved on since the timer was armed, so there is nothing to handle yet.
  if (now < ngtcp2_conn_get_expiry(conn_)) return arm_timer();
  expire(now);
}

// Lets ngtcp2 handle the deadlines that are due, such as loss detection, then flushes, as that may
// have made packets ready to send.
void ConnectionCore::expire(ngtcp2_tstamp now) {
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
    handle_liberr(rv);
    return;
  }
  flush();
}

// ---------------------------------------------------------------------------
// Closing

Error ConnectionCore::failure_error(Error::Kind kind, std::string text) const {
  // Until the connection is established, transport errors and application closes are both reported
  // as a failed handshake. Other kinds, such as Setup, keep their own kind.
  if (state_ == State::Handshaking || state_ == State::Starting) {
    if (kind == Error::Kind::TransportError || kind == Error::Kind::ApplicationClosed)
      return Error(Error::Kind::HandshakeFailed, "handshake failed: " + text);
  }
  return Error(kind, std::move(text));
}

// Maps an ngtcp2 error to the way the connection ends: draining if the peer closed it, an
// immediate finish where no close packet is to be sent, and otherwise a CONNECTION_CLOSE followed
// by the closing period. Does nothing once the connection is already ending.
void ConnectionCore::handle_liberr(int rv) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      const bool app = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      auto error = failure_error(app ? Error::Kind::ApplicationClosed : Error::Kind::TransportError,
                                 "peer closed the connection: " + close_error_text(cc));
      std::string reason;
      if (cc.reasonlen > 0) reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      // failure_error chooses the kind and the message; the error is rebuilt to add the peer's
      // code and its reason.
      enter_draining(Error(error.kind(), error.message(), cc.error_code).with_peer_reason(std::move(reason)));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      // An idle timeout ends the connection silently, without telling the peer.
      finish_with(Error(Error::Kind::TimedOut, "connection timed out"));
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish_with(failure_error(Error::Kind::TransportError, "connection dropped"));
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      finish_with(Error(Error::Kind::HandshakeFailed, "handshake failed: the server does not speak QUIC version 1"));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  std::string text = fmt::format("connection failed: {}", ngtcp2_strerror(rv));
  // ngtcp2 reports a TLS failure as one general error; the alert says which failure it was and is
  // what the peer is sent.
  if (rv == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    text += fmt::format(" (TLS alert {})", alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  // A handshake timeout stays TimedOut, where failure_error would have turned it into
  // HandshakeFailed.
  Error error = rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? Error(Error::Kind::TimedOut, "handshake timed out")
                                                   : failure_error(Error::Kind::TransportError, std::move(text));
  enter_closing(cc, Error(error.kind(), error.message(), cc.error_code), true);
}

// Sends CONNECTION_CLOSE, fails all pending operations and, with `linger`, stays in Closing to
// answer late packets. Before set-up it just finishes the core; when already closing, draining or
// finished it does nothing, so repeated closes are harmless.
void ConnectionCore::enter_closing(const ngtcp2_connection_close_error& ccerr, Error error, bool linger) {
  if (state_ != State::Handshaking && state_ != State::Established) {
    if (state_ == State::Starting) finish_with(std::move(error));
    return;
  }
  close_packet_.clear();
  if (conn_ && host_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    close_packet_.resize(1452);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(), close_packet_.size(),
                                                &ccerr, now_ns());
    if (n > 0) {
      // The packet is kept at its exact size, together with its address, so that on_datagram can
      // repeat it without building a new one.
      close_packet_.resize(static_cast<size_t>(n));
      copy_address(ps.path.remote, close_to_, close_to_len_);
      const sockaddr* to = role_ == Role::Server ? ps.path.remote.addr : nullptr;
      host_->socket(*this).send(to, ps.path.remote.addrlen, close_packet_.data(), close_packet_.size(),
                           close_packet_.size());
    } else {
      close_packet_.clear();
    }
  }
  end_operations(error);
  // Without a packet to repeat, there is nothing to linger for.
  if (!linger || close_packet_.empty()) {
    finish();
    return;
  }
  state_ = State::Closing;
  // Three probe timeouts, the least that QUIC asks for, leave time for delayed packets to arrive
  // and be answered or dropped.
  close_deadline_ = now_ns() + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer_at(close_deadline_);
}

// The peer has closed, so nothing more is sent: on_datagram drops packets in this state and the
// timer finishes the core.
void ConnectionCore::enter_draining(Error error) {
  end_operations(error);
  state_ = State::Draining;
  close_deadline_ = now_ns() + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer_at(close_deadline_);
}

void ConnectionCore::close(uint64_t app_error_code, std::string reason) {
  // The posted handler owns the reason and a reference to the core, so both last until the close
  // is written, even if the caller's handle is gone.
  asio::post(strand_, [self = shared_from_this(), app_error_code, reason = std::move(reason)] {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(
        &cc, app_error_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    std::string text = fmt::format("connection closed locally: application error {:#x}", app_error_code);
    if (!reason.empty()) text += ": " + reason;
    self->enter_closing(cc, Error(Error::Kind::LocallyClosed, std::move(text), app_error_code), true);
  });
}

void ConnectionCore::set_keep_alive() {
  // Zero leaves keep-alive off.
  if (transport_.keep_alive_ms > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(transport_.keep_alive_ms) * NGTCP2_MILLISECONDS);
}

void ConnectionCore::close_for_endpoint(uint64_t app_error_code, std::string reason, std::function<void()> sent) {
  asio::post(strand_, [self = shared_from_this(), app_error_code, reason = std::move(reason), sent = std::move(sent)] {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, app_error_code,
                                                        reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    self->enter_closing(cc, Error(Error::Kind::EndpointClosed, "endpoint closed"), false);
    // enter_closing ignores a connection that is already closing or draining; this call ends such
    // a one at once too. It does nothing if the core is finished.
    self->finish();
    if (sent) sent();
  });
}

// Fails every pending operation. Writes are shut off first, then the error is recorded; the first
// error wins, so waiters receive error_ and not a later argument.
void ConnectionCore::end_operations(const Error& error) {
  writes_open_.store(false, std::memory_order_release);
  if (!error_) error_ = error;
  const Error& e = *error_;
  handshake_waiter_.complete(std::unexpected(e));
  // Each list is emptied before its waiters are completed, so the loop does not walk a container
  // that could change under it.
  for (auto& w : std::exchange(accept_waiters_, {})) w.complete(std::unexpected(e));
  for (auto& w : std::exchange(open_waiters_, {})) w.complete(std::unexpected(e));
  for (auto& w : std::exchange(window_waiters_, {})) w.waiter.complete(std::unexpected(e));
  for (auto& [id, stream] : streams_) {
    for (auto& w : std::exchange(stream->finish_waiters, {})) w.complete(std::unexpected(e));
    // Readers go through try_deliver instead of being failed directly, since their streams may
    // still hold received data.
    try_deliver(*stream);
  }
  for (auto& stream : incoming_) try_deliver(*stream);
  for (auto& w : std::exchange(closed_waiters_, {})) w.complete(e);
}

// Records the error before finish(), which would otherwise report a plain local close.
void ConnectionCore::finish_with(Error error) {
  end_operations(error);
  finish();
}

void ConnectionCore::finish() {
  // Makes the call repeatable: the host is told on_finished once.
  if (state_ == State::Finished) return;
  if (!error_) end_operations(Error(Error::Kind::LocallyClosed, "connection closed locally"));
  state_ = State::Finished;
  // Together with cancel() this also disarms a timer completion that is already queued on the
  // strand.
  ++timer_generation_;
  timer_armed_ = false;
  timer_.cancel();
  // The transport no longer refers to queued data; received data stays for the readers.
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stop_writes(*stream);
    stream->chunks.clear();
    stream->unsent_chunk = 0;
    stream->unsent_pos = 0;
  }
  streams_.clear();
  ready_.clear();
  blocked_.clear();
  if (conn_) ngtcp2_conn_del(conn_);
  // From here on conn_ is null, which flush(), arm_timer(), stats() and
  // peer_transport_parameters() test before using it.
  conn_ = nullptr;
  tls_.reset();
  // host_ is empty before the host is called, so a call back into the core finds no host, while
  // the local pointer keeps the host alive to the end. The routes are removed before on_finished
  // reports the end.
  auto host = std::move(host_);
  if (host) {
    for (const auto& cid : cids_)
      host->dissociate_cid({reinterpret_cast<const uint8_t*>(cid.data()), cid.size()});
    cids_.clear();
    host->on_finished(shared_from_this());
  }
}

// ---------------------------------------------------------------------------
// Connection IDs

int ConnectionCore::cb_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  // The mark goes in after the random bytes, which would overwrite it, and before the ID is
  // registered, as the host must route by the final bytes.
  steering_.tag({cid->data, cidlen});
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (host_) {
    host_->associate_cid({cid->data, cid->datalen}, shared_from_this());
    cids_.emplace_back(reinterpret_cast<const char*>(cid->data), cid->datalen);
  }
  return 0;
}

int ConnectionCore::cb_remove_connection_id(const ngtcp2_cid* cid) {
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  // Removed here so that finish() does not dissociate the same ID again.
  std::erase(cids_, key);
  if (host_) host_->dissociate_cid({cid->data, cid->datalen});
  return 0;
}

// ---------------------------------------------------------------------------
// Introspection

asio::awaitable<PeerTransportParameters> ConnectionCore::peer_transport_parameters() {
  auto self = shared_from_this();
  return suspend<PeerTransportParameters>(
      strand_,
      [self](Waiter<PeerTransportParameters> waiter) {
        PeerTransportParameters out;
        // After finish() there is no connection, and before the peer's parameters arrive the
        // pointer is null; in both cases the caller gets the defaults.
        if (self->conn_) {
          if (const auto* p = ngtcp2_conn_get_remote_transport_params(self->conn_)) {
            // Whole milliseconds, rounded down: 1,500,000 ns are reported as 1.
            out.max_idle_timeout_ms = p->max_idle_timeout / NGTCP2_MILLISECONDS;
            out.initial_max_streams_uni = p->initial_max_streams_uni;
            out.initial_max_streams_bidi = p->initial_max_streams_bidi;
            out.initial_max_stream_data_uni = p->initial_max_stream_data_uni;
            out.initial_max_stream_data_bidi_remote = p->initial_max_stream_data_bidi_remote;
            out.initial_max_data = p->initial_max_data;
            out.max_datagram_frame_size = p->max_datagram_frame_size;
          }
        }
        waiter.complete(out);
      },
      [](const auto&) {});
}

asio::awaitable<ConnectionStats> ConnectionCore::stats() {
  auto self = shared_from_this();
  return suspend<ConnectionStats>(
      strand_,
      [self](Waiter<ConnectionStats> waiter) {
        ConnectionStats out;
        // Takes over submitted writes first, so that the figures reflect them.
        self->drain_submissions();
        out.unacked_send_bytes = self->unacked_.load();
        out.send_window = self->transport_.send_window;
        out.buffered_receive_bytes = self->buffered_;
        out.packets_sent = self->packets_sent_;
        out.datagrams_sent = self->datagrams_sent_;
        // These three figures come from ngtcp2 and keep their defaults once the connection is
        // gone; the counters above remain readable after it.
        if (self->conn_) {
          ngtcp2_conn_stat cs;
          ngtcp2_conn_get_conn_stat(self->conn_, &cs);
          out.bytes_in_flight = cs.bytes_in_flight;
          out.congestion_window = cs.cwnd;
          out.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
        }
        waiter.complete(out);
      },
      [](const auto&) {});
}

}  // namespace zov::quic::detail
