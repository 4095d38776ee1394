/*
 * Opens a client connection: connect() settles the certificate, creates a host that owns the UDP
 * socket, starts its receive loop and awaits the core's handshake. Datagrams pass from the socket
 * through the host to the ConnectionCore, which in turn asks the host to tell it when the socket
 * is writable. Both waits complete on the core's strand, so they share the host's state without a
 * lock. Their pending handlers keep the host alive once connect() has let go of it.
 */
#include "quic/client.hpp"

#include <optional>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "connection_core.hpp"
#include "connection_host.hpp"
#include "runtime/shutdown_registry.hpp"
#include "udp_socket.hpp"

namespace zov::quic {
namespace detail {
namespace {

// The socket of one client connection. Its receive loop runs on the
// connection's strand and hands datagrams over without copying.
class ClientHost : public ConnectionHost, public Abandonable, public std::enable_shared_from_this<ClientHost> {
 public:
  // Built in two steps because the core takes a shared pointer to its host: the host must exist
  // first, and gets its core and strand afterwards. A socket error returns before either is made.
  static std::expected<std::shared_ptr<ClientHost>, Error> create(asio::any_io_executor io,
                                                                  const asio::ip::udp::endpoint& server,
                                                                  const TransportConfig& transport) {
    auto socket = UdpSocket::connect(io, server, transport.enable_gso);
    if (!socket) return std::unexpected(socket.error());
    std::shared_ptr<ClientHost> host(new ClientHost(std::move(*socket)));
    auto local = host->socket_->local_endpoint();
    host->core_ = std::make_shared<ConnectionCore>(io, host, ConnectionCore::Role::Client, transport, local, server);
    host->strand_ = host->core_->strand();
    auto& context = asio::query(io, asio::execution::context);
    register_for_shutdown(context, host);
    register_for_shutdown(context, host->core_);
    return host;
  }

  std::shared_ptr<ConnectionCore> core() const { return core_; }

  // Posted so that the first wait is armed on the strand, like every later one. It cannot move
  // into the constructor, where shared_from_this() does not work yet.
  void start_receiving() {
    asio::post(*strand_, [self = shared_from_this()] { self->arm_receive(); });
  }

  UdpSocket& socket(const ConnectionCore&) override { return *socket_; }

  void request_writable(std::shared_ptr<ConnectionCore> core) override {
    asio::post(*strand_, [self = shared_from_this(), core = std::move(core)] {
      // One wait serves all requests made while it is pending; further ones are dropped, as are
      // those that arrive after the core is gone.
      if (self->write_wait_active_ || !self->core_) return;
      self->write_wait_active_ = true;
      self->socket_->socket().async_wait(asio::ip::udp::socket::wait_write,
                                         asio::bind_executor(*self->strand_, [self, core](const asio::error_code&) {
                                           self->write_wait_active_ = false;
                                           core->on_writable();
                                         }));
    });
  }

  // The socket carries a single connection, so there are no connection IDs to map to cores.
  void associate_cid(std::span<const uint8_t>, const std::shared_ptr<ConnectionCore>&) override {}
  void dissociate_cid(std::span<const uint8_t>) override {}
  void on_established(const std::shared_ptr<ConnectionCore>&) override {}

  void on_finished(const std::shared_ptr<ConnectionCore>&) override {
    // On the strand: nothing will be sent any more.
    core_.reset();
    // Closing cancels the pending waits; their handlers then run with an error and release their
    // references to the host. The error code overload keeps a failing close from throwing.
    asio::error_code ec;
    socket_->socket().close(ec);
  }

  // Only lets go of the core; arm_receive() and on_readable() find it null and stop.
  void abandon() noexcept override { core_.reset(); }

 private:
  explicit ClientHost(std::unique_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}

  void arm_receive() {
    if (!core_) return;
    socket_->socket().async_wait(asio::ip::udp::socket::wait_read,
                                 asio::bind_executor(*strand_, [self = shared_from_this()](const asio::error_code& ec) {
                                   // An error, such as the cancellation when the socket closes,
                                   // ends the loop: nothing arms it again.
                                   if (!ec) self->on_readable();
                                 }));
  }

  void on_readable() {
    // Drain in rounds; an edge-triggered socket may only be waited on once empty.
    for (int round = 0; round < 16; ++round) {
      // A local reference, since on_datagram() may end the connection and on_finished() then
      // clears core_. The inner loop checks core_ to skip the rest of the batch, while this copy
      // keeps the object valid for after_datagrams().
      auto core = core_;
      if (!core) return;
      if (!socket_->receive(batch_)) return arm_receive();
      for (size_t i = 0; i < batch_.count && core_; ++i) {
        if (batch_.size(i) == 0 || batch_.truncated(i)) continue;
        core->on_datagram(batch_.data(i), batch_.size(i), batch_.from(i), batch_.from_len(i));
      }
      // Runs once per batch rather than per datagram, after the whole batch has been fed in.
      core->after_datagrams();
    }
    // After 16 rounds the socket may still hold data, so the loop queues itself again instead of
    // waiting, and other work on the strand gets a turn.
    asio::post(*strand_, [self = shared_from_this()] { self->on_readable(); });
  }

  std::unique_ptr<UdpSocket> socket_;
  std::shared_ptr<ConnectionCore> core_;
  // Optional because the strand comes from the core, which is made after the host.
  std::optional<ConnectionCore::Strand> strand_;
  ReceiveBatch batch_;
  bool write_wait_active_ = false;
};

}  // namespace
}  // namespace detail

asio::awaitable<std::expected<Connection, Error>> connect(asio::any_io_executor executor,
                                                         asio::ip::udp::endpoint server, ClientConfig config) {
  if (!detail::belongs_to_io_context(executor))
    co_return std::unexpected(Error(Error::Kind::Setup, "the connection's executor must belong to an asio::io_context"));
  // Done before the socket is opened, so a failure here leaves nothing to undo. Switching the mode
  // to Given makes the config describe the certificate it now holds.
  if (config.certificate_mode == ClientConfig::Certificate::Generate) {
    auto certificate = make_self_signed_certificate(Keypair::generate());
    if (!certificate) co_return std::unexpected(certificate.error());
    config.certificate = std::move(*certificate);
    config.certificate_mode = ClientConfig::Certificate::Given;
  }
  auto host = detail::ClientHost::create(executor, server, config.transport);
  if (!host) co_return std::unexpected(host.error());
  auto core = (*host)->core();
  (*host)->start_receiving();
  // Drops this coroutine's reference to the host before suspending, so that the frame holds only
  // the core during the handshake.
  host->reset();
  auto handshake = co_await core->start_client(std::move(config));
  if (!handshake) co_return std::unexpected(handshake.error());
  co_return Connection(std::make_shared<detail::ConnectionRef>(std::move(core)));
}

}  // namespace zov::quic
