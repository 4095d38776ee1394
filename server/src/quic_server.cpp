#include "server/quic_server.hpp"

#include "logger/log.hpp"
#include "logger/repeat_limiter.hpp"
#include "server/connection_handler.hpp"
#include "server/event_encoder.hpp"
#include "server/server_startup.hpp"

namespace zov_geyser_server {
namespace {

constexpr const char* kTarget = "zov_geyser_server::quic_server";

// A server that failed to start fails every publish after it, one per node event.
zov::logger::RepeatLimiter g_send_error_limiter;

asio::awaitable<void> start_task(zov::quic::Keypair keypair, ServerSettings settings,
                                 std::shared_ptr<EventEncoder> encoder, zov::runtime::Runtime& runtime,
                                 std::shared_ptr<zov::runtime::Runtime> background,
                                 std::shared_ptr<RunningServer> running) {
  // `background` is shut down with the server handle, which may go before
  // this task has run: a task spawned on it then is dropped unrun.
  auto started = co_await server_loop(keypair, std::move(settings), encoder, runtime, *background, running);
  if (!started) {
    encoder->refuse();
    ZOV_LOG_ERROR(kServerLoopTarget, "Server loop closed by error : {}", started.error());
  }
}

// What the plugin learns of an event offered to the encoder; one offered to
// a closed encoder fails, logged.
std::expected<QuicServer::Handed, zov_geyser_common::QuicGeyserError> handed(EventEncoder::Staged staged) {
  switch (staged) {
    case EventEncoder::Staged::Taken:
      return QuicServer::Handed::Published;
    case EventEncoder::Staged::Dropped:
      return QuicServer::Handed::Dropped;
    case EventEncoder::Staged::Refused:
    case EventEncoder::Staged::TooLarge:
      break;
  }
  ZOV_LOG_ERROR_LIMITED(g_send_error_limiter, kTarget, "Error sending message: {}", "channel closed");
  return std::unexpected(zov_geyser_common::QuicGeyserError::MessageChannelClosed);
}

}  // namespace

std::expected<std::unique_ptr<QuicServer>, std::string> QuicServer::create(zov_geyser_common::ConfigQuicPlugin config,
                                                                           const zov::quic::Keypair& keypair,
                                                                           zov::runtime::Runtime& runtime,
                                                                           zov::metrics::Metrics metrics) {
  // Two threads for the trainer's tasks: a training pass holds one for
  // seconds, and the sample loop keeps draining the sample queue on the other.
  // On one thread the samples of a pass (some hundred thousand at 60,000
  // events/s) waited and were then taken in a burst, whose frees of blocks
  // the encoder's threads had allocated slowed those threads' allocations for
  // up to a second: with 4 stalled subscribers beside a healthy one at
  // 60,000 events/s, the healthy one's p99 delay was 13-172 ms with one
  // thread and 8-26 ms with two (bench_e2e_load, three runs each).
  auto background = zov::runtime::Runtime::create(2);
  if (!background) return std::unexpected("cannot start the trainer's threads: " + background.error().message());
  ServerSettings settings{config.quic_parameters, config.dictionary_compression_config,
                          config.dictionary_load_path, config.address, std::move(metrics), config.allowed_subscribers,
                          SubscriberLimits{config.max_subscribers, config.max_filters_per_subscriber,
                                           config.max_filter_bytes_per_subscriber}};
  EventLog::Limits limits;
  limits.max_behind_events = kMaxNbOfMessages;
  limits.max_behind_bytes = config.max_backlog_bytes;
  auto encoder = std::make_shared<EventEncoder>(std::make_shared<EventLog>(limits));
  std::shared_ptr<zov::runtime::Runtime> shared_background = std::move(*background);
  auto running = std::make_shared<RunningServer>();
  runtime.spawn(start_task(keypair, std::move(settings), encoder, runtime, shared_background, running));
  return std::unique_ptr<QuicServer>(
      new QuicServer(std::move(config), std::move(encoder), shared_background, std::move(running)));
}

QuicServer::QuicServer(zov_geyser_common::ConfigQuicPlugin config, std::shared_ptr<EventEncoder> encoder,
                       std::shared_ptr<zov::runtime::Runtime> background, std::shared_ptr<RunningServer> running)
    : quic_plugin_config_(std::move(config)),
      encoder_(std::move(encoder)),
      background_(std::move(background)),
      running_(std::move(running)) {}

std::shared_ptr<EventLog> QuicServer::event_log() const { return encoder_->log(); }

QuicServer::~QuicServer() {
  // Subscribers learn at once that the server is going, and why.
  running_->shut_down(std::chrono::seconds(1));
  encoder_->stop();
  background_->shutdown();
}

std::expected<QuicServer::Handed, zov_geyser_common::QuicGeyserError> QuicServer::stage_event(
    zov_geyser_common::StagedKind kind, std::size_t size, Fill fill, Build build) const {
  auto write = [&](std::span<uint8_t> out) { fill.call(fill.context, out); };
  EventEncoder::Staged staged = encoder_->stage(kind, size, write);
  if (staged == EventEncoder::Staged::TooLarge) staged = encoder_->publish(build.call(build.context));
  return handed(staged);
}

std::expected<void, zov_geyser_common::QuicGeyserError> QuicServer::send_message(
    zov_geyser_common::MessagePtr message) const {
  if (auto h = handed(encoder_->publish(std::move(message))); !h) return std::unexpected(h.error());
  return {};
}

}  // namespace zov_geyser_server
