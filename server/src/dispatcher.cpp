/*
 * Spreads one connection's events over its streams. `run_dispatcher` takes events from the data
 * channel, shapes each with the first filter that accepts it, and hands them in turn to the queues
 * made by `create_sender`. Behind each queue a detached coroutine compresses, serializes and
 * writes the messages to its own stream. Both sides share the connection state: `do_exit` ends
 * them, `message_enqueued` bounds the backlog, and `filters_updated` asks for a new copy of the
 * filters.
 */
#include "server/dispatcher.hpp"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/filters.hpp"
#include "logger/log.hpp"
#include "server/quinn_server_loop.hpp"

namespace zov_geyser_server {
namespace {

using namespace std::chrono_literals;
using zov_geyser_common::MessagePtr;

// Bounds how long an idle wait can hide a set `do_exit`, in the senders and in the dispatcher
// alike.
constexpr auto kExitCheckInterval = 1s;

asio::awaitable<void> run_stream_sender(zov::quic::SendStream stream,
                                        zov::runtime::QueueReceiver<MessagePtr> queue, SharedConnectionState state,
                                        SharedPreparedHolder prepared,
                                        std::optional<zov_geyser_common::SampleSender> sample_sender) {
  for (;;) {
    auto next = co_await queue.recv_for(kExitCheckInterval);
    if (next) {
      // One snapshot per message: every payload of it uses the same set.
      auto dictionaries = prepared->load();
      auto compressed = channel_message_to_message(**next, *dictionaries, sample_sender);
      // Lets go of the message before the write, which may suspend for long on a slow stream.
      next->reset();
      if (!compressed) {
        ZOV_LOG_ERROR(kServerLoopTarget, "Error compressing message");
        continue;
      }
      auto frame = compressed->to_binary_stream();
      if (!frame) {
        ZOV_LOG_ERROR(kServerLoopTarget, "Error encoding message: {}", frame.error().message);
        continue;
      }
      auto written = co_await stream.write_all(std::move(*frame));
      if (!written) {
        ZOV_LOG_DEBUG(kServerLoopTarget, "Error while sending message : {}", written.error().message());
        break;
      }
      state->message_enqueued.fetch_sub(1, std::memory_order_relaxed);
    } else if (next.error() == zov::runtime::QueueRecvError::Closed) {
      break;
    }
    // A wait that timed out comes here too, so a sender with an empty queue still sees the flag.
    if (state->do_exit.load(std::memory_order_relaxed)) break;
  }
  // However the loop ended, the whole connection follows: the dispatcher and the other senders
  // read the same flag.
  state->do_exit.store(true, std::memory_order_relaxed);
}

// The dispatcher's private copy of the filter list.
asio::awaitable<std::vector<zov_geyser_common::Filter>> copy_filters(ConnectionState& state) {
  // The guard is held only while the list is copied, so matching events later needs no lock.
  auto guard = co_await state.filters.read();
  co_return *guard;
}

}  // namespace

std::optional<zov_geyser_common::CompressedMessage> channel_message_to_message(
    const zov_geyser_common::Message& message, const zov_geyser_common::PreparedDictionaries& prepared,
    const std::optional<zov_geyser_common::SampleSender>& sample_sender) {
  auto compressed = zov_geyser_common::compress_message(message, prepared, sample_sender);
  if (!compressed) {
    ZOV_LOG_ERROR(kServerLoopTarget, "Error compressing message: {}",
                  zov_geyser_common::debug_string(compressed.error()));
    return std::nullopt;
  }
  return std::move(*compressed);
}

// The queue is unbounded, so sending never waits for the stream; the limit is kept by the count in
// `run_dispatcher`. The coroutine outlives this call and therefore owns all it is given.
MessageQueueSender create_sender(asio::any_io_executor strand, zov::quic::SendStream stream,
                                 SharedConnectionState state, SharedPreparedHolder prepared,
                                 std::optional<zov_geyser_common::SampleSender> sample_sender) {
  auto [tx, rx] = zov::runtime::make_unbounded<MessagePtr>();
  asio::co_spawn(strand,
                 run_stream_sender(std::move(stream), std::move(rx), std::move(state), std::move(prepared),
                                   std::move(sample_sender)),
                 asio::detached);
  return std::move(tx);
}

asio::awaitable<void> run_dispatcher(std::deque<MessageQueueSender> senders, EventReceiver data_channel_rx,
                                     SharedConnectionState state) {
  using namespace asio::experimental::awaitable_operators;
  auto filters = co_await copy_filters(*state);
  asio::steady_timer tick(co_await asio::this_coro::executor);

  for (;;) {
    if (state->do_exit.load(std::memory_order_relaxed)) co_return;
    // Wait for the next event, but look at `do_exit` at least once per second.
    auto got = data_channel_rx.try_recv();
    // Stays "closed" unless a branch below replaces it, which covers a `try_recv` error that is
    // neither Empty nor Lagged.
    std::expected<MessagePtr, zov::runtime::RecvError> event = std::unexpected(zov::runtime::RecvError::closed());
    if (got) {
      event = std::move(*got);
    } else if (got.error().kind == zov::runtime::TryRecvError::Kind::Empty) {
      // The timer is armed only when nothing is waiting; a backlog is drained without it.
      tick.expires_after(kExitCheckInterval);
      auto raced = co_await (data_channel_rx.recv() || tick.async_wait(asio::use_awaitable));
      // Index 1 means the timer won: there is no event, only `do_exit` to look at again.
      if (raced.index() == 1) continue;
      event = std::move(std::get<0>(raced));
    } else if (got.error().kind == zov::runtime::TryRecvError::Kind::Lagged) {
      event = std::unexpected(zov::runtime::RecvError::lagged(got.error().skipped));
    }

    if (state->filters_updated.load(std::memory_order_acquire)) {
      // Cleared before the copy: an update that raises the flag during the copy causes another one
      // at the next event. Cleared afterwards, that update would be lost.
      state->filters_updated.store(false, std::memory_order_release);
      filters = co_await copy_filters(*state);
    }
    // A lagged receiver ends the dispatcher just as a closed channel does.
    if (!event) {
      ZOV_LOG_DEBUG(kServerLoopTarget, "data channel closed");
      co_return;
    }

    if (const auto* filter = zov_geyser_common::first_accepting(filters, **event)) {
      MessagePtr shaped = filter->transform(std::move(*event));
      if (senders.empty()) {
        ZOV_LOG_ERROR(kServerLoopTarget, "NB_OF_STREAMS is not enough");
        co_return;
      }
      // Round robin: with queues A, B, C the first message goes to A and leaves B, C, A. Events no
      // filter accepts don't move the turn.
      MessageQueueSender sender = std::move(senders.front());
      senders.pop_front();
      // A refused queue (its sender ended) drops the message; `do_exit` is set then.
      (void)sender.send(std::move(shaped));
      senders.push_back(std::move(sender));
      state->message_enqueued.fetch_add(1, std::memory_order_relaxed);
    }
    // One count covers all the queues together; exactly `kMaxNbOfMessages` still passes.
    if (state->message_enqueued.load(std::memory_order_relaxed) > kMaxNbOfMessages) {
      ZOV_LOG_ERROR(kServerLoopTarget, "MAX_NB_OF_MESSAGES reached (connection dropped)");
      co_return;
    }
  }
}

}  // namespace zov_geyser_server
