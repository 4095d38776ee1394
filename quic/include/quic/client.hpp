#pragma once
// The client role: one connection per call, each with its own UDP socket.

#include <expected>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "quic/client_config.hpp"
#include "quic/connection.hpp"
#include "quic/error.hpp"

namespace zov::quic {

// Connects to `server`; completes once the handshake is confirmed (the server
// has accepted our Finished and certificate) or has failed. The connection
// then runs on `executor`, which must belong to an `asio::io_context`.
asio::awaitable<std::expected<Connection, Error>> connect(asio::any_io_executor executor,
                                                         asio::ip::udp::endpoint server, ClientConfig config);

}  // namespace zov::quic
