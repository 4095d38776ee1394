#pragma once
// State shared by the tasks of one subscriber connection: the filter reader,
// the dispatcher, the stream senders and the dictionary forwarder.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/types.hpp"
#include "runtime/async_rwlock.hpp"

namespace zov_geyser_server {

struct ConnectionState {
  // Messages queued to this connection's stream senders and not yet written.
  std::atomic<uint64_t> message_enqueued{0};
  // Set at teardown, and by a stream sender that ends; every task then ends.
  std::atomic<bool> do_exit{false};
  // Set by the filter reader (under the write lock) when filters were added.
  std::atomic<bool> filters_updated{false};
  // The subscriber's filters, in the order received; only ever appended to.
  zov::runtime::AsyncRwLock<std::vector<zov_geyser_common::Filter>> filters;
};

using SharedConnectionState = std::shared_ptr<ConnectionState>;

}  // namespace zov_geyser_server
