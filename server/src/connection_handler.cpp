#include "server/connection_handler.hpp"

#include <chrono>
#include <cstring>
#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/compression.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/zov_compress_decompress.hpp"
#include "common/message.hpp"
#include "common/stream_manager.hpp"
#include "logger/log.hpp"
#include "runtime/unbounded_queue.hpp"
#include "server/quinn_server_loop.hpp"
#include "sdk/codec.hpp"

namespace zov_geyser_server {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zov_geyser_common::CompressedMessage;

enum class TaskEnd { FilterReader, Dispatcher };
using EndSignal = zov::runtime::QueueSender<TaskEnd>;

// Whether the frame that begins `bytes` fits the filter buffer once complete.
bool frame_can_ever_fit(std::span<const uint8_t> bytes) {
  if (bytes.size() < zov_geyser_common::kFrameHeaderSize) return true;
  uint64_t length;
  std::memcpy(&length, bytes.data(), sizeof length);
  return length <= zov_geyser_common::StreamBuffer::kCapacity - 1 - zov_geyser_common::kFrameHeaderSize;
}

// Runs `task`, then reports that it ended.
asio::awaitable<void> signal_when_done(asio::awaitable<void> task, EndSignal ended, TaskEnd which) {
  co_await std::move(task);
  (void)ended.send(which);
}

// Forwards every new dictionary set to the subscriber. A forwarder that lags
// behind the channel carries on with the sets still retained, so that the
// subscriber always gets the set its payloads name.
asio::awaitable<void> forward_dictionaries(DictionaryReceiver receiver, zov::quic::SendStream stream,
                                           SharedConnectionState state) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    if (state->do_exit.load(std::memory_order_relaxed)) break;
    tick.expires_after(1s);
    auto raced = co_await (receiver.recv() || tick.async_wait(asio::use_awaitable));
    if (raced.index() == 1) continue;
    auto& next = std::get<0>(raced);
    if (!next) {
      if (next.error().kind == zov::runtime::RecvError::Kind::Lagged) continue;
      break;
    }
    if (state->do_exit.load(std::memory_order_relaxed)) break;
    if (!co_await send_current_dictionary(stream, *next)) break;
  }
  ZOV_LOG_INFO(kServerLoopTarget, "dictionary sending task closed for connection");
}

}  // namespace

std::vector<uint8_t> dictionary_update_frame(const zov_geyser_common::Dictionaries& dictionaries) {
  // LZ4 needs no dictionary; any prepared set will do.
  static const zov_geyser_common::PreparedDictionaries kNone{zov_geyser_common::Dictionaries::create(0)};
  auto compressed = zov_geyser_common::compress(dictionaries.encode(), zov_geyser_common::lz4_fast(8), kNone);
  CompressedMessage message{zov_geyser_common::wire::DictionaryUpdate{std::move(*compressed)}};
  return std::move(*message.to_binary_stream());
}

