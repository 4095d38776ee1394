#pragma once
// One subscriber connection, from its completed handshake to its end.
//
// The subscriber opens one unidirectional filter stream and sends `Filters`
// messages on it; the server opens the dictionary stream first (when
// dictionaries are enabled) and writes the current dictionary set on it, then
// `nb_of_streams - 1` data streams, and runs the connection's pump (see
// connection_pump.hpp) from the position in the event log taken when the
// connection was accepted. The connection is torn down at the first of: the
// filter reader ending, the pump ending, the connection closing.
//
// `handle_connection` must run on the connection's strand; every task it
// starts runs there too (one connection, one strand), so the filter reader
// hands filters to the pump without a lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/dictionary.hpp"
#include "common/types.hpp"
#include "metrics/plugin_metrics.hpp"
#include "quic/connection.hpp"
#include "runtime/atomic_holder.hpp"
#include "server/event_log.hpp"

namespace zov_geyser_server {

inline constexpr std::size_t kFilterChunkSize = 1350;
inline constexpr uint64_t kMaxNbOfMessages = 1000000;

using PreparedHolder = zov::runtime::AtomicHolder<zov_geyser_common::PreparedDictionaries>;
using SharedPreparedHolder = std::shared_ptr<PreparedHolder>;

// What one subscriber may cost.
struct SubscriberLimits {
  uint64_t max_subscribers = 2000;
  uint64_t max_filters = 10000;
  uint64_t max_filter_bytes = uint64_t{64} << 20;
};

struct ConnectionParams {
  uint64_t nb_of_streams = 32;
  SharedPreparedHolder prepared;
  std::shared_ptr<EventLog> log;
  bool disable_dictionary = false;
  zov::metrics::Metrics metrics;
  SubscriberLimits limits;
};

// Runs the connection to its end, reading the log from `start`; an error only
// for a failed set-up.
// `metrics` is the connection's series; it must outlive the call.
asio::awaitable<std::expected<void, std::string>> handle_connection(zov::quic::Connection connection,
                                                                    EventLog::Cursor start, ConnectionParams params,
                                                                    const zov::metrics::ConnectionMetrics& metrics);

// Why the filter stream ended.
enum class FilterStreamEnd {
  Finished,      // the subscriber finished it: the subscription is over
  Failed,        // reset, or the connection ended
  Malformed,     // a frame that cannot be decoded or can never fit the buffer
  LimitReached,  // more filters, or bytes of them, than `limits` allows
};

// Reads the subscriber's filter stream, handing every `Filters` message's
// filters to `add`, until it ends (see FilterStreamEnd). A subscriber may send
// any number of `Filters` messages, each within the 128 KiB frame buffer;
// they accumulate up to `limits`. `peer` names the subscriber in the log.
asio::awaitable<FilterStreamEnd> read_stream_for_filters(
    zov::quic::RecvStream stream, std::function<void(std::vector<zov_geyser_common::Filter>)> add,
    SubscriberLimits limits = {}, std::string peer = {});

// The frame of a `DictionaryUpdate` for `dictionaries`.
std::vector<uint8_t> dictionary_update_frame(const zov_geyser_common::Dictionaries& dictionaries);

}  // namespace zov_geyser_server
