// Stream operations of a connection: opening and accepting, writing with the
// send window, reading with flow-control credit, resets and stops.

#include <algorithm>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "connection_core.hpp"

namespace zov::quic::detail {
namespace {

// Capacity reserved for each block of received bytes; a single run longer than this gets a block
// of its own length. Many datagram runs are appended to one block, so the allocation is shared
// among them.
constexpr size_t kReceiveBlock = 64 * 1024;
// A stream that has received this much keeps its last receive block when the
// reader empties it, and hands the reader copies of what a block holds until
// the block is at least half full: a block taken by each read would be
// allocated and freed whole for each of the stream's datagram runs.
constexpr uint64_t kBusyStreamBytes = 1u << 20;

// Ends the wait of `token`, if it is among `waiters`, with `cancelled`.
template <typename Deque, typename W, typename V>
void cancel_in(Deque& waiters, const W& token, V cancelled) {
  // At most one waiter matches, so the search ends there. A token that is no longer queued,
  // because its wait has already been completed, is silently ignored.
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (*it == token) {
      it->complete(std::move(cancelled));
      waiters.erase(it);
      return;
    }
  }
}

// The same for waiters of a result: they end with the cancellation error.
template <typename Deque, typename W>
void cancel_in(Deque& waiters, const W& token) {
  cancel_in(waiters, token, std::unexpected(Error::cancelled()));
}

// The code goes in twice: as hex in the text for people, so 256 reads as 0x100, and as a plain
// number for callers that act on it.
Error stopped_error(uint64_t code) {
  return Error(Error::Kind::StreamStopped, fmt::format("stream stopped by peer: application error {:#x}", code),
               code);
}

Error reset_error(uint64_t code) {
  return Error(Error::Kind::StreamReset, fmt::format("stream reset locally: application error {:#x}", code), code);
}

}  // namespace

