/*
 * Binds the UDP sockets of a QUIC server, reads them on one strand per socket, and carries each
 * datagram to the strand of the connection its destination ID names. An unknown ID goes through
 * token check and admission, and may yield a Retry, a refusal or a new connection. Connections
 * report back when established or finished; the former feeds the accept queue, the latter lets the
 * sockets close once the endpoint is closing and no connection is left. The state shared between
 * strands sits behind mu_ or in the route table, while a receiver's batch and flags belong to its
 * strand. Endpoint is a thin handle over this core.
 */
#include "quic/endpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <sys/random.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "callbacks.hpp"
#include "clock.hpp"
#include "endpoint_core.hpp"

namespace zov::quic {
namespace detail {
namespace {

// A datagram smaller than this cannot carry a client's first flight (RFC 9000 §14.1).
constexpr size_t kMinInitialDatagram = 1200;

// The datagrams of one batch that go to one connection, packed into a single buffer so that one
// post carries them all. Items keep offsets, not pointers, because bytes may reallocate as it
// grows: datagrams of 1200 and 300 bytes get offsets 0 and 1200 in a buffer of 1500.
struct Delivery {
  struct Item {
    size_t offset;
    size_t len;
    sockaddr_storage from;
    socklen_t from_len;
  };
  std::shared_ptr<ConnectionCore> core;
  std::vector<uint8_t> bytes;
  std::vector<Item> items;
};

// How long the token of a Retry lets its peer in: a round trip, with room
// for the peer's retransmissions.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// The explicit length keeps zero bytes, which a binary connection ID may contain.
std::string key_of(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// Fills the whole key or reports failure. getrandom may be interrupted or return fewer bytes than
// asked, so the loop continues from what it has: after 20 of 32 bytes the next call asks for 12.
bool draw_token_key(EndpointCore::TokenKey& key) {
  size_t filled = 0;
  while (filled < key.size()) {
    const ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Members are initialised in the order the class declares them, so the strand can use io_ and the
// threshold can use config_. The threshold must read config_, not the parameter, which has been
// moved from by then. Unset, it is half the limit: 50 for max_handshakes of 100.
EndpointCore::EndpointCore(asio::any_io_executor io, std::vector<std::unique_ptr<Receiver>> receivers,
                           ServerConfig config, const TokenKey& token_key)
    : io_(std::move(io)),
      strand_(make_strand_on(io_)),
      receivers_(std::move(receivers)),
      config_(std::move(config)),
      retry_threshold_(config_.retry_threshold.value_or(config_.max_handshakes / 2)),
      token_key_(token_key),
      routes_(static_cast<uint32_t>(receivers_.size())) {}

EndpointCore::~EndpointCore() = default;

std::expected<std::shared_ptr<EndpointCore>, Error> EndpointCore::create(asio::any_io_executor io,
                                                                         const asio::ip::udp::endpoint& address,
                                                                         ServerConfig config) {
  if (!config.tls) return std::unexpected(Error(Error::Kind::Setup, "the server configuration has no TLS context"));
  if (!belongs_to_io_context(io) ||
      !std::ranges::all_of(config.connection_executors, [](const auto& e) { return belongs_to_io_context(e); }))
    return std::unexpected(Error(Error::Kind::Setup, "the endpoint's executors must belong to an asio::io_context"));
  const bool gso = config.transport.enable_gso;
  std::vector<asio::any_io_executor> executors = config.connection_executors;
  // Contexts beyond the socket limit are dropped and run no connections, even where a single
  // socket ends up being used.
  if (executors.size() > CidSteering::kMaxSockets) executors.resize(CidSteering::kMaxSockets);
  // Keeps the list non-empty, which make_connection relies on when it takes a remainder by its
  // size.
  if (executors.empty()) executors.push_back(io);
  std::vector<std::unique_ptr<Receiver>> receivers;
  const bool share_port = executors.size() > 1 && config.sockets != ServerConfig::Sockets::OneSocket &&
                          UdpSocket::port_sharing_available(address);
  if (!share_port) {
    // One socket: read on the only context, or, where the kernel refuses to
    // share the port (or `OneSocket` asks for it), on the endpoint's executor,
    // handing every datagram over.
    auto executor = executors.size() == 1 ? executors.front() : io;
    auto socket = UdpSocket::bind(executor, address, gso);
    if (!socket) return std::unexpected(socket.error());
    receivers.push_back(std::make_unique<Receiver>(executor, std::move(*socket), CidSteering{}));
  } else {
    auto group = UdpSocket::bind_group(executors, address, gso);
    if (!group) return std::unexpected(group.error());
    const auto count = static_cast<uint32_t>(executors.size());
    // Refused, the kernel spreads peers over the sockets by address, and
    // their datagrams are handed over: slower, as correct.
    if (config.sockets == ServerConfig::Sockets::Steered)
      (void)attach_steering(group->front()->socket().native_handle(), count);
    // Receiver i, executor i and steering index i must stay the same position: receiver_of looks a
    // socket up by the index, and make_connection picks steering by the executor's turn.
    for (uint32_t i = 0; i < count; ++i)
      receivers.push_back(std::make_unique<Receiver>(executors[i], std::move((*group)[i]), CidSteering{i, count}));
  }
  config.connection_executors = std::move(executors);
  TokenKey token_key;
  // Peers prove their address with tokens made under this key, so a predictable key would let them
  // forge that proof; without random bytes no endpoint is created.
  if (!draw_token_key(token_key))
    return std::unexpected(Error(Error::Kind::Setup, "no random bytes for the key of the endpoint's Retry tokens"));
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<EndpointCore> core(new EndpointCore(io, std::move(receivers), std::move(config), token_key));
  register_for_shutdown(asio::query(io, asio::execution::context), core);
  return core;
}

void EndpointCore::start() {
  // Arming reads the receiver's stopped flag, which belongs to its strand, hence the post. The raw
  // pointer stays valid because the handler holds the core, and the core owns its receivers for
  // its whole life.
  for (const auto& r : receivers_)
    asio::post(r->strand, [self = shared_from_this(), r = r.get()] { self->arm_receive(*r); });
}

// ---------------------------------------------------------------------------
// Receiving

void EndpointCore::arm_receive(Receiver& r) {
  if (r.stopped) return;
  r.socket->socket().async_wait(asio::ip::udp::socket::wait_read,
                                asio::bind_executor(r.strand, [self = shared_from_this(), &r](const asio::error_code& ec) {
                                  // Both tests are needed: closing the socket cancels a pending
                                  // wait with an error, but a wait that had already succeeded may
                                  // still have its handler queued, and that one sees only the
                                  // flag.
                                  if (ec || r.stopped) return;
                                  self->on_readable(r);
                                }));
}

void EndpointCore::on_readable(Receiver& r) {
  // Drain in rounds; the socket is edge-triggered, so only an empty socket may be waited on.
  for (int round = 0; round < 8; ++round) {
    if (r.stopped) return;
    // False means the socket has nothing more to give, which is the one state in which waiting
    // again is right.
    if (!r.socket->receive(r.batch)) return arm_receive(r);
    route_batch(r);
  }
  // After eight full rounds data may still be queued, so waiting could stall. Posting instead
  // continues the drain, and lets other work on this context run in between.
  asio::post(r.strand, [self = shared_from_this(), &r] {
    if (!r.stopped) self->on_readable(r);
  });
}

void EndpointCore::route_batch(Receiver& r) {
  const ReceiveBatch& batch = r.batch;
  std::vector<Delivery> deliveries;
  for (size_t i = 0; i < batch.count; ++i) {
    const uint8_t* data = batch.data(i);
    const size_t len = batch.size(i);
    // A truncated datagram has lost its tail and could not be authenticated, so it is dropped like
    // an empty one.
    if (len == 0 || batch.truncated(i)) continue;
    ngtcp2_version_cid vc;
    // A short header does not state the length of its destination ID, so the length this endpoint
    // gives its own IDs is passed in.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, ConnectionCore::kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      // Smaller datagrams get no answer, so short junk with a forged source address draws no
      // traffic towards that address.
      if (len >= kMinInitialDatagram)
        send_version_negotiation(r, vc.dcid, vc.dcidlen, vc.scid, vc.scidlen, batch.from(i), batch.from_len(i));
      continue;
    }
    if (rv != 0) continue;
    std::shared_ptr<ConnectionCore> core = routes_.find({vc.dcid, vc.dcidlen});
    if (!core) {
      // The new connection's routes are in place when this returns, so a later datagram of the
      // same batch with the same ID finds it. That datagram is posted after the loop, hence behind
      // start_server on the connection's strand.
      make_connection(r, data, len, batch.from(i), batch.from_len(i));
      continue;
    }
    // Grouping keeps the order of arrival within each connection.
    auto d = std::find_if(deliveries.begin(), deliveries.end(), [&](const Delivery& x) { return x.core == core; });
    if (d == deliveries.end()) {
      deliveries.push_back({core, {}, {}});
      // The push may have reallocated the vector and invalidated the old iterator.
      d = std::prev(deliveries.end());
    }
    Delivery::Item item{d->bytes.size(), len, {}, batch.from_len(i)};
    std::memcpy(&item.from, batch.from(i), item.from_len);
    d->bytes.insert(d->bytes.end(), data, data + len);
    d->items.push_back(item);
  }
  // A connection steered to this socket runs on this strand's context: the
  // post stays on this thread.
  for (auto& d : deliveries) {
    // Counts datagrams, not posts: two connections on other contexts with five datagrams between
    // them add 5. Relaxed order is enough, as nothing else is synchronised through the counter.
    if (d.core->io_executor() != r.executor) handed_over_.fetch_add(d.items.size(), std::memory_order_relaxed);
    // Copied out before the post: the order in which arguments are evaluated is unspecified, so
    // reading d.core in the call that also moves d could find it empty.
    auto strand = d.core->strand();
    asio::post(strand, [d = std::move(d)] {
      for (const auto& item : d.items) {
        d.core->on_datagram(d.bytes.data() + item.offset, item.len, reinterpret_cast<const sockaddr*>(&item.from),
                            item.from_len);
      }
      // Runs once for the whole group, after its last datagram, rather than after each one.
      d.core->after_datagrams();
    });
  }
}

std::shared_ptr<ConnectionCore> EndpointCore::make_connection(Receiver& r, const uint8_t* data, size_t len,
                                                              const sockaddr* from, socklen_t from_len) {
  ngtcp2_pkt_hd hd;
  // Packets that cannot open a connection end here without a reply, such as a short-header packet
  // for a connection that is gone.
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  asio::ip::udp::endpoint remote;
  remote.resize(from_len);
  std::memcpy(remote.data(), from, from_len);
  // A Retry token proves the peer reads at its address; it names the ID of
  // the Initial the Retry answered. Any other token is not ours: as none.
  std::optional<ngtcp2_cid> original_dcid;
  // The length is tested first, so the first byte is read only when there is one.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid;
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_key_.data(), token_key_.size(),
                                         hd.version, from, static_cast<ngtcp2_socklen>(from_len), &hd.dcid,
                                         kRetryTokenLifetime, now_ns()) != 0) {
      // Its peer takes no second Retry: tell it at once rather than let it time out.
      send_invalid_token(r, hd, from, from_len);
      return nullptr;
    }
    original_dcid = odcid;
  }
  std::size_t in_progress = 0;
  // Serve reserves a handshake place that must be given back below; the other two outcomes reserve
  // nothing.
  switch (admit(original_dcid.has_value(), in_progress)) {
    case Admission::Serve:
      break;
    case Admission::Retry:
      send_retry(r, hd, from, from_len, len);
      if (config_.on_retry_sent) config_.on_retry_sent(remote, in_progress);
      return nullptr;
    case Admission::Refuse:
      if (config_.on_handshake_refused) config_.on_handshake_refused(remote, in_progress);
      return nullptr;
  }
  // In turn over the contexts; with a socket per context, the connection's
  // IDs name its context's socket, with one socket every connection is read
  // on it.
  const auto& executors = config_.connection_executors;
  // With three executors, counter values 6, 7 and 8 give turns 0, 1 and 2. The counter is atomic
  // because several receivers can make connections at once.
  const size_t turn = next_connection_.fetch_add(1, std::memory_order_relaxed) % executors.size();
  const CidSteering steering = receivers_.size() == executors.size() ? receivers_[turn]->steering : CidSteering{};
  auto core = std::make_shared<ConnectionCore>(executors[turn], shared_from_this(), ConnectionCore::Role::Server,
                                               config_.transport, local_endpoint(), remote, steering);
  std::vector<uint8_t> scid(ConnectionCore::kCidLength);
  random_bytes(scid.data(), scid.size());
  // The tag goes in after the random fill, which would otherwise overwrite it.
  steering.tag(scid);
  // The client addresses the server by the ID it chose itself until it learns the server's, so
  // both must lead to this connection.
  std::vector<std::string> cids{key_of(hd.dcid.data, hd.dcid.datalen), key_of(scid.data(), scid.size())};
  {
    std::lock_guard lock(mu_);
    // The reservation becomes an entry in handshaking_ under one lock, so admit() never counts
    // this handshake twice or misses it. It is also given back when the endpoint stopped accepting
    // in the meantime.
    --reserved_handshakes_;
    // close() clears the flag and copies connections_ under the same lock. A connection inserted
    // after that would be missing from its copy and never be told to close.
    if (!accepting_) return nullptr;
    routes_.add({hd.dcid.data, hd.dcid.datalen}, core);
    routes_.add(scid, core);
    connections_.insert(core);
    handshaking_.insert(core.get());
  }
  register_for_shutdown(asio::query(io_, asio::execution::context), core);
  // The data points into the receiver's batch, which the next receive reuses, so packet and
  // address are copied for the post.
  std::vector<uint8_t> packet(data, data + len);
  sockaddr_storage address;
  std::memcpy(&address, from, from_len);
  asio::post(core->strand(), [core, packet = std::move(packet), address, from_len, scid = std::move(scid),
                              original_dcid, tls = config_.tls, cids = std::move(cids)]() mutable {
    core->start_server(packet, reinterpret_cast<const sockaddr*>(&address), from_len, scid,
                       original_dcid ? &*original_dcid : nullptr, std::move(tls), std::move(cids));
  });
  return core;
}

// With a limit of 100 and a threshold of 50, an Initial without a token is served while fewer than
// 50 handshakes are in progress and gets a Retry from 50 on. One with a valid token is served up
// to the 100th place and refused when 100 are taken. An Initial without a token is refused only if
// the threshold is set above the limit.
EndpointCore::Admission EndpointCore::admit(bool validated, std::size_t& in_progress) {
  std::lock_guard lock(mu_);
  in_progress = handshaking_.size() + reserved_handshakes_;
  if (!validated && in_progress >= retry_threshold_) return Admission::Retry;
  if (in_progress >= config_.max_handshakes) return Admission::Refuse;
  ++reserved_handshakes_;
  return Admission::Serve;
}

// Keeps nothing about the peer: all that is needed to recognise its next Initial travels in the
// token, so a flood of Initials costs no memory here.
void EndpointCore::send_retry(Receiver& r, const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t to_len,
                              size_t received) {
  // The ID the peer's next Initial is sent to; the token binds it, the
  // peer's address and the ID of this Initial.
  ngtcp2_cid retry_scid;
  retry_scid.datalen = ConnectionCore::kCidLength;
  random_bytes(retry_scid.data, retry_scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(token, token_key_.data(), token_key_.size(), hd.version, to,
                                                           static_cast<ngtcp2_socklen>(to_len), &retry_scid, &hd.dcid,
                                                           now_ns());
  // On failure nothing is sent; the client will retransmit its Initial.
  if (tokenlen < 0) return;
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  // Never more than three times what was received (RFC 9000 §8).
  const size_t room = std::min(sizeof buf, 3 * received);
  const auto n = ngtcp2_crypto_write_retry(buf, room, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                           static_cast<size_t>(tokenlen));
  if (n > 0) r.socket->send(to, to_len, buf, static_cast<size_t>(n), static_cast<size_t>(n));
}

void EndpointCore::send_invalid_token(Receiver& r, const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t to_len) {
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  // The client's source ID becomes the destination of the reply, and the ID it had addressed
  // becomes the source. No connection is created for this.
  const auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                      NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) r.socket->send(to, to_len, buf, static_cast<size_t>(n), static_cast<size_t>(n));
}

void EndpointCore::send_version_negotiation(Receiver& r, const uint8_t* dcid, size_t dcidlen, const uint8_t* scid,
                                            size_t scidlen, const sockaddr* to, socklen_t to_len) {
  uint8_t reserved[4];
  random_bytes(reserved, sizeof reserved);
  uint32_t grease = (uint32_t{reserved[0]} << 24 | uint32_t{reserved[1]} << 16 | uint32_t{reserved[2]} << 8 |
                     uint32_t{reserved[3]});
  // Forces the low half of each byte to a, the pattern QUIC reserves for versions that are never
  // real, so clients must learn to skip unknown entries: 0x12345678 becomes 0x1a3a5a7a.
  grease = (grease & 0xf0f0f0f0u) | 0x0a0a0a0au;
  const uint32_t versions[] = {grease, NGTCP2_PROTO_VER_V1};
  uint8_t buf[256];
  // The reply swaps the connection IDs of the packet it answers.
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, reserved[0], scid, scidlen, dcid, dcidlen, versions,
                                                std::size(versions));
  if (n > 0) r.socket->send(to, to_len, buf, static_cast<size_t>(n), static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// ConnectionHost

void EndpointCore::request_writable(std::shared_ptr<ConnectionCore> core) {
  // The waiters of a socket share one wait. The list and the flag belong to the receiver's strand,
  // while the caller may be on another, so the request is posted.
  Receiver& r = receiver_of(*core);
  asio::post(r.strand, [self = shared_from_this(), &r, core = std::move(core)]() mutable {
    r.write_waiters.push_back(std::move(core));
    if (r.write_wait_active) return;
    r.write_wait_active = true;
    // The error is ignored on purpose of the wake-up: waiters are called even when the wait was
    // cancelled by closing the socket, so none is left in the list.
    r.socket->socket().async_wait(asio::ip::udp::socket::wait_write,
                                  asio::bind_executor(r.strand, [self, &r](const asio::error_code&) {
                                    r.write_wait_active = false;
                                    // The list is emptied before anyone is woken, and the flag is
                                    // already clear, so a connection that is blocked again can
                                    // queue itself and start a new wait.
                                    for (auto& c : std::exchange(r.write_waiters, {}))
                                      asio::post(c->strand(), [c] { c->on_writable(); });
                                  }));
  });
}

void EndpointCore::associate_cid(std::span<const uint8_t> cid, const std::shared_ptr<ConnectionCore>& core) {
  routes_.add(cid, core);
}

// A datagram with a removed ID is handled like one from a stranger: make_connection drops it
// unless it can open a connection.
void EndpointCore::dissociate_cid(std::span<const uint8_t> cid) {
  routes_.remove(cid);
}

// Hands the connection straight to a waiting accept() if there is one, and queues it otherwise. If
// the endpoint stopped accepting during the handshake, the connection is closed instead.
void EndpointCore::on_established(const std::shared_ptr<ConnectionCore>& core) {
  Waiter<AcceptResult> waiter;
  {
    std::lock_guard lock(mu_);
    handshaking_.erase(core.get());
    if (!accepting_) {
      core->close(0, {});
      return;
    }
    // Waiters that are no longer active are discarded on the way, so the connection is not lost on
    // one of them.
    while (!accept_waiters_.empty() && !waiter.active()) {
      waiter = std::move(accept_waiters_.front());
      accept_waiters_.pop_front();
    }
    if (!waiter.active()) {
      established_.push_back(core);
      return;
    }
  }
  // Completed with mu_ released, since std::mutex is not recursive and the resumed code may call
  // back into the endpoint.
  waiter.complete(core);
}

void EndpointCore::on_finished(const std::shared_ptr<ConnectionCore>& core) {
  bool handshake_failed = false;
  {
    std::lock_guard lock(mu_);
    connections_.erase(core);
    // Ended while handshaking; not one the endpoint's own close ended.
    handshake_failed = handshaking_.erase(core.get()) > 0 && accepting_;
    // Keeps accept() from returning a connection that ended while it was queued.
    std::erase(established_, core);
    stop_when_idle();
  }
  // Runs outside the lock, so the callback may use the endpoint.
  if (handshake_failed && config_.on_handshake_failed)
    config_.on_handshake_failed(config_.on_handshake_failed_context.get(), core->remote_address(),
                                core->refused_by_client_policy());
}

// ---------------------------------------------------------------------------
// Accepting and closing

asio::awaitable<EndpointCore::AcceptResult> EndpointCore::accept() {
  auto self = shared_from_this();
  return suspend<AcceptResult>(
      strand_,
      [self](Waiter<AcceptResult> waiter) {
        // The look at the queue and the push of the waiter happen under one lock, as does the
        // reverse in on_established. Otherwise a connection could be queued between the two steps
        // while this waiter slept.
        std::unique_lock lock(self->mu_);
        // Catches a cancellation that came before the waiter was queued, when the handler below
        // had nothing to remove.
        if (waiter.cancel_requested() || !self->accepting_) {
          lock.unlock();
          waiter.complete(std::nullopt);
          return;
        }
        if (!self->established_.empty()) {
          auto core = std::move(self->established_.front());
          self->established_.pop_front();
          lock.unlock();
          waiter.complete(std::move(core));
          return;
        }
        self->accept_waiters_.push_back(std::move(waiter));
      },
      [self](const auto& token) {
        Waiter<AcceptResult> cancelled;
        {
          std::lock_guard lock(self->mu_);
          auto& waiters = self->accept_waiters_;
          auto it = std::find_if(waiters.begin(), waiters.end(), [&](const auto& w) { return w == token; });
          // Not found means the waiter was already taken for completion or never queued; whoever
          // removes it under the lock is the one that completes it.
          if (it == waiters.end()) return;
          cancelled = std::move(*it);
          waiters.erase(it);
        }
        cancelled.complete(std::nullopt);
      });
}

void EndpointCore::close(uint64_t app_error_code, std::string reason, std::shared_ptr<std::promise<void>> done) {
  std::deque<Waiter<AcceptResult>> waiters;
  std::vector<std::shared_ptr<ConnectionCore>> connections;
  {
    std::lock_guard lock(mu_);
    // A repeated call completes its own promise at once and touches no connection.
    if (closed_) {
      if (done) done->set_value();
      return;
    }
    closed_ = true;
    accepting_ = false;
    waiters.swap(accept_waiters_);
    // Queued connections are also in connections_, so they are still closed below.
    established_.clear();
    // A copy, because the loop below runs without the lock while finishing connections erase
    // themselves from the set. They stay in the set until then, which keeps the sockets open for
    // their last packets.
    connections.assign(connections_.begin(), connections_.end());
    stop_when_idle();
  }
  for (auto& w : waiters) w.complete(std::nullopt);
  // The last connection to have sent its close completes `done`.
  struct Countdown {
    std::shared_ptr<std::promise<void>> done;
    ~Countdown() {
      if (done) done->set_value();
    }
  };
  // The callbacks do nothing but hold a reference. With three connections there are four, counting
  // the local one, and the promise is set when the last goes; with no connections that is when
  // this function returns.
  auto countdown = std::make_shared<Countdown>();
  countdown->done = std::move(done);
  for (auto& c : connections) c->close_for_endpoint(app_error_code, reason, [countdown] {});
}

// Unlike close(), this leaves connections the application has already accepted running. Those
// still handshaking are closed by on_established, and the sockets stop after the last connection
// finishes.
void EndpointCore::release_handle() {
  std::deque<Waiter<AcceptResult>> waiters;
  std::deque<std::shared_ptr<ConnectionCore>> unaccepted;
  {
    std::lock_guard lock(mu_);
    handle_gone_ = true;
    accepting_ = false;
    waiters.swap(accept_waiters_);
    unaccepted.swap(established_);
    stop_when_idle();
  }
  for (auto& w : waiters) w.complete(std::nullopt);
  for (auto& c : unaccepted) c->close(0, {});
}

// The caller must hold mu_. Called wherever one of the conditions can become true; stop_posted_
// makes the sockets close only once.
void EndpointCore::stop_when_idle() {
  if ((closed_ || handle_gone_) && connections_.empty() && !stop_posted_) {
    stop_posted_ = true;
    for (const auto& r : receivers_)
      asio::post(r->strand, [self = shared_from_this(), r = r.get()] {
        if (r->stopped) return;
        r->stopped = true;
        asio::error_code ec;
        r->socket->socket().close(ec);
      });
  }
}

// Drops the references to connections, which were each built with a shared pointer to this
// endpoint and could otherwise keep it alive in a cycle. It clears write_waiters without going
// through the strands, so no handler may be running at the same time.
void EndpointCore::abandon() noexcept {
  std::lock_guard lock(mu_);
  routes_.clear();
  connections_.clear();
  handshaking_.clear();
  established_.clear();
  accept_waiters_.clear();
  for (const auto& r : receivers_) r->write_waiters.clear();
  accepting_ = false;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The public handle

std::expected<std::shared_ptr<Endpoint>, Error> Endpoint::bind(asio::any_io_executor executor,
                                                               const asio::ip::udp::endpoint& address,
                                                               ServerConfig config) {
  // Creation only binds the sockets; reading begins with start(), so a failure here leaves no
  // receive pending.
  auto core = detail::EndpointCore::create(std::move(executor), address, std::move(config));
  if (!core) return std::unexpected(core.error());
  (*core)->start();
  return std::make_shared<Endpoint>(std::move(*core));
}

std::expected<std::shared_ptr<Endpoint>, Error> Endpoint::bind(asio::io_context& context,
                                                               const asio::ip::udp::endpoint& address,
                                                               ServerConfig config) {
  return bind(asio::any_io_executor(context.get_executor()), address, std::move(config));
}

Endpoint::~Endpoint() {
  // The core can outlive the handle, held by its pending handlers and connections, and winds
  // itself down from here.
  if (core_) core_->release_handle();
}

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  auto core = co_await core_->accept();
  // Empty when the endpoint stopped accepting or the wait was cancelled.
  if (!core) co_return std::nullopt;
  co_return Connection(std::make_shared<detail::ConnectionRef>(std::move(*core)));
}

void Endpoint::close() { core_->close(0, {}, nullptr); }

std::future<void> Endpoint::close(uint64_t app_error_code, std::string_view reason) {
  auto done = std::make_shared<std::promise<void>>();
  // Taken before the promise pointer is moved into the call.
  auto future = done->get_future();
  core_->close(app_error_code, std::string(reason), std::move(done));
  return future;
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const { return core_->local_endpoint(); }

uint64_t Endpoint::handed_over_datagrams() const { return core_->handed_over_datagrams(); }

}  // namespace zov::quic