asio::awaitable<std::expected<void, std::string>> send_current_dictionary(
    zov::quic::SendStream& stream, const zov_geyser_common::Dictionaries& dictionaries) {
  auto written = co_await stream.write_all(dictionary_update_frame(dictionaries));
  if (!written) co_return std::unexpected(written.error().message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> read_stream_for_filters(zov::quic::RecvStream stream, SharedConnectionState state) {
  zov_geyser_common::StreamBuffer buffer;
  for (;;) {
    if (state->do_exit.load(std::memory_order_relaxed)) {
      ZOV_LOG_DEBUG(kServerLoopTarget, "exiting read_stream_for_filters");
      co_return;
    }
    auto chunk = co_await stream.read_chunk(kFilterChunkSize);
    if (chunk.is_error()) {
      ZOV_LOG_DEBUG(kServerLoopTarget, "connection closed");
      co_return;
    }
    if (chunk.is_end()) {
      ZOV_LOG_DEBUG(kServerLoopTarget, "stream closed");
      co_return;
    }
    if (!buffer.append_bytes(chunk.bytes())) {
      ZOV_LOG_DEBUG(kServerLoopTarget, "filter stream overflows its buffer");
      co_return;
    }
    // Decode every complete message now in the buffer.
    while (!buffer.is_empty()) {
      auto bytes = buffer.as_buffer();
      auto frame = CompressedMessage::from_binary_stream(bytes);
      if (std::holds_alternative<zov_geyser_common::FrameIncomplete>(frame)) {
        if (!frame_can_ever_fit(bytes)) {
          ZOV_LOG_DEBUG(kServerLoopTarget, "filter frame too large");
          co_return;
        }
        break;
      }
      if (auto* bad = std::get_if<zov_geyser_common::FrameMalformed>(&frame)) {
        ZOV_LOG_DEBUG(kServerLoopTarget, "malformed filter frame: {}", bad->error.message);
        co_return;
      }
      auto& decoded = std::get<zov_geyser_common::FrameDecoded>(frame);
      buffer.consume(decoded.consumed);
      if (auto* filters = std::get_if<zov_geyser_common::wire::Filters>(&decoded.message.value)) {
        auto guard = co_await state->filters.write();
        for (auto& f : filters->filters) guard->push_back(std::move(f));
        state->filters_updated.store(true, std::memory_order_release);
      }
    }
  }
}

asio::awaitable<std::expected<void, std::string>> handle_connection(zov::quic::Connection connection,
                                                                    EventReceiver data_channel_rx,
                                                                    DictionaryReceiver dictionary_receiver,
                                                                    ConnectionParams params) {
  // The connection's strand (see the accept loop): every task started here
  // runs on it too.
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ConnectionState>();
  auto [ended_tx, ended_rx] = zov::runtime::make_unbounded<TaskEnd>();

  auto filter_stream = co_await connection.accept_uni();
  if (!filter_stream) co_return std::unexpected(filter_stream.error().message());
  ZOV_LOG_INFO(kServerLoopTarget, "accepted stream from {}", zov::quic::to_string(connection.remote_address()));

  // From here on a failed set-up must stop what it started.
  struct ExitOnFailure {
    SharedConnectionState state;
    bool armed = true;
    ~ExitOnFailure() {
      if (armed) state->do_exit.store(true, std::memory_order_relaxed);
    }
  } exit_on_failure{state};

  asio::co_spawn(executor,
                 signal_when_done(read_stream_for_filters(std::move(*filter_stream), state), ended_tx,
                                  TaskEnd::FilterReader),
                 asio::detached);

  if (!params.disable_dictionary) {
    auto dictionary_stream = co_await connection.open_uni();
    if (!dictionary_stream) co_return std::unexpected(dictionary_stream.error().message());
    auto snapshot = params.prepared->load();
    if (auto sent = co_await send_current_dictionary(*dictionary_stream, snapshot->dictionaries()); !sent)
      co_return std::unexpected(sent.error());
    asio::co_spawn(executor,
                   forward_dictionaries(std::move(dictionary_receiver), std::move(*dictionary_stream), state),
                   asio::detached);
  }

  const uint64_t nb_data_streams = params.nb_of_streams == 0 ? 0 : params.nb_of_streams - 1;
  std::deque<MessageQueueSender> senders;
  for (uint64_t i = 0; i < nb_data_streams; ++i) {
    auto stream = co_await connection.open_uni();
    if (!stream) co_return std::unexpected(stream.error().message());
    senders.push_back(create_sender(executor, std::move(*stream), state, params.prepared, params.sample_sender));
  }

  asio::co_spawn(executor,
                 signal_when_done(run_dispatcher(std::move(senders), std::move(data_channel_rx), state), ended_tx,
                                  TaskEnd::Dispatcher),
                 asio::detached);
  exit_on_failure.armed = false;

  auto first = co_await (ended_rx.recv() || connection.closed());
  if (first.index() == 1) {
    ZOV_LOG_INFO(kServerLoopTarget, "connection closed");
  } else if (std::get<0>(first) == TaskEnd::FilterReader) {
    ZOV_LOG_INFO(kServerLoopTarget, "filters task finished");
  } else {
    ZOV_LOG_INFO(kServerLoopTarget, "dispatcher task finished");
  }
  state->do_exit.store(true, std::memory_order_relaxed);
  // The subscription is over: close the connection rather than wait for the
  // other tasks to let go of it. A stream sender stuck on a subscriber that
  // stopped reading would otherwise hold the connection, and its queued
  // messages, for as long as that subscriber keeps acknowledging packets.
  if (first.index() == 0) connection.close(0, "");
  co_return std::expected<void, std::string>{};
}

}  // namespace zov_geyser_server
