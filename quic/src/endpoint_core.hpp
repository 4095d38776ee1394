#pragma once
// Internal: the server endpoint. Receives on its sockets (one per context
// connections run on, each read on a strand of that context; see
// cid_steering.hpp), routes each datagram by destination connection ID to
// its connection's strand, makes a connection for each new Initial, answers
// unsupported versions, and queues connections whose handshake completed for
// accept(). A connection sends on the socket it is read on.
//
// The routes (route_table.hpp) and the accept queue are thread-safe:
// connections update them from their own strands, receivers read the routes
// from theirs.

#include <array>
#include <atomic>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "cid_steering.hpp"
#include "connection_core.hpp"
#include "connection_host.hpp"
#include "route_table.hpp"
#include "quic/error.hpp"
#include "quic/server_config.hpp"
#include "runtime/shutdown_registry.hpp"
#include "runtime/waiter.hpp"
#include "udp_socket.hpp"

namespace zov::quic::detail {

class EndpointCore : public ConnectionHost, public Abandonable, public std::enable_shared_from_this<EndpointCore> {
 public:
  using AcceptResult = std::optional<std::shared_ptr<ConnectionCore>>;
  // Key of the tokens the endpoint's Retry packets carry: drawn once, known
  // to nothing else.
  using TokenKey = std::array<uint8_t, 32>;

  static std::expected<std::shared_ptr<EndpointCore>, Error> create(asio::any_io_executor io,
                                                                    const asio::ip::udp::endpoint& address,
                                                                    ServerConfig config);
  ~EndpointCore() override;

  void start();
  asio::awaitable<AcceptResult> accept();
  // Closes every connection; `done`, when given, is set once all of them
  // have sent their CONNECTION_CLOSE.
  void close(uint64_t app_error_code, std::string reason, std::shared_ptr<std::promise<void>> done);
  // The application's Endpoint is gone: accept no more connections.
  void release_handle();
  asio::ip::udp::endpoint local_endpoint() const { return receivers_.front()->socket->local_endpoint(); }
  uint64_t handed_over_datagrams() const { return handed_over_.load(std::memory_order_relaxed); }

  UdpSocket& socket(const ConnectionCore& core) override { return *receiver_of(core).socket; }
  void request_writable(std::shared_ptr<ConnectionCore> core) override;
  void associate_cid(std::span<const uint8_t> cid, const std::shared_ptr<ConnectionCore>& core) override;
  void dissociate_cid(std::span<const uint8_t> cid) override;
  void on_established(const std::shared_ptr<ConnectionCore>& core) override;
  void on_finished(const std::shared_ptr<ConnectionCore>& core) override;
  void abandon() noexcept override;

 private:
  // One socket of the endpoint's port, read on a strand of the context its
  // connections run on (all of them, where the port is one socket).
  struct Receiver {
    Receiver(asio::any_io_executor connection_executor, std::unique_ptr<UdpSocket> udp, CidSteering cid_steering)
        : executor(std::move(connection_executor)),
          strand(make_strand_on(executor)),
          socket(std::move(udp)),
          steering(cid_steering) {}
    const asio::any_io_executor executor;
    const Strand strand;
    const std::unique_ptr<UdpSocket> socket;
    const CidSteering steering;  // what the IDs of its connections carry
    // On the strand.
    ReceiveBatch batch;
    bool stopped = false;
    // Connections waiting for the socket to take more.
    std::vector<std::shared_ptr<ConnectionCore>> write_waiters;
    bool write_wait_active = false;
  };
  Receiver& receiver_of(const ConnectionCore& core) const { return *receivers_[core.steering().index]; }

  EndpointCore(asio::any_io_executor io, std::vector<std::unique_ptr<Receiver>> receivers, ServerConfig config,
               const TokenKey& token_key);

  void arm_receive(Receiver& r);
  void on_readable(Receiver& r);
  void route_batch(Receiver& r);
  void send_version_negotiation(Receiver& r, const uint8_t* dcid, size_t dcidlen, const uint8_t* scid,
                                size_t scidlen, const sockaddr* to, socklen_t to_len);
  // What becomes of a new Initial, by the handshakes in progress (counting
  // those reserved): served, with a place reserved for it (`Serve`), answered
  // with a Retry, or dropped (and reported) when as many are in progress as
  // allowed. `validated`: it carries a valid Retry token.
  enum class Admission { Serve, Retry, Refuse };
  Admission admit(bool validated, std::size_t& in_progress);
  void send_retry(Receiver& r, const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t to_len, size_t received);
  void send_invalid_token(Receiver& r, const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t to_len);
  std::shared_ptr<ConnectionCore> make_connection(Receiver& r, const uint8_t* data, size_t len, const sockaddr* from,
                                                  socklen_t from_len);
  void stop_when_idle();  // locked

  const asio::any_io_executor io_;
  const Strand strand_;  // accept()
  const std::vector<std::unique_ptr<Receiver>> receivers_;
  const ServerConfig config_;  // connection_executors: at least one
  const std::size_t retry_threshold_;
  const TokenKey token_key_;
  std::atomic<uint32_t> next_connection_{0};  // where the next connection runs
  std::atomic<uint64_t> handed_over_{0};
  RouteTable<std::shared_ptr<ConnectionCore>> routes_;

  std::mutex mu_;
  std::unordered_set<std::shared_ptr<ConnectionCore>> connections_;
  std::unordered_set<const ConnectionCore*> handshaking_;  // of connections_, not established yet
  std::size_t reserved_handshakes_ = 0;  // admitted, not in handshaking_ yet
  std::deque<std::shared_ptr<ConnectionCore>> established_;
  std::deque<Waiter<AcceptResult>> accept_waiters_;
  bool accepting_ = true;
  bool closed_ = false;
  bool handle_gone_ = false;
  bool stop_posted_ = false;
};

}  // namespace zov::quic::detail
