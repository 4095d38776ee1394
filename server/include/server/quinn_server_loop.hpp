#pragma once
// Server start-up and the accept loop.
//
// `server_loop` builds the TLS and transport configuration, obtains the
// initial dictionary set (from the dictionary file unless dictionaries are
// disabled), creates the dictionary trainer, the dictionary channel and the
// sample queue, binds the UDP socket, starts the accept loop and the trainer's
// tasks, and returns. Every log line uses the target
// "zov_geyser_server::quinn_server_loop".

#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/config.hpp"
#include "quic/keypair.hpp"
#include "runtime/runtime.hpp"
#include "server/quic_server.hpp"

namespace zov_geyser_server {

inline constexpr const char* kServerLoopTarget = "zov_geyser_server::quinn_server_loop";

struct ServerSettings {
  zov_geyser_common::QuicParameters quic_parameters;
  zov_geyser_common::DictionaryCompressionConfig dictionary_compression_config;
  std::string dictionary_load_path;
  asio::ip::udp::endpoint address;
  std::vector<std::array<uint8_t, 32>> allowed_subscribers;  // empty: any subscriber
};

// Runs the start-up; success once the accept loop has been launched.
asio::awaitable<std::expected<void, std::string>> server_loop(zov::quic::Keypair keypair, ServerSettings settings,
                                                              EventReceiver data_channel_rx,
                                                              zov::runtime::Runtime& runtime);

}  // namespace zov_geyser_server
