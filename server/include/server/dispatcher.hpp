#pragma once
// The dispatcher and the stream senders of one connection.
//
// The dispatcher reads every event from the connection's receiver of the event
// channel, keeps those the subscriber's filters accept (the first accepting
// filter decides and shapes the message), and hands them in strict rotation to
// the stream senders. Each stream sender owns one data stream: it compresses
// each message with the dictionary set current at that moment, encodes it as
// one frame and writes it. `message_enqueued` counts queued, unwritten
// messages; above 1000000 the dispatcher drops the subscriber.
//
// Every task here ends on its own: the dispatcher when the event channel closes
// or lags, when it has no stream to send to, when the backlog limit is passed or
// when the connection is torn down (`do_exit`); a stream sender when its write
// fails, when its queue is closed or when it sees `do_exit` (checked at least
// once per second). A sender that ends sets `do_exit`.
//
// Threading: the dispatcher and the stream senders run on the connection's
// strand (see quic/connection.hpp), so their races of waits are sound.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/channel_message.hpp"
#include "common/message.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/zov_compress_decompress.hpp"
#include "quic/stream.hpp"
#include "runtime/atomic_holder.hpp"
#include "runtime/unbounded_queue.hpp"
#include "server/connection_state.hpp"
#include "server/quic_server.hpp"

namespace zov_geyser_server {

inline constexpr uint64_t kMaxNbOfMessages = 1000000;

using PreparedHolder = zov::runtime::AtomicHolder<zov_geyser_common::PreparedDictionaries>;
using SharedPreparedHolder = std::shared_ptr<PreparedHolder>;
using MessageQueueSender = zov::runtime::QueueSender<zov_geyser_common::MessagePtr>;

// Starts a stream sender on `stream`, running on the connection's `strand`;
// returns the sending end of its queue.
MessageQueueSender create_sender(asio::any_io_executor strand, zov::quic::SendStream stream,
                                 SharedConnectionState state, SharedPreparedHolder prepared,
                                 std::optional<zov_geyser_common::SampleSender> sample_sender);

// Runs the dispatcher until one of its end conditions (see above).
asio::awaitable<void> run_dispatcher(std::deque<MessageQueueSender> senders, EventReceiver data_channel_rx,
                                     SharedConnectionState state);

// Compresses `message`; logs and yields nothing on failure.
std::optional<zov_geyser_common::CompressedMessage> channel_message_to_message(
    const zov_geyser_common::Message& message, const zov_geyser_common::PreparedDictionaries& prepared,
    const std::optional<zov_geyser_common::SampleSender>& sample_sender);

}  // namespace zov_geyser_server
