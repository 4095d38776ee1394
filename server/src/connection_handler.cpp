#include "server/connection_handler.hpp"

#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "common/compression.hpp"
#include "common/message.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/stream_manager.hpp"
#include "common/message_compression.hpp"
#include "logger/log.hpp"
#include "runtime/unbounded_queue.hpp"
#include "server/connection_pump.hpp"
#include "server/server_startup.hpp"

namespace zov_geyser_server {
namespace {

using namespace asio::experimental::awaitable_operators;
using zov_geyser_common::CompressedMessage;

enum class TaskEnd { FilterReader, Pump };
using EndSignal = zov::runtime::QueueSender<TaskEnd>;

// Whether the frame that begins `bytes` fits the filter buffer once complete.
bool frame_can_ever_fit(std::span<const uint8_t> bytes) {
  if (bytes.size() < zov_geyser_common::kFrameHeaderSize) return true;
  uint64_t length;
  std::memcpy(&length, bytes.data(), sizeof length);
  return length <= zov_geyser_common::StreamBuffer::kCapacity - 1 - zov_geyser_common::kFrameHeaderSize;
}

// The reason phrase a subscriber is told when the server ends its subscription.
std::string_view close_reason(TaskEnd which, FilterStreamEnd filters) {
  if (which == TaskEnd::Pump) return "subscription ended by the server";
  switch (filters) {
    case FilterStreamEnd::Finished:
    case FilterStreamEnd::Failed:
      return "";
    case FilterStreamEnd::Malformed:
      return "malformed filter stream";
    case FilterStreamEnd::LimitReached:
      return "filter limit reached";
  }
  return "";
}

}  // namespace

std::vector<uint8_t> dictionary_update_frame(const zov_geyser_common::Dictionaries& dictionaries) {
  // LZ4 needs no dictionary; any prepared set will do.
  static const zov_geyser_common::PreparedDictionaries kNone{zov_geyser_common::Dictionaries::create(0)};
  auto compressed = zov_geyser_common::compress(dictionaries.encode(), zov_geyser_common::lz4_fast(8), kNone);
  CompressedMessage message{zov_geyser_common::wire::DictionaryUpdate{std::move(*compressed)}};
  return std::move(*message.to_binary_stream());
}

asio::awaitable<FilterStreamEnd> read_stream_for_filters(
    zov::quic::RecvStream stream, std::function<void(std::vector<zov_geyser_common::Filter>)> add,
    SubscriberLimits limits, std::string peer) {
  zov_geyser_common::StreamBuffer buffer;
  uint64_t filters_received = 0;
  uint64_t filter_bytes = 0;
  for (;;) {
    auto chunk = co_await stream.read_chunk(kFilterChunkSize);
    if (chunk.is_error()) {
      ZOV_LOG_DEBUG(kServerLoopTarget, "connection closed");
      co_return FilterStreamEnd::Failed;
    }
    if (chunk.is_end()) {
      ZOV_LOG_DEBUG(kServerLoopTarget, "stream closed");
      co_return FilterStreamEnd::Finished;
    }
    if (!buffer.append_bytes(chunk.bytes())) {
      ZOV_LOG_DEBUG(kServerLoopTarget, "filter stream overflows its buffer");
      co_return FilterStreamEnd::Malformed;
    }
    // Decode every complete message now in the buffer.
    while (!buffer.is_empty()) {
      auto bytes = buffer.as_buffer();
      auto frame = CompressedMessage::from_binary_stream(bytes);
      if (std::holds_alternative<zov_geyser_common::FrameIncomplete>(frame)) {
        if (!frame_can_ever_fit(bytes)) {
          ZOV_LOG_DEBUG(kServerLoopTarget, "filter frame too large");
          co_return FilterStreamEnd::Malformed;
        }
        break;
      }
      if (auto* bad = std::get_if<zov_geyser_common::FrameMalformed>(&frame)) {
        ZOV_LOG_DEBUG(kServerLoopTarget, "malformed filter frame: {}", bad->error.message);
        co_return FilterStreamEnd::Malformed;
      }
      auto& decoded = std::get<zov_geyser_common::FrameDecoded>(frame);
      buffer.consume(decoded.consumed);
      auto* filters = std::get_if<zov_geyser_common::wire::Filters>(&decoded.message.value);
      if (!filters) continue;
      filters_received += filters->filters.size();
      filter_bytes += decoded.consumed;
      if (filters_received > limits.max_filters || filter_bytes > limits.max_filter_bytes) {
        ZOV_LOG_WARN(kServerLoopTarget,
                     "subscriber {} sent {} filters in {} bytes, more than max_filters_per_subscriber ({}) or "
                     "max_filter_bytes_per_subscriber ({}) allow: connection closed",
                     peer, filters_received, filter_bytes, limits.max_filters, limits.max_filter_bytes);
        co_return FilterStreamEnd::LimitReached;
      }
      add(std::move(filters->filters));
    }
  }
}

// g++ 12 inlines Asio's frame allocation (aligned_alloc) and its matching
// operator delete here and then takes them for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<void, std::string>> handle_connection(zov::quic::Connection connection,
                                                                    EventLog::Cursor start, ConnectionParams params,
                                                                    const zov::metrics::ConnectionMetrics& metrics) {
  // The connection's strand (see the accept loop): every task started here
  // runs on it too.
  auto executor = co_await asio::this_coro::executor;
  auto [ended_tx, ended_rx] = zov::runtime::make_unbounded<TaskEnd>();

  // Runs on the encoder's thread: it only logs and closes (both thread-safe).
  // Once per connection, which is watched by two readers in turn (below). It
  // may run after this call has returned, while the pump and the filter
  // reader let go: the drop is counted in the connection's series here, on
  // the way out, while they exist.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto on_drop = [connection, dropped] {
    if (dropped->exchange(true)) return;
    ZOV_LOG_ERROR(kServerLoopTarget, "MAX_NB_OF_MESSAGES reached (connection dropped)");
    auto c = connection;
    c.close(0, "backlog limit reached");
  };
  struct CountDrop {
    const zov::metrics::ConnectionMetrics& metrics;
    std::shared_ptr<std::atomic<bool>> dropped;
    ~CountDrop() {
      if (dropped->load()) metrics.on_dropped(zov::metrics::DropReason::BacklogLimit);
    }
  };
  const CountDrop count_drop{metrics, dropped};
  // `start` holds the log from where the connection was accepted: until the
  // pump takes over, a subscriber that does not complete its set-up is behind
  // like one that reads too slowly, and dropped past the same limits.
  struct SetUpReader {
    std::shared_ptr<EventLog> log;
    std::shared_ptr<EventLog::Reader> reader;
    ~SetUpReader() { log->remove_reader(reader); }
  };
  std::optional<SetUpReader> set_up_reader;
  set_up_reader.emplace(params.log, params.log->add_reader(start, on_drop));

  auto filter_stream = co_await connection.accept_uni();
  if (!filter_stream) co_return std::unexpected(filter_stream.error().message());
  ZOV_LOG_INFO(kServerLoopTarget, "accepted stream from {}", zov::quic::to_string(connection.remote_address()));

  // Filters that arrive while the streams are being opened wait here for the
  // pump. Shared with the filter reader, which may outlive this coroutine.
  struct Subscription {
    std::shared_ptr<ConnectionPump> pump;
    std::vector<zov_geyser_common::Filter> early;
  };
  auto subscription = std::make_shared<Subscription>();
  auto add_filters = [subscription](std::vector<zov_geyser_common::Filter> filters) {
    if (subscription->pump) return subscription->pump->add_filters(std::move(filters));
    for (auto& f : filters) subscription->early.push_back(std::move(f));
  };
  auto filters_end = std::make_shared<FilterStreamEnd>(FilterStreamEnd::Failed);
  auto reader = [](zov::quic::RecvStream stream, decltype(add_filters) add, SubscriberLimits limits, std::string peer,
                   std::shared_ptr<FilterStreamEnd> how, EndSignal ended) -> asio::awaitable<void> {
    *how = co_await read_stream_for_filters(std::move(stream), std::move(add), limits, std::move(peer));
    (void)ended.send(TaskEnd::FilterReader);
  };
  asio::co_spawn(executor,
                 reader(std::move(*filter_stream), add_filters, params.limits,
                        zov::quic::to_string(connection.remote_address()), filters_end, ended_tx),
                 asio::detached);
  // A failed set-up closes the connection, which ends the filter reader.
  auto fail = [&connection](const zov::quic::Error& error) {
    connection.close(0, "");
    return std::unexpected(error.message());
  };

  std::optional<zov::quic::SendStream> dictionary_stream;
  std::optional<uint64_t> sent_set;
  if (!params.disable_dictionary) {
    auto opened = co_await connection.open_uni();
    if (!opened) co_return fail(opened.error());
    auto snapshot = params.prepared->load();
    auto frame = params.log->dictionary_frame(snapshot);
    auto sent = co_await opened->write_all(std::move(frame));
    if (!sent) co_return fail(sent.error());
    sent_set = snapshot->get_id();
    dictionary_stream = std::move(*opened);
  }

  const uint64_t nb_data_streams = params.nb_of_streams == 0 ? 0 : params.nb_of_streams - 1;
  std::vector<zov::quic::SendStream> data_streams;
  for (uint64_t i = 0; i < nb_data_streams; ++i) {
    auto stream = co_await connection.open_uni();
    if (!stream) co_return fail(stream.error());
    data_streams.push_back(std::move(*stream));
  }

  const bool had_dictionary_stream = dictionary_stream.has_value();
  auto pump = std::make_shared<ConnectionPump>(
      params.log, std::move(start),
      std::make_unique<StreamFrameOutput>(std::move(dictionary_stream), std::move(data_streams)), sent_set,
      &metrics);
  pump->add_filters(std::move(subscription->early));
  subscription->pump = pump;
  pump->watch_limits(on_drop);
  set_up_reader.reset();
  auto run_pump = [](std::shared_ptr<ConnectionPump> p, EndSignal ended) -> asio::awaitable<void> {
    (void)co_await p->run();
    (void)ended.send(TaskEnd::Pump);
  };
  asio::co_spawn(executor, run_pump(pump, ended_tx), asio::detached);

  auto first = co_await (ended_rx.recv() || connection.closed());
  if (first.index() == 1) {
    ZOV_LOG_INFO(kServerLoopTarget, "connection closed");
  } else if (std::get<0>(first) == TaskEnd::FilterReader) {
    ZOV_LOG_INFO(kServerLoopTarget, "filters task finished");
  } else {
    ZOV_LOG_INFO(kServerLoopTarget, "dispatcher task finished");
  }
  pump->stop();
  if (had_dictionary_stream) ZOV_LOG_INFO(kServerLoopTarget, "dictionary sending task closed for connection");
  // The subscription is over: close the connection rather than wait for the
  // peer, so that a dropped subscriber is told and its streams' data freed.
  if (first.index() == 0) {
    const TaskEnd which = std::get<0>(first).value_or(TaskEnd::Pump);
    if (which == TaskEnd::FilterReader &&
        (*filters_end == FilterStreamEnd::Malformed || *filters_end == FilterStreamEnd::LimitReached))
      metrics.on_dropped(zov::metrics::DropReason::InvalidFilters);
    connection.close(0, close_reason(which, *filters_end));
  }
  co_return std::expected<void, std::string>{};
}

#pragma GCC diagnostic pop

}  // namespace zov_geyser_server
