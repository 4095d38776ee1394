#pragma once
// Server start-up and the accept loop.
//
// `server_loop` builds the TLS and transport configuration, obtains the
// initial dictionary set (from the dictionary file unless dictionaries are
// disabled), creates the dictionary trainer and the sample queue, binds the
// UDP socket, starts the encoder, the trainer's tasks (on the `background`
// runtime, so that training and saving never hold a thread that serves
// connections) and the accept loop, and returns. Every connection runs on
// its own strand and reads the encoder's log from the moment it was
// accepted. A missing dictionary file is reported at info ("No existing
// dictionaries found at {path}, starting fresh"), a damaged one at warn with
// the reason; a bound socket at info ("QUIC server listening on {address}").
// Every log line uses the target
// "zov_geyser_server::quinn_server_loop".

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/config.hpp"
#include "metrics/plugin_metrics.hpp"
#include "quic/keypair.hpp"
#include "runtime/runtime.hpp"
#include "quic/endpoint.hpp"
#include "server/connection_handler.hpp"
#include "server/event_encoder.hpp"
#include "server/quic_server.hpp"

namespace zov_geyser_server {

inline constexpr const char* kServerLoopTarget = "zov_geyser_server::quinn_server_loop";

struct ServerSettings {
  zov_geyser_common::QuicParameters quic_parameters;
  zov_geyser_common::DictionaryCompressionConfig dictionary_compression_config;
  std::string dictionary_load_path;
  asio::ip::udp::endpoint address;
  zov::metrics::Metrics metrics;  // off unless the plugin serves metrics
  std::vector<std::array<uint8_t, 32>> allowed_subscribers;  // empty: any subscriber
  SubscriberLimits limits;
};

// The running server as its handle sees it: the endpoint, once bound, so that
// unloading can close every subscriber's connection with a reason. Thread-safe.
class RunningServer {
 public:
  // Keeps `endpoint`; closes it at once if the server is already going down.
  void set_endpoint(std::shared_ptr<zov::quic::Endpoint> endpoint);
  // Closes every connection ("server shutting down") and waits, at most
  // `timeout`, until each has sent its close; the server accepts no more.
  void shut_down(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::shared_ptr<zov::quic::Endpoint> endpoint_;
  bool down_ = false;
};

// Runs the start-up; success once the accept loop has been launched.
asio::awaitable<std::expected<void, std::string>> server_loop(zov::quic::Keypair keypair, ServerSettings settings,
                                                              std::shared_ptr<EventEncoder> encoder,
                                                              zov::runtime::Runtime& runtime,
                                                              zov::runtime::Runtime& background,
                                                              std::shared_ptr<RunningServer> running);

}  // namespace zov_geyser_server
