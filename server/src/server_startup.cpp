/*
 * Starts the QUIC server, takes in its subscribers and shuts it down. server_loop picks the first
 * dictionary set, binds the endpoint, spawns the training tasks unless dictionaries are disabled,
 * starts the encoder, then spawns accept_loop and returns. accept_loop turns connections away at
 * the subscriber limit and gives each of the others a cursor at the log's head and a coroutine on
 * the connection's strand. RunningServer passes the endpoint from startup to shutdown under a
 * lock, so that the two may come in either order.
 */
#include "server/server_startup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/dictionary.hpp"
#include "common/dictionary_trainer.hpp"
#include "common/prepared_dictionaries.hpp"
#include "logger/log.hpp"
#include "logger/repeat_limiter.hpp"
#include "quic/endpoint.hpp"
#include "server/configure_server.hpp"
#include "server/connection_handler.hpp"

namespace zov_geyser_server {
namespace {

using zov_geyser_common::Dictionaries;

// Counts a connection as connected for as long as it lives.
class ConnectedSubscriber {
 public:
  // Counted on construction, which accept_loop does while spawning the handler, so the next
  // connection it accepts already sees this one in the count.
  explicit ConnectedSubscriber(std::shared_ptr<std::atomic<uint64_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  // The source is left with a null count_, so only the last holder counts down. Moving the object
  // into a coroutine's frame keeps a count of 1 at 1 when the emptied source is destroyed; it
  // falls to 0 when the frame goes.
  ConnectedSubscriber(ConnectedSubscriber&& other) noexcept : count_(std::move(other.count_)) {}
  ~ConnectedSubscriber() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> count_;
};

// Runs on the thread that read the Initial.
void report_refused_handshake(const asio::ip::udp::endpoint& peer, std::size_t in_progress) {
  // One limiter for all calls, since the function is a plain callback with no state of its own.
  static zov::logger::RepeatLimiter limiter;
  ZOV_LOG_WARN_LIMITED(limiter, kServerLoopTarget,
                       "refused connection from {}: {} handshakes in progress, as many as allowed",
                       zov::quic::to_string(peer), in_progress);
}

// Runs on the connection's thread; `metrics` is the server's Metrics. A key
// the allow-list refused is counted by the allow-list, as peer_key_not_allowed.
void count_failed_handshake(const void* metrics, const asio::ip::udp::endpoint&, bool refused_by_client_policy) {
  if (refused_by_client_policy) return;
  // The cast has to match the type server_loop stores in on_handshake_failed_context, a const
  // Metrics; the compiler cannot check it through the void pointer.
  static_cast<const zov::metrics::Metrics*>(metrics)->on_handshake_refused(
      zov::metrics::HandshakeRefusal::HandshakeFailed);
}

asio::awaitable<void> accept_loop(std::shared_ptr<zov::quic::Endpoint> endpoint, ConnectionParams params) {
  // Shared with the handlers' ConnectedSubscriber objects, so a connection that outlives this loop
  // can still count itself down.
  auto connected = std::make_shared<std::atomic<uint64_t>>(0);
  zov::logger::RepeatLimiter refusal_limiter;
  for (;;) {
    // The endpoint completes handshakes concurrently and yields established connections.
    auto connection = co_await endpoint->accept();
    if (!connection) break;
    const std::string peer = zov::quic::to_string(connection->remote_address());
    // Only this loop counts up, so no other connection can slip in between the check and the
    // spawn; handlers can only lower the number meanwhile. With max_subscribers at 2, a connection
    // that finds 1 is accepted and makes it 2, and the next one is refused until a handler ends.
    if (const uint64_t now = connected->load(std::memory_order_relaxed); now >= params.limits.max_subscribers) {
      ZOV_LOG_WARN_LIMITED(refusal_limiter, kServerLoopTarget,
                           "refused subscriber {}: {} subscribers connected, as many as max_subscribers allows",
                           peer, now);
      params.metrics.on_handshake_refused(zov::metrics::HandshakeRefusal::TooManySubscribers);
      connection->close(0, "too many subscribers");
      continue;
    }
    ZOV_LOG_INFO(kServerLoopTarget, "received connection from {}", peer);
    params.metrics.on_handshake_accepted();
    // The subscription starts now: what is published while its streams are
    // being opened is delivered once they are.
    auto start = params.log->cursor_at_head();
    // Every task of the connection runs on the connection's strand; its
    // series exist while it is handled.
    auto strand = connection->strand();
    // The strand and `peer` were read out beforehand because the connection is moved away here.
    // Everything is passed as a parameter, which the coroutine's frame keeps; the unnamed
    // ConnectedSubscriber is there only for its destructor, which counts down when that frame is
    // destroyed.
    asio::co_spawn(strand,
                   [](zov::quic::Connection c, EventLog::Cursor from, ConnectionParams p,
                      zov::metrics::ConnectionMetrics metrics, ConnectedSubscriber) -> asio::awaitable<void> {
                     (void)co_await handle_connection(std::move(c), std::move(from), std::move(p), metrics);
                   }(std::move(*connection), std::move(start), params, params.metrics.register_connection(peer),
                     ConnectedSubscriber(connected)),
                   asio::detached);
  }
}

// Connections are spread over the runtime's shards, one thread each, and
// each shard reads the datagrams of its own connections.
std::vector<asio::any_io_executor> connection_contexts(const zov::runtime::Runtime& runtime) {
  std::vector<asio::any_io_executor> contexts;
  for (const auto& shard : runtime.shard_executors()) contexts.emplace_back(shard);
  return contexts;
}

}  // namespace

void RunningServer::set_endpoint(std::shared_ptr<zov::quic::Endpoint> endpoint) {
  std::lock_guard lock(mu_);
  // Shutdown came before the bind had finished and found nothing to close, so the endpoint is
  // closed here instead of being kept.
  if (down_) {
    (void)endpoint->close(0, "server shutting down");
    return;
  }
  endpoint_ = std::move(endpoint);
}

// Waits at most `timeout` for the close to be sent: QuicServer's destructor passes one second, so
// the warning would read 1000 ms.
void RunningServer::shut_down(std::chrono::milliseconds timeout) {
  std::shared_ptr<zov::quic::Endpoint> endpoint;
  {
    std::lock_guard lock(mu_);
    down_ = true;
    // Moved out so that the wait below runs without the lock, and so that a second call finds no
    // endpoint and returns at once.
    endpoint = std::move(endpoint_);
  }
  if (!endpoint) return;
  auto sent = endpoint->close(0, "server shutting down");
  if (sent.wait_for(timeout) != std::future_status::ready)
    ZOV_LOG_WARN(kServerLoopTarget, "not every subscriber was told of the shutdown within {} ms", timeout.count());
}

// g++ 12 inlines Asio's frame allocation (aligned_alloc) and its matching
// operator delete here and then takes them for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<void, std::string>> server_loop(zov::quic::Keypair keypair, ServerSettings settings,
                                                              std::shared_ptr<EventEncoder> encoder,
                                                              zov::runtime::Runtime& runtime,
                                                              zov::runtime::Runtime& background,
                                                              std::shared_ptr<RunningServer> running) {
  const uint64_t nb_of_streams = settings.quic_parameters.max_number_of_streams_per_client;
  const auto& dict_config = settings.dictionary_compression_config;

  auto server_config =
      configure_server(settings.quic_parameters, keypair, settings.allowed_subscribers, settings.metrics);
  if (!server_config) co_return std::unexpected(server_config.error());

  Dictionaries initial = Dictionaries::create(0);
  if (dict_config.disable_dictionary) {
    ZOV_LOG_INFO(kServerLoopTarget, "Dictionary usage is disabled by config");
  } else if (auto loaded = Dictionaries::load_from_file(settings.dictionary_load_path)) {
    ZOV_LOG_INFO(kServerLoopTarget, "Loaded dictionaries from {} (id={})", settings.dictionary_load_path,
                 loaded->get_id());
    initial = std::move(*loaded);
  } else if (loaded.error().kind == zov_geyser_common::DictionaryFileError::Kind::Missing) {
    // A missing file is normal on a first start and is only noted; any other load error is a
    // warning. Both go on with the set created above.
    ZOV_LOG_INFO(kServerLoopTarget, "No existing dictionaries found at {}, starting fresh",
                 settings.dictionary_load_path);
  } else {
    ZOV_LOG_WARN(kServerLoopTarget, "Dictionary file {} is damaged ({}), starting fresh",
                 settings.dictionary_load_path, loaded.error().reason);
  }
  // Read before the set is moved into the holder; metrics and trainer both begin with this id.
  const uint64_t initial_id = initial.get_id();
  settings.metrics.set_dictionary_set_id(initial_id);

  auto prepared = std::make_shared<PreparedHolder>(
      std::make_shared<const zov_geyser_common::PreparedDictionaries>(std::move(initial)));
  auto trainer = std::make_shared<zov_geyser_common::DictionaryTrainer>(dict_config, initial_id);
  // Subscribers get new sets through the events compressed with them; the
  // channel still announces each set to whoever listens.
  auto [dictionary_sender, dictionary_rx] = zov::runtime::make_broadcast<Dictionaries>(2);
  auto [sample_tx, sample_rx] = zov::runtime::make_unbounded<zov_geyser_common::Sample>();

  server_config->connection_executors = connection_contexts(runtime);
  server_config->on_handshake_refused = report_refused_handshake;
  if (settings.metrics.enabled()) {
    server_config->on_handshake_failed = count_failed_handshake;
    // A copy of its own, owned by the configuration, because `settings.metrics` is moved away at
    // the end of this coroutine while handshakes can still fail later.
    server_config->on_handshake_failed_context = std::make_shared<const zov::metrics::Metrics>(settings.metrics);
  }
  auto endpoint = zov::quic::Endpoint::bind(runtime.executor(), settings.address, std::move(*server_config));
  // Nothing has been spawned and the encoder has not been started; start_task answers the error by
  // making the encoder refuse events.
  if (!endpoint) co_return std::unexpected(endpoint.error().message());
  ZOV_LOG_INFO(kServerLoopTarget, "QUIC server listening on {}", zov::quic::to_string((*endpoint)->local_endpoint()));

  // The trainer's tasks start only once there is a server to train for.
  std::optional<zov_geyser_common::SampleSender> samples;
  if (!dict_config.disable_dictionary) {
    // Captures the metrics by value, since training passes go on after this coroutine and its
    // settings are gone.
    auto on_pass = [metrics = settings.metrics](const zov_geyser_common::TrainingPassReport& pass) {
      metrics.on_training_pass(pass.duration);
      metrics.set_dictionary_set_id(pass.set_id);
    };
    // Spawned on `background`, not `runtime`: a training pass holds its thread for seconds and
    // would stall the connections of a shard.
    background.spawn(zov_geyser_common::start_training_task(trainer, std::move(dictionary_sender), prepared,
                                                            settings.dictionary_load_path, std::move(on_pass)));
    background.spawn(zov_geyser_common::run_sample_loop(trainer, std::move(sample_rx)));
    samples = std::move(sample_tx);
  }
  // The encoder shares the holder with the trainer and the connections, so it is copied here and
  // moved only into the last user. `samples` is empty when dictionaries are disabled.
  encoder->start(prepared, std::move(samples), settings.metrics);

  // Done before the accept loop is spawned, so that shut_down can reach the endpoint by the time
  // subscribers are taken in, and before the pointer is moved into that loop.
  running->set_endpoint(*endpoint);
  runtime.spawn(accept_loop(std::move(*endpoint),
                            ConnectionParams{nb_of_streams, std::move(prepared), encoder->log(),
                                             dict_config.disable_dictionary, std::move(settings.metrics),
                                             settings.limits}));
  co_return std::expected<void, std::string>{};
}
#pragma GCC diagnostic pop

}  // namespace zov_geyser_server
