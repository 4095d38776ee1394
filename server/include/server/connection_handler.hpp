#pragma once
// One subscriber connection, from its completed handshake to its end.
//
// The subscriber opens one unidirectional filter stream and sends `Filters`
// messages on it; the server opens the dictionary stream first (when
// dictionaries are enabled) and writes the current dictionary set on it, then
// `nb_of_streams - 1` data streams, each with its stream sender, then starts
// the dispatcher. The connection is torn down at the first of: the filter
// reader ending, the dispatcher ending, the connection closing. Then `do_exit`
// is set and every task of the connection ends on its own; a failed set-up
// sets it too, so that no task it started is left behind.
//
// `handle_connection` must run on the connection's strand; every task it
// starts runs there too (one connection, one strand).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/dictionary.hpp"
#include "common/zov_compress_decompress.hpp"
#include "quic/connection.hpp"
#include "runtime/broadcast.hpp"
#include "server/connection_state.hpp"
#include "server/dispatcher.hpp"
#include "server/quic_server.hpp"

namespace zov_geyser_server {

inline constexpr std::size_t kDictionaryChannelCapacity = 2;
inline constexpr std::size_t kFilterChunkSize = 1350;

using DictionarySender = zov::runtime::BroadcastSender<zov_geyser_common::Dictionaries>;
using DictionaryReceiver = zov::runtime::BroadcastReceiver<zov_geyser_common::Dictionaries>;

struct ConnectionParams {
  uint64_t nb_of_streams = 32;
  SharedPreparedHolder prepared;
  std::optional<zov_geyser_common::SampleSender> sample_sender;  // absent when dictionaries are disabled
  bool disable_dictionary = false;
};

// Runs the connection to its end; an error only for a failed set-up.
asio::awaitable<std::expected<void, std::string>> handle_connection(zov::quic::Connection connection,
                                                                    EventReceiver data_channel_rx,
                                                                    DictionaryReceiver dictionary_receiver,
                                                                    ConnectionParams params);

// Reads the subscriber's filter stream, appending every `Filters` message's
// filters to the connection's list, until the stream ends, fails, carries a
// frame that cannot be decoded or can never fit the buffer, or `do_exit` is set.
asio::awaitable<void> read_stream_for_filters(zov::quic::RecvStream stream, SharedConnectionState state);

// Writes one `DictionaryUpdate` carrying `dictionaries` to `stream`.
asio::awaitable<std::expected<void, std::string>> send_current_dictionary(
    zov::quic::SendStream& stream, const zov_geyser_common::Dictionaries& dictionaries);

// The frame of a `DictionaryUpdate` for `dictionaries`.
std::vector<uint8_t> dictionary_update_frame(const zov_geyser_common::Dictionaries& dictionaries);

}  // namespace zov_geyser_server
