#pragma once
// Internal: the state of one stream. Touched only on its connection's strand,
// except `id`, which never changes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "quic/error.hpp"
#include "quic/stream.hpp"
#include "runtime/waiter.hpp"

namespace zov::quic::detail {

using zov::runtime::Waiter;

struct StreamState {
  explicit StreamState(int64_t stream_id, bool local) : id(stream_id), locally_opened(local) {}

  const int64_t id;
  const bool locally_opened;
  bool closed = false;  // the transport has forgotten the stream

  // ---- send side (streams we opened) ----
  struct Chunk {
    Chunk(SharedBytes shared, uint64_t at) : bytes(std::move(shared)), offset(at) {}
    // Never empty; may be queued on other streams too. Its pointer and size
    // are held here, not in the shared block: the flush reads them for every
    // packet, and the block was written on another thread.
    SharedBytes bytes;
    uint64_t offset;  // stream offset of the first byte
    uint64_t end() const { return offset + bytes.size(); }
  };
  // Queued bytes, oldest first; a chunk stays until the peer acknowledges all of it.
  std::deque<Chunk> chunks;
  size_t unsent_chunk = 0;  // index of the chunk holding the first unsent byte
  size_t unsent_pos = 0;    // position of that byte in its chunk
  uint64_t queued_end = 0;
  uint64_t sent_end = 0;
  uint64_t acked_end = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool in_ready_list = false;
  bool urgent = false;  // served before the other streams
  bool flow_blocked = false;             // waiting for MAX_STREAM_DATA
  std::optional<uint64_t> stopped_code;  // the peer sent STOP_SENDING
  std::optional<uint64_t> reset_code;    // we sent RESET_STREAM
  bool send_handle_gone = false;
  // Read by writers on any thread: cleared on the strand once the stream takes
  // no more bytes (finished, reset, stopped or closed).
  std::atomic<bool> writes_open{true};
  std::vector<Waiter<std::expected<void, Error>>> finish_waiters;

  bool send_abandoned() const { return stopped_code || reset_code; }
  bool has_unsent() const {
    return !send_abandoned() && !closed && (sent_end < queued_end || (fin_queued && !fin_sent));
  }
  // Describes the unsent bytes in up to `max` vectors, stopping once they
  // hold `enough` bytes (what one packet can take); returns the count and
  // whether they reach the end of what is queued.
  size_t unsent_vectors(ngtcp2_vec* vec, size_t max, size_t enough, bool& reaches_end) const {
    size_t n = 0;
    size_t idx = unsent_chunk;
    size_t pos = unsent_pos;
    size_t total = 0;
    while (idx < chunks.size() && n < max && total < enough) {
      const Chunk& c = chunks[idx];
      vec[n].base = const_cast<uint8_t*>(c.bytes.data()) + pos;
      vec[n].len = c.bytes.size() - pos;
      total += vec[n].len;
      ++n;
      ++idx;
      pos = 0;
    }
    reaches_end = idx >= chunks.size();
    return n;
  }
  void advance_unsent(uint64_t bytes) {
    sent_end += bytes;
    while (bytes > 0) {
      const size_t left = chunks[unsent_chunk].bytes.size() - unsent_pos;
      if (bytes < left) {
        unsent_pos += bytes;
        bytes = 0;
      } else {
        bytes -= left;
        ++unsent_chunk;
        unsent_pos = 0;
      }
    }
  }
  // The peer acknowledged everything before `end`.
  void acknowledge_until(uint64_t end) {
    acked_end = std::max(acked_end, end);
    while (!chunks.empty() && unsent_chunk > 0 && chunks.front().end() <= acked_end) {
      chunks.pop_front();
      --unsent_chunk;
    }
  }
  uint64_t unacked_bytes() const { return queued_end - acked_end; }

  // ---- receive side (streams the peer opened) ----
  std::deque<std::vector<uint8_t>> received;  // the last may be kept empty (see the reading side)
  size_t received_front_pos = 0;
  uint64_t buffered = 0;
  uint64_t received_total = 0;  // bytes buffered since the stream began
  bool fin_received = false;
  bool end_delivered = false;
  std::optional<uint64_t> peer_reset_code;
  bool read_stopped = false;  // we sent STOP_SENDING, or the handle is gone
  bool in_received_batch = false;
  bool credit_returned = false;  // the peer may open another stream in its place
  Waiter<ReadResult> read_waiter;
  size_t read_max = 0;
};

}  // namespace zov::quic::detail
