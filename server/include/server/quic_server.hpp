#pragma once
// The plugin's handle on the streaming server.
//
// `create` makes the event encoder and its log, spawns the start task on the
// runtime and returns at once: start-up failures (TLS set-up, binding the
// address) happen inside that task and are logged there, and from then on
// `send_message` fails. The server's tasks update `metrics` (off by default).
// `send_message` hands one message to the encoder,
// which compresses it once for every connection; it never waits for
// subscribers or for the encoder, and may be called from any thread.
//
// Dropping the handle closes every subscriber's connection with the reason
// "server shutting down" (waiting up to a second for the closes to go out),
// then stops the encoder and the background thread that runs
// the dictionary trainer (both joined before the destructor returns); the
// connections' tasks end with the runtime.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "common/channel_message.hpp"
#include "common/config.hpp"
#include "common/plugin_error.hpp"
#include "common/staged_event.hpp"
#include "metrics/plugin_metrics.hpp"
#include "quic/keypair.hpp"
#include "runtime/runtime.hpp"

namespace zov_geyser_server {

class EventEncoder;
class EventLog;
class RunningServer;

class QuicServer {
 public:
  static std::expected<std::unique_ptr<QuicServer>, std::string> create(zov_geyser_common::ConfigQuicPlugin config,
                                                                        const zov::quic::Keypair& keypair,
                                                                        zov::runtime::Runtime& runtime,
                                                                        zov::metrics::Metrics metrics = {});
  ~QuicServer();

  // Fails with MessageChannelClosed once the server failed to start, and logs
  // it (repeats rate-limited: logger/repeat_limiter.hpp). A message the
  // encoder is too far behind to take is dropped, and logged, not failed.
  std::expected<void, zov_geyser_common::QuicGeyserError> send_message(zov_geyser_common::MessagePtr message) const;

  // What became of an event handed over.
  enum class Handed { Published, Dropped };
  // Hands one event to the encoder in its staged form (common/staged_event.hpp):
  // `fill` writes its `size` bytes; `build` makes its message instead when
  // the staged form is too large for the encoder's ring. Dropped (logged)
  // when the encoder is too far behind to take it; fails as `send_message`
  // does.
  template <class R, class... A>
  struct Callback {
    void* context;
    R (*call)(void*, A...);
    template <class F>
    static Callback of(F& f) {
      return {&f, [](void* c, A... a) -> R { return (*static_cast<F*>(c))(a...); }};
    }
  };
  using Fill = Callback<void, std::span<uint8_t>>;
  using Build = Callback<zov_geyser_common::MessagePtr>;
  std::expected<Handed, zov_geyser_common::QuicGeyserError> stage_event(zov_geyser_common::StagedKind kind,
                                                                        std::size_t size, Fill fill,
                                                                        Build build) const;

  const zov_geyser_common::ConfigQuicPlugin& config() const { return quic_plugin_config_; }
  // The log of encoded events every connection reads.
  std::shared_ptr<EventLog> event_log() const;

  std::string debug_string() const { return "QuicServer"; }

 private:
  QuicServer(zov_geyser_common::ConfigQuicPlugin config, std::shared_ptr<EventEncoder> encoder,
             std::shared_ptr<zov::runtime::Runtime> background, std::shared_ptr<RunningServer> running);

  zov_geyser_common::ConfigQuicPlugin quic_plugin_config_;
  std::shared_ptr<EventEncoder> encoder_;
  std::shared_ptr<zov::runtime::Runtime> background_;
  std::shared_ptr<RunningServer> running_;
};

}  // namespace zov_geyser_server
