/*
 * Forwards calls on a connection handle to the shared core, where the work is done. Opening and
 * accepting a unidirectional stream wrap the core's stream state in a SendStream or RecvStream
 * that also receives the ConnectionRef, and hand a failure on as the error. The other calls return
 * the core's own result or awaitable directly.
 */
#include "quic/connection.hpp"

#include <sstream>

#include "connection_core.hpp"

namespace zov::quic {

std::string to_string(const asio::ip::udp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

asio::awaitable<std::expected<SendStream, Error>> Connection::open_uni() {
  auto stream = co_await ref_->core->open_uni();
  if (!stream) co_return std::unexpected(stream.error());
  co_return SendStream(ref_, std::move(*stream));
}

asio::awaitable<std::expected<RecvStream, Error>> Connection::accept_uni() {
  auto stream = co_await ref_->core->accept_uni();
  if (!stream) co_return std::unexpected(stream.error());
  co_return RecvStream(ref_, std::move(*stream));
}

asio::awaitable<Error> Connection::closed() { return ref_->core->wait_closed(); }

void Connection::close(uint64_t app_error_code, std::string_view reason) {
  // The core posts the close to its strand, so the reason is copied into a string that can outlive
  // the caller's view.
  ref_->core->close(app_error_code, std::string(reason));
}

asio::ip::udp::endpoint Connection::remote_address() const { return ref_->core->remote_address(); }

asio::awaitable<PeerTransportParameters> Connection::peer_transport_parameters() {
  return ref_->core->peer_transport_parameters();
}

asio::awaitable<ConnectionStats> Connection::stats() { return ref_->core->stats(); }

asio::any_io_executor Connection::executor() const { return ref_->core->io_executor(); }

asio::any_io_executor Connection::strand() const { return ref_->core->strand(); }

}  // namespace zov::quic