// Null means the stream is unknown or already closed, since cb_stream_close takes it out of the
// map. The transport callbacks treat that as nothing to do and return 0.
std::shared_ptr<StreamState> ConnectionCore::find_stream(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Opening and accepting

asio::awaitable<ConnectionCore::StreamResult> ConnectionCore::open_uni() {
  // The captured `self` keeps the connection alive for as long as the wait may touch it. The
  // lambdas are handed to suspend together with strand_, which guards the waiter queues and stream
  // state used here without a lock.
  auto self = shared_from_this();
  return suspend<StreamResult>(
      strand_,
      [self](Waiter<StreamResult> waiter) {
        if (waiter.cancel_requested()) { waiter.complete(std::unexpected(Error::cancelled())); return; }
        if (self->error_) { waiter.complete(std::unexpected(*self->error_)); return; }
        // Queued even when a stream could be opened at once: try_open_streams serves the queue
        // from the front, so earlier callers get their streams first.
        self->open_waiters_.push_back(std::move(waiter));
        self->try_open_streams();
      },
      [self](const auto& token) { cancel_in(self->open_waiters_, token); });
}

// Opens streams for waiters in order until the queue is empty or the peer's limit is reached.
// Before the handshake is done the loop does not run and the waiters stay queued.
void ConnectionCore::try_open_streams() {
  while (!open_waiters_.empty() && conn_ && state_ == State::Established) {
    int64_t id = -1;
    int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    // The waiter is still at the front here, because it is taken out only after this check. It
    // keeps its place for the next attempt.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // wait for MAX_STREAMS
    auto waiter = std::move(open_waiters_.front());
    open_waiters_.pop_front();
    // Any other failure ends this one waiter with an error, and the loop goes on to the next.
    if (rv != 0) {
      waiter.complete(std::unexpected(
          Error(Error::Kind::InvalidState, fmt::format("could not open a stream: {}", ngtcp2_strerror(rv)))));
      continue;
    }
    auto stream = std::make_shared<StreamState>(id, true);
    streams_.emplace(id, stream);
    waiter.complete(stream);
  }
}

int ConnectionCore::cb_stream_open(int64_t stream_id) {
  // Streams opened locally are registered by try_open_streams; going on would offer them to
  // accept_uni as if the peer had opened them.
  if (ngtcp2_conn_is_local_stream(conn_, stream_id)) return 0;
  auto stream = std::make_shared<StreamState>(stream_id, false);
  streams_.emplace(stream_id, stream);
  // Streams and accept waiters are not queued at the same time: a new stream goes to a waiter
  // first, and accept_uni waits only when incoming_ is empty.
  if (!accept_waiters_.empty()) {
    auto waiter = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    waiter.complete(stream);
  } else {
    incoming_.push_back(std::move(stream));
  }
  return 0;
}

asio::awaitable<ConnectionCore::StreamResult> ConnectionCore::accept_uni() {
  auto self = shared_from_this();
  return suspend<StreamResult>(
      strand_,
      [self](Waiter<StreamResult> waiter) {
        if (waiter.cancel_requested()) { waiter.complete(std::unexpected(Error::cancelled())); return; }
        // Checked before the connection error, so streams that arrived before the connection ended
        // can still be accepted.
        if (!self->incoming_.empty()) {
          auto stream = std::move(self->incoming_.front());
          self->incoming_.pop_front();
          waiter.complete(std::move(stream));
          return;
        }
        if (self->error_) { waiter.complete(std::unexpected(*self->error_)); return; }
        self->accept_waiters_.push_back(std::move(waiter));
      },
      [self](const auto& token) { cancel_in(self->accept_waiters_, token); });
}

// The result is itself an Error, the reason the connection ended, so a cancelled wait yields
// Error::cancelled() as its plain value and needs the three-argument cancel_in.
asio::awaitable<Error> ConnectionCore::wait_closed() {
  auto self = shared_from_this();
  return suspend<Error>(
      strand_,
      [self](Waiter<Error> waiter) {
        if (waiter.cancel_requested()) { waiter.complete(Error::cancelled()); return; }
        if (self->error_) { waiter.complete(*self->error_); return; }
        self->closed_waiters_.push_back(std::move(waiter));
      },
      [self](const auto& token) { cancel_in(self->closed_waiters_, token, Error::cancelled()); });
}

// ---------------------------------------------------------------------------
// Sending

void ConnectionCore::mark_ready(const std::shared_ptr<StreamState>& stream) {
  // in_ready_list keeps a stream from standing in ready_ twice. A flow-blocked stream is left out
  // until cb_extend_max_stream_data clears the flag and calls this again.
  if (stream->in_ready_list || !stream->has_unsent() || stream->flow_blocked) return;
  stream->in_ready_list = true;
  if (stream->urgent) {
    ready_.push_front(stream);
  } else {
    ready_.push_back(stream);
  }
}

void ConnectionCore::set_urgent(std::shared_ptr<StreamState> stream) {
  asio::post(strand_, [self = shared_from_this(), stream = std::move(stream)] {
    // Set even if the stream has nothing to send now, so that each later mark_ready puts it at the
    // front.
    stream->urgent = true;
    if (!stream->in_ready_list) return self->mark_ready(stream);
    // Already waiting its turn: it moves to the front of the line.
    std::erase(self->ready_, stream);
    // Must be cleared after the erase, or mark_ready would take the stream as still listed and it
    // would drop out of the line.
    stream->in_ready_list = false;
    self->mark_ready(stream);
  });
}

// May be called from any thread. Refused leaves `bytes` untouched, while both other results mean
// they were taken. The two flags are an early check: a stream can still end before the strand sees
// the bytes, and they are then dropped without an error from this call.
ConnectionCore::Submit ConnectionCore::try_submit(const std::shared_ptr<StreamState>& stream,
                                                  SharedBytes& bytes) {
  if (!writes_open_.load(std::memory_order_acquire) || !stream->writes_open.load(std::memory_order_acquire))
    return Submit::Refused;
  const uint64_t size = bytes.size();
  uint64_t unacked;
  if (size > 0 && strand_.running_in_this_thread()) {
    // A writer on the connection's own strand queues in place: no lock, no
    // hand-off. What other threads submitted before goes first.
    drain_submissions();
    // fetch_add returns the value before the addition, so adding `size` gives the total with this
    // write included. With 700 counted and a write of 200, `unacked` is 900, which is what the
    // window check needs.
    unacked = unacked_.fetch_add(size, std::memory_order_acq_rel) + size;
    if (error_ || stream->closed || stream->send_abandoned() || stream->fin_queued) {
      release_unacked(size);  // dropped, as a drain would drop it
      wake_window_waiters();
    } else {
      queue_on_stream(stream, std::move(bytes));
      schedule_flush();
    }
    return within_window(unacked) ? Submit::Queued : Submit::QueuedOverWindow;
  }
  {
    // Counted before the strand can see the bytes, so that dropping them
    // there never subtracts what was not yet added.
    std::lock_guard lock(submissions_mu_);
    unacked = unacked_.fetch_add(size, std::memory_order_acq_rel) + size;
    if (size > 0) submissions_.push_back({stream, std::move(bytes)});
  }
  // Only the submission that turns the flag from false to true posts a drain, so a burst of writes
  // costs one hand-off to the strand.
  if (size > 0 && !drain_posted_.exchange(true, std::memory_order_acq_rel)) {
    asio::post(strand_, [self = shared_from_this()] {
      // Cleared before the drain: bytes submitted while it runs then post another one. Cleared
      // afterwards, bytes that just missed the swap could sit in submissions_ with nothing to
      // collect them.
      self->drain_posted_.store(false, std::memory_order_release);
      self->flush();  // drains first
    });
  }
  return within_window(unacked) ? Submit::Queued : Submit::QueuedOverWindow;
}

// Moves what other threads submitted onto the streams, in submission order. Operations on the
// strand that write to or end a send side call this first, so that earlier submissions take effect
// before them.
void ConnectionCore::drain_submissions() {
  {
    std::lock_guard lock(submissions_mu_);
    if (submissions_.empty()) return;
    // The swap keeps the lock short: the streams are worked on after it is released. draining_ is
    // empty at this point because each pass ends by clearing it.
    draining_.swap(submissions_);
  }
  bool released = false;
  for (auto& [stream, bytes] : draining_) {
    if (error_ || stream->closed || stream->send_abandoned() || stream->fin_queued) {
      // The stream ended while the bytes were on their way: they are dropped.
      release_unacked(bytes.size());
      released = true;
      continue;
    }
    queue_on_stream(stream, std::move(bytes));
  }
  draining_.clear();
  // Done once after the loop, so a batch with many dropped writes checks the waiters a single
  // time.
  if (released) wake_window_waiters();
}

// Expects the bytes to be counted in unacked_ already; both try_submit and write add them first.
void ConnectionCore::queue_on_stream(const std::shared_ptr<StreamState>& stream, SharedBytes bytes) {
  const uint64_t size = bytes.size();
  // Each chunk records the stream offset where it starts. With queued_end at 1000, a chunk of 300
  // bytes starts at 1000 and moves queued_end to 1300.
  stream->chunks.emplace_back(std::move(bytes), stream->queued_end);
  stream->queued_end += size;
  mark_ready(stream);
}

void ConnectionCore::release_unacked(uint64_t bytes) {
  // A loop rather than a plain subtraction, because writers on other threads may add at the same
  // moment and the result must not go below zero. A failed exchange reloads `current`, and the
  // clamp is worked out again from it.
  uint64_t current = unacked_.load(std::memory_order_relaxed);
  while (!unacked_.compare_exchange_weak(current, current - std::min(current, bytes), std::memory_order_acq_rel)) {
  }
}

// After this try_submit refuses new bytes for the stream. A thread that read the flag just before
// may still submit; those bytes are sorted out when the strand drains them.
void ConnectionCore::stop_writes(StreamState& stream) { stream.writes_open.store(false, std::memory_order_release); }

// A write completes at once while the unacknowledged bytes are within the send window.
bool ConnectionCore::within_window(uint64_t unacked) const { return unacked < transport_.send_window; }

// A writer that went over the send window resumes once the unacknowledged
// bytes are an eighth of the window below it. Resuming each writer as soon as
// one acknowledgement makes room would cost a round trip between the threads
// for every write; with the slack, a resumed writer writes many times before
// it waits again.
uint64_t ConnectionCore::window_resume_level() const {
  // For a window of 800 the level is 700: a write that brings the count to 800 waits, and resumes
  // once it is at 699 or less. Below a window of 8 the division gives 0 and the level equals the
  // window.
  return transport_.send_window - transport_.send_window / 8;
}

void ConnectionCore::wait_for_window(Waiter<VoidResult> waiter, std::shared_ptr<StreamState> stream) {
  if (waiter.cancel_requested()) { waiter.complete(std::unexpected(Error::cancelled())); return; }
  // This is the lower resume level, not the window itself. With a window of 800 and 750 bytes
  // unacknowledged, write completes without getting here, but a wait_window call still waits for
  // the count to fall below 700.
  if (unacked_.load(std::memory_order_acquire) < window_resume_level()) { waiter.complete({}); return; }
  window_waiters_.push_back({std::move(waiter), std::move(stream)});
}

void ConnectionCore::cancel_window_wait(const Waiter<VoidResult>& token) {
  for (auto it = window_waiters_.begin(); it != window_waiters_.end(); ++it) {
    if (it->waiter == token) {
      it->waiter.complete(std::unexpected(Error::cancelled()));
      window_waiters_.erase(it);
      return;
    }
  }
}

asio::awaitable<ConnectionCore::VoidResult> ConnectionCore::wait_window(std::shared_ptr<StreamState> stream) {
  auto self = shared_from_this();
  return suspend<VoidResult>(
      strand_,
      [self, stream = std::move(stream)](Waiter<VoidResult> waiter) mutable {
        // Bytes from other threads must reach their streams before the wait begins, since it ends
        // only as counted bytes are acknowledged or released. The flush scheduled below gets them
        // moving.
        self->drain_submissions();
        if (self->error_) { waiter.complete(std::unexpected(*self->error_)); return; }
        if (stream->stopped_code) { waiter.complete(std::unexpected(stopped_error(*stream->stopped_code))); return; }
        if (stream->reset_code) { waiter.complete(std::unexpected(reset_error(*stream->reset_code))); return; }
        self->schedule_flush();
        self->wait_for_window(std::move(waiter), std::move(stream));
      },
      [self](const auto& token) { self->cancel_window_wait(token); });
}

// Queues the bytes and completes once the window allows more, not when they are acknowledged.
// Cancelling ends only the wait: bytes already queued are still sent.
asio::awaitable<ConnectionCore::VoidResult> ConnectionCore::write(std::shared_ptr<StreamState> stream,
                                                                  SharedBytes bytes) {
  auto self = shared_from_this();
  return suspend<VoidResult>(
      strand_,
      [self, stream = std::move(stream), bytes = std::move(bytes)](Waiter<VoidResult> waiter) mutable {
        self->drain_submissions();
        if (self->error_) { waiter.complete(std::unexpected(*self->error_)); return; }
        if (stream->stopped_code) { waiter.complete(std::unexpected(stopped_error(*stream->stopped_code))); return; }
        if (stream->reset_code) { waiter.complete(std::unexpected(reset_error(*stream->reset_code))); return; }
        // Comes after the stop and reset checks, so that a stream ended in one of those ways
        // reports its application code and not a misuse error.
        if (stream->fin_queued || stream->closed) {
          waiter.complete(std::unexpected(Error(Error::Kind::InvalidState, "write after finish")));
          return;
        }
        if (!bytes.empty()) {
          self->unacked_.fetch_add(bytes.size(), std::memory_order_acq_rel);
          self->queue_on_stream(stream, std::move(bytes));
          self->schedule_flush();
        }
        // An empty write queues nothing but still waits here while the window is full.
        if (self->within_window(self->unacked_.load(std::memory_order_acquire))) { waiter.complete({}); return; }
        self->wait_for_window(std::move(waiter), std::move(stream));
      },
      [self](const auto& token) { self->cancel_window_wait(token); });
}

// Below the resume level all waiters are released together, whichever stream they wrote to, so
// together they may go over the window again. Each is taken out of the queue before it is
// completed.
void ConnectionCore::wake_window_waiters() {
  if (window_waiters_.empty() || unacked_.load(std::memory_order_acquire) >= window_resume_level()) return;
  while (!window_waiters_.empty()) {
    auto w = std::move(window_waiters_.front());
    window_waiters_.pop_front();
    w.waiter.complete({});
  }
}

// Completes when the stream closes, or with an error when its send side is abandoned. A call
// cancelled before it starts queues no end of stream; a later cancel ends just the wait, and the
// end is still sent.
asio::awaitable<ConnectionCore::VoidResult> ConnectionCore::finish(std::shared_ptr<StreamState> stream) {
  auto self = shared_from_this();
  return suspend<VoidResult>(
      strand_,
      [self, stream = std::move(stream)](Waiter<VoidResult> waiter) {
        self->drain_submissions();
        if (waiter.cancel_requested()) { waiter.complete(std::unexpected(Error::cancelled())); return; }
        if (stream->stopped_code) { waiter.complete(std::unexpected(stopped_error(*stream->stopped_code))); return; }
        if (stream->reset_code) { waiter.complete(std::unexpected(reset_error(*stream->reset_code))); return; }
        if (stream->closed) {
          // A stream that closed with the connection counts as finished only if its end had been
          // sent; otherwise the caller learns the connection's error.
          if (self->error_ && !stream->fin_sent) { waiter.complete(std::unexpected(*self->error_)); return; }
          waiter.complete({});
          return;
        }
        if (self->error_) { waiter.complete(std::unexpected(*self->error_)); return; }
        // A second finish adds no second end of stream; it waits for the same outcome as the
        // first.
        if (!stream->fin_queued) {
          stream->fin_queued = true;
          self->stop_writes(*stream);
          self->mark_ready(stream);
          self->schedule_flush();
        }
        stream->finish_waiters.push_back(std::move(waiter));
      },
      [self](const auto& token) {
        // The cancel handler holds no stream, so it looks through every open one. A stream missing
        // from the map had its waiters completed when it closed.
        for (auto& [id, s] : self->streams_) cancel_in(s->finish_waiters, token);
      });
}

// Common end of a reset and of a stop by the peer. The callers store reset_code or stopped_code
// first, so later writes find the reason. All bytes the stream still had counted are given back at
// once, and its own waiters fail with `error`.
void ConnectionCore::abandon_send_side(StreamState& stream, Error error) {
  stop_writes(stream);
  release_unacked(stream.unacked_bytes());
  for (auto it = window_waiters_.begin(); it != window_waiters_.end();) {
    if (it->stream.get() == &stream) {
      it->waiter.complete(std::unexpected(error));
      it = window_waiters_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& w : std::exchange(stream.finish_waiters, {})) w.complete(std::unexpected(error));
  // Runs last: this stream's waiters are gone by now, and those of other streams may fit into the
  // space just released.
  wake_window_waiters();
}

void ConnectionCore::reset_stream(std::shared_ptr<StreamState> stream, uint64_t code) {
  asio::post(strand_, [self = shared_from_this(), stream = std::move(stream), code] {
    // Submitted bytes are put on the stream first, so that abandon_send_side releases them with
    // the rest.
    self->drain_submissions();
    if (!self->conn_ || stream->closed || stream->send_abandoned()) return;
    ngtcp2_conn_shutdown_stream_write(self->conn_, stream->id, code);
    stream->reset_code = code;
    self->abandon_send_side(*stream, reset_error(code));
    self->schedule_flush();
  });
}

// Dropping the handle without finish ends the stream normally, after everything already queued,
// and not with a reset. Nobody waits for the result.
void ConnectionCore::release_send_handle(std::shared_ptr<StreamState> stream) {
  asio::post(strand_, [self = shared_from_this(), stream = std::move(stream)] {
    self->drain_submissions();
    stream->send_handle_gone = true;
    if (!self->conn_ || stream->closed || stream->send_abandoned() || stream->fin_queued) return;
    stream->fin_queued = true;
    self->stop_writes(*stream);
    self->mark_ready(stream);
    self->schedule_flush();
  });
}

int ConnectionCore::cb_acked_stream_data(int64_t stream_id, uint64_t offset, uint64_t len) {
  // Called for every acknowledged stream frame: no reference count touched.
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  StreamState* stream = it->second.get();
  const uint64_t before = stream->acked_end;
  stream->acknowledge_until(offset + len);
  // An abandoned stream had its whole count released already. If 500 bytes were released at a
  // reset, a late acknowledgement of 200 of them would otherwise be subtracted again and let
  // writers exceed the window. For a live stream just the growth of acked_end is released.
  if (!stream->send_abandoned()) {
    release_unacked(stream->acked_end - before);
    wake_window_waiters();
  }
  return 0;
}

int ConnectionCore::cb_stream_stop_sending(int64_t stream_id, uint64_t app_error_code) {
  auto stream = find_stream(stream_id);
  if (!stream || stream->send_abandoned()) return 0;
  stream->stopped_code = app_error_code;
  abandon_send_side(*stream, stopped_error(app_error_code));
  return 0;
}

int ConnectionCore::cb_extend_max_stream_data(int64_t stream_id) {
  auto stream = find_stream(stream_id);
  if (!stream) return 0;
  // Must be cleared before mark_ready, which skips blocked streams.
  stream->flow_blocked = false;
  mark_ready(stream);
  return 0;
}

int ConnectionCore::cb_stream_close(uint32_t, int64_t stream_id, uint64_t) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  // This copy keeps the stream alive past the erase. A reader holding it can still collect
  // buffered data afterwards, as read works on the stream itself and not on the map.
  auto stream = it->second;
  streams_.erase(it);
  stream->closed = true;
  if (stream->locally_opened) {
    stop_writes(*stream);
    // Bytes that were never acknowledged would stay counted for good and narrow the window for the
    // other streams.
    if (!stream->send_abandoned()) release_unacked(stream->unacked_bytes());
    for (auto& w : std::exchange(stream->finish_waiters, {})) {
      if (stream->stopped_code) {
        w.complete(std::unexpected(stopped_error(*stream->stopped_code)));
      } else if (stream->reset_code) {
        w.complete(std::unexpected(reset_error(*stream->reset_code)));
      } else {
        w.complete({});
      }
    }
    // The chunks and the two positions into them are reset together, so nothing points past the
    // emptied list.
    stream->chunks.clear();
    stream->unsent_chunk = 0;
    stream->unsent_pos = 0;
    wake_window_waiters();
  }
  // A stream the peer opened keeps its credit until the application is done
  // with it (see return_stream_credit), even once the transport forgot it.
  return 0;
}

void ConnectionCore::return_stream_credit(StreamState& stream) {
  // The transport does not close a receive-only stream by itself (it waits
  // for a send side that never exists), so the peer's credit is returned
  // here, once, when the stream is over for the application: its end or
  // reset was read, or it stopped reading. Until then the stream holds it,
  // whatever the peer did: a peer that resets streams nobody accepts would
  // otherwise pile up streams without bound.
  if (stream.locally_opened || stream.credit_returned || !conn_) return;
  // Several paths lead here for one stream, such as reading its end and then dropping the handle;
  // the flag keeps the peer from being granted two streams for one.
  stream.credit_returned = true;
  if (ngtcp2_is_bidi_stream(stream.id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
  schedule_flush();
}

// ---------------------------------------------------------------------------
// Receiving

int ConnectionCore::cb_recv_stream_data(uint32_t flags, int64_t stream_id, const uint8_t* data, size_t len) {
  // Only stores the bytes and notes the stream for deliver_received, so a reader gets one result
  // for a batch of frames and not one for each.
  auto stream = find_stream(stream_id);
  if (!stream) return 0;
  if (stream->read_stopped || stream->peer_reset_code) {
    // Nobody will read it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  if (len > 0) {
    auto& blocks = stream->received;
    // A run is not split across blocks, and a block does not grow past its reserve. With 65000 of
    // 65536 bytes used, a run of 1200 does not fit in the remaining 536 and starts a new block.
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < len) {
      blocks.emplace_back();
      blocks.back().reserve(std::max(kReceiveBlock, len));
    }
    blocks.back().insert(blocks.back().end(), data, data + len);
    stream->buffered += len;
    stream->received_total += len;
    buffered_ += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
  if (!stream->in_received_batch) {
    stream->in_received_batch = true;
    received_in_batch_.push_back(std::move(stream));
  }
  return 0;
}

void ConnectionCore::deliver_received() {
  for (auto& stream : received_in_batch_) {
    stream->in_received_batch = false;
    try_deliver(*stream);
  }
  received_in_batch_.clear();
}

int ConnectionCore::cb_stream_reset(int64_t stream_id, uint64_t app_error_code) {
  auto stream = find_stream(stream_id);
  if (!stream || stream->locally_opened) return 0;
  // Set before discarding, so the waiting read below ends with the reset, and data arriving later
  // is credited back without being stored.
  stream->peer_reset_code = app_error_code;
  discard_received(*stream);
  try_deliver(*stream);
  return 0;
}

void ConnectionCore::consumed(StreamState& stream, size_t bytes) {
  buffered_ -= std::min(buffered_, static_cast<uint64_t>(bytes));
  if (!conn_) return;
  // A closed stream has no window left to extend, but the connection's window is shared by all
  // streams and must get the bytes back, or it would shrink with every such stream.
  if (!stream.closed) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, bytes);
  ngtcp2_conn_extend_max_offset(conn_, bytes);
  schedule_flush();
}

void ConnectionCore::discard_received(StreamState& stream) {
  const size_t bytes = stream.buffered;
  stream.received.clear();
  stream.received_front_pos = 0;
  stream.buffered = 0;
  if (bytes > 0) consumed(stream, bytes);
}

// Completes the waiting read if there is something to report, and returns whether it did. Buffered
// data comes first, so bytes received before an end or a connection error are still read. On false
// the waiter stays for a later call.
bool ConnectionCore::try_deliver(StreamState& stream) {
  if (!stream.read_waiter.active()) return false;
  if (stream.read_waiter.cancel_requested()) {
    stream.read_waiter.complete(ReadResult::connection_error(Error::cancelled()));
    return true;
  }
  if (stream.buffered > 0) {
    const size_t n = std::min<uint64_t>(stream.read_max, stream.buffered);
    std::vector<uint8_t> out;
    const bool keep_block = stream.received_total >= kBusyStreamBytes;
    auto& first = stream.received.front();
    // Moving is possible only for an unread block that fits the request. On a busy stream with
    // 65536-byte blocks, one holding 20000 bytes is copied and kept, while one holding 40000 is
    // handed over.
    if (stream.received_front_pos == 0 && first.size() <= n && (!keep_block || first.size() * 2 >= first.capacity())) {
      // A whole block goes to the reader as it is.
      out = std::move(first);
      stream.received.pop_front();
    }
    out.reserve(n);
    // Fills the rest by copying, across blocks if needed. The blocks cannot run out, as n is at
    // most the buffered count.
    while (out.size() < n) {
      auto& front = stream.received.front();
      const size_t take = std::min(n - out.size(), front.size() - stream.received_front_pos);
      out.insert(out.end(), front.begin() + static_cast<ptrdiff_t>(stream.received_front_pos),
                 front.begin() + static_cast<ptrdiff_t>(stream.received_front_pos + take));
      stream.received_front_pos += take;
      // Also removes a kept, empty block that has a new one behind it: nothing is taken from it,
      // the position equals its size of 0, and it is popped.
      if (stream.received_front_pos == front.size()) {
        if (keep_block && stream.received.size() == 1) {
          front.clear();  // the next datagram run is appended to it
        } else {
          stream.received.pop_front();
        }
        stream.received_front_pos = 0;
      }
    }
    stream.buffered -= n;
    consumed(stream, n);
    stream.read_waiter.complete(ReadResult::data(std::move(out)));
    return true;
  }
  if (stream.peer_reset_code) {
    return_stream_credit(stream);
    stream.read_waiter.complete(ReadResult::reset_by_peer(*stream.peer_reset_code));
    return true;
  }
  // fin_received stays set, so reading again after the end reports the end again.
  if (stream.fin_received) {
    stream.end_delivered = true;
    return_stream_credit(stream);
    stream.read_waiter.complete(ReadResult::end());
    return true;
  }
  if (stream.read_stopped) {
    stream.read_waiter.complete(
        ReadResult::connection_error(Error(Error::Kind::InvalidState, "read after the stream was stopped")));
    return true;
  }
  if (error_) {
    stream.read_waiter.complete(ReadResult::connection_error(*error_));
    return true;
  }
  return false;
}

asio::awaitable<ReadResult> ConnectionCore::read(std::shared_ptr<StreamState> stream, size_t max_bytes) {
  auto self = shared_from_this();
  return suspend<ReadResult>(
      strand_,
      [self, stream, max_bytes](Waiter<ReadResult> waiter) {
        // A stream has room for one waiter; the new read is turned away and the one in progress is
        // left alone.
        if (stream->read_waiter.active()) {
          waiter.complete(
              ReadResult::connection_error(Error(Error::Kind::InvalidState, "another read is in progress")));
          return;
        }
        stream->read_waiter = std::move(waiter);
        // A limit of 0 becomes 1, as it would otherwise complete with empty data although bytes
        // are waiting.
        stream->read_max = std::max<size_t>(1, max_bytes);
        self->try_deliver(*stream);
      },
      [self, stream](const auto& token) {
        if (stream->read_waiter == token)
          stream->read_waiter.complete(ReadResult::connection_error(Error::cancelled()));
      });
}

void ConnectionCore::stop_stream(std::shared_ptr<StreamState> stream, uint64_t code) {
  asio::post(strand_, [self = shared_from_this(), stream = std::move(stream), code] {
    if (stream->read_stopped) return;
    stream->read_stopped = true;
    // With the end or a reset already received, there is nothing left to ask the peer to stop.
    if (self->conn_ && !stream->closed && !stream->fin_received && !stream->peer_reset_code)
      ngtcp2_conn_shutdown_stream_read(self->conn_, stream->id, code);
    self->return_stream_credit(*stream);
    self->discard_received(*stream);
    // Ends a read still waiting: with the end or the peer's reset if one is known, else with the
    // error for a stopped stream.
    self->try_deliver(*stream);
    self->schedule_flush();
  });
}

void ConnectionCore::release_recv_handle(std::shared_ptr<StreamState> stream) {
  asio::post(strand_, [self = shared_from_this(), stream = std::move(stream)] {
    // The reader is gone, so its waiter is dropped before the rest and no result is delivered. If
    // stop_stream ran earlier, the credit and the buffered bytes have been dealt with there.
    stream->read_waiter = {};
    if (stream->read_stopped) return;
    stream->read_stopped = true;
    if (self->conn_ && !stream->closed && !stream->fin_received && !stream->peer_reset_code)
      ngtcp2_conn_shutdown_stream_read(self->conn_, stream->id, 0);
    self->return_stream_credit(*stream);
    self->discard_received(*stream);
    self->schedule_flush();
  });
}

}  // namespace zov::quic::detail
