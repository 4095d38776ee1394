/*
 * Binds a QUIC endpoint and hands every connection it accepts to a detached handler of its own.
 * server_loop prepares the server configuration, the first dictionary set and the channels, and
 * spawns tasks only once the bind has succeeded, so an error return leaves none running.
 * accept_loop then goes on until the endpoint yields no connection. Events and dictionary sets
 * reach a connection through receivers resubscribed from the loop's own, while samples travel the
 * other way, through the sender in ConnectionParams to the trainer.
 */
#include "server/quinn_server_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "common/dictionary.hpp"
#include "common/dictionary_trainer.hpp"
#include "common/prepared_dictionaries.hpp"
#include "logger/log.hpp"
#include "quic/endpoint.hpp"
#include "server/configure_server.hpp"
#include "server/connection_handler.hpp"
#include "server/dispatcher.hpp"

namespace zov_geyser_server {
namespace {

using zov_geyser_common::Dictionaries;

// Passed by value, so the loop's coroutine frame owns its share of the endpoint and both first
// receivers until it ends.
struct AcceptLoopParams {
  std::shared_ptr<zov::quic::Endpoint> endpoint;
  EventReceiver data_channel_rx;
  DictionaryReceiver dictionary_rx;
  ConnectionParams connection;
};

asio::awaitable<void> accept_loop(AcceptLoopParams p) {
  auto executor = co_await asio::this_coro::executor;
  // The first receivers of both channels live as long as this loop, so that
  // publishing on either succeeds with or without subscribers.
  for (;;) {
    // The endpoint completes handshakes concurrently and yields established connections.
    auto connection = co_await p.endpoint->accept();
    if (!connection) break;
    ZOV_LOG_INFO(kServerLoopTarget, "received connection from {}", zov::quic::to_string(connection->remote_address()));
    // The lambda captures nothing and takes all it needs as parameters: a coroutine keeps its
    // parameters in its frame, but not the closure, which is destroyed once this statement ends.
    asio::co_spawn(executor,
                   [](zov::quic::Connection c, EventReceiver rx, DictionaryReceiver drx,
                      ConnectionParams params) -> asio::awaitable<void> {
                     (void)co_await handle_connection(std::move(c), std::move(rx), std::move(drx), std::move(params));
                   }(std::move(*connection), p.data_channel_rx.resubscribe(), p.dictionary_rx.resubscribe(),
                     p.connection),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> server_loop(zov::quic::Keypair keypair, ServerSettings settings,
                                                              EventReceiver data_channel_rx,
                                                              zov::runtime::Runtime& runtime) {
  const uint64_t nb_of_streams = settings.quic_parameters.max_number_of_streams_per_client;
  const auto& dict_config = settings.dictionary_compression_config;

  auto server_config = configure_server(settings.quic_parameters, keypair, settings.allowed_subscribers);
  if (!server_config) co_return std::unexpected(server_config.error());

  Dictionaries initial = Dictionaries::create(0);
  if (dict_config.disable_dictionary) {
    ZOV_LOG_INFO(kServerLoopTarget, "Dictionary usage is disabled by config");
  } else if (auto loaded = Dictionaries::load_from_file(settings.dictionary_load_path)) {
    ZOV_LOG_INFO(kServerLoopTarget, "Loaded dictionaries from {} (id={})", settings.dictionary_load_path,
                 loaded->get_id());
    initial = std::move(*loaded);
  } else {
    ZOV_LOG_INFO(kServerLoopTarget, "No existing dictionaries found at {}, starting fresh",
                 settings.dictionary_load_path);
  }
  // Read before the set is moved into the holder below; the trainer is built with this id, whether
  // the set was loaded or fresh.
  const uint64_t initial_id = initial.get_id();

  auto prepared = std::make_shared<PreparedHolder>(
      std::make_shared<const zov_geyser_common::PreparedDictionaries>(std::move(initial)));
  auto trainer = std::make_shared<zov_geyser_common::DictionaryTrainer>(dict_config, initial_id);
  auto [dictionary_sender, dictionary_rx] =
      zov::runtime::make_broadcast<Dictionaries>(kDictionaryChannelCapacity);
  auto [sample_tx, sample_rx] = zov::runtime::make_unbounded<zov_geyser_common::Sample>();

  auto endpoint = zov::quic::Endpoint::bind(runtime.executor(), settings.address, std::move(*server_config));
  if (!endpoint) co_return std::unexpected(endpoint.error().message());

  // The trainer's tasks start only once there is a server to train for.
  std::optional<zov_geyser_common::SampleSender> samples;
  // With dictionaries disabled, `samples` stays empty and neither training task is spawned; the
  // unused channel ends go when this coroutine does.
  if (!dict_config.disable_dictionary) {
    runtime.spawn(zov_geyser_common::start_training_task(trainer, std::move(dictionary_sender), prepared,
                                                         settings.dictionary_load_path));
    runtime.spawn(zov_geyser_common::run_sample_loop(trainer, std::move(sample_rx)));
    samples = std::move(sample_tx);
  }

  runtime.spawn(accept_loop(AcceptLoopParams{
      std::move(*endpoint), std::move(data_channel_rx), std::move(dictionary_rx),
      ConnectionParams{nb_of_streams, std::move(prepared), std::move(samples), dict_config.disable_dictionary}}));
  // Success means the endpoint is bound and the accept loop handed to the runtime, not that the
  // server has finished.
  co_return std::expected<void, std::string>{};
}

}  // namespace zov_geyser_server
