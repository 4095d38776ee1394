#include "server/connection_pump.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/log.hpp"
#include "server/server_startup.hpp"

namespace zov_geyser_server {
namespace {

namespace common = zov_geyser_common;
using zov::runtime::WakeReason;

// A pump that always has more to send gives its thread back now and then,
// so that the connections beside it on that thread are served too.
constexpr uint32_t kEventsBetweenYields = 4096;
// How often (in events read) the pump tells the log where it is.
constexpr uint32_t kEventsBetweenReports = 256;

FrameOutput::Write from_stream(zov::quic::SendStream::TryWrite w) {
  switch (w) {
    case zov::quic::SendStream::TryWrite::Written:
      return FrameOutput::Write::Written;
    case zov::quic::SendStream::TryWrite::WrittenOverWindow:
      return FrameOutput::Write::OverWindow;
    case zov::quic::SendStream::TryWrite::Refused:
      break;
  }
  return FrameOutput::Write::Refused;
}

}  // namespace

// ---- StreamFrameOutput ----

StreamFrameOutput::StreamFrameOutput(std::optional<zov::quic::SendStream> dictionary,
                                     std::vector<zov::quic::SendStream> data)
    : dictionary_(std::move(dictionary)), data_(std::move(data)) {
  if (dictionary_) dictionary_->set_urgent();
}

FrameOutput::Write StreamFrameOutput::write_data(std::size_t stream, SharedBytes& frame) {
  last_written_ = stream;
  return from_stream(data_[stream].try_write(frame));
}

FrameOutput::Write StreamFrameOutput::write_dictionary(SharedBytes& frame) {
  return from_stream(dictionary_->try_write(frame));
}

asio::awaitable<bool> StreamFrameOutput::wait_window() {
  // The window is the connection's: any of its streams can wait for it.
  zov::quic::SendStream& stream = data_.empty() ? *dictionary_ : data_[last_written_];
  auto waited = co_await stream.wait_window();
  co_return waited.has_value();
}

// ---- ConnectionPump ----

ConnectionPump::ConnectionPump(std::shared_ptr<EventLog> log, EventLog::Cursor cursor,
                               std::unique_ptr<FrameOutput> output, std::optional<uint64_t> sent_set,
                               const zov::metrics::ConnectionMetrics* metrics)
    : log_(std::move(log)),
      cursor_(std::move(cursor)),
      output_(std::move(output)),
      sent_set_(sent_set),
      metrics_(metrics),
      // Where the reader stands in bytes before it passes its first event: a
      // pump that parks at once must not look a whole log behind.
      last_end_bytes_(cursor_.end_bytes) {}

ConnectionPump::~ConnectionPump() {
  if (reader_) log_->remove_reader(reader_);
  log_->dispose(std::move(cursor_));
}

void ConnectionPump::watch_limits(std::function<void()> on_drop) {
  reader_ = log_->add_reader(cursor_, std::move(on_drop));
}

void ConnectionPump::add_filters(std::vector<common::Filter> filters) {
  filters_.add(std::move(filters));
  parked_.complete(WakeReason::Notified);
}

void ConnectionPump::stop() {
  stopped_ = true;
  parked_.complete(WakeReason::Notified);
}

void ConnectionPump::report_position() {
  if (metrics_) {
    const uint64_t behind = log_->published_seq() - cursor_.seq;
    metrics_->set_lag(behind);
    metrics_->set_backlog(behind, log_->published_end_bytes() - last_end_bytes_);
  }
  if (!reader_) return;
  // Frames the streams still hold keep their segments, and so the reader,
  // that far behind.
  const EventLog::Position at =
      log_->in_flight_from(cursor_).value_or(EventLog::Position{cursor_.seq, last_end_bytes_});
  reader_->seq.store(at.seq, std::memory_order_relaxed);
  reader_->end_bytes.store(at.end_bytes, std::memory_order_relaxed);
}

asio::awaitable<void> ConnectionPump::park() {
  report_position();
  auto start = [this](zov::runtime::Waiter<WakeReason> waiter) {
    parked_ = waiter;
    log_->wake_when_published(cursor_, filters_.kinds(), std::move(waiter));
  };
  auto cancel = zov::runtime::complete_with(WakeReason::Cancelled);
  // A drop (on the encoder thread) closes the connection; the pump learns of
  // it here or at its next write. Every wake counts alike: the pump is
  // spawned detached, with no cancellation slot, and ends through `stop()`,
  // which wakes it; a cancelled park would only take it round its loop.
  (void)co_await zov::runtime::suspend<WakeReason>(start, cancel);
  parked_ = {};
}

bool ConnectionPump::send_dictionary(const std::shared_ptr<const common::PreparedDictionaries>& set,
                                     bool& over_window) {
  SharedBytes frame = log_->dictionary_frame(set);
  const std::size_t frame_size = frame.size();
  auto written = output_->write_dictionary(frame);
  if (written == FrameOutput::Write::Refused) return false;
  over_window |= written == FrameOutput::Write::OverWindow;
  sent_set_ = set->get_id();
  ++dictionary_updates_sent_;
  if (metrics_) metrics_->on_frame_sent(frame_size, 0);
  return true;
}

asio::awaitable<ConnectionPump::End> ConnectionPump::run() {
  const End end = co_await serve();
  // Done with the log: the limits no longer watch this pump, which lives on
  // while its connection lets go of it, and would report it dropped.
  if (reader_) {
    log_->remove_reader(reader_);
    reader_.reset();
  }
  co_return end;
}

asio::awaitable<ConnectionPump::End> ConnectionPump::serve() {
  uint32_t since_yield = 0;
  uint32_t since_report = 0;
  for (;;) {
    if (stopped_) co_return End::Stopped;
    if (reader_ && reader_->dropped.load(std::memory_order_acquire)) co_return End::Dropped;
    const EncodedEvent* event = log_->peek(cursor_);
    if (!event) {
      co_await park();
      continue;
    }
    bool over_window = false;
    if (const common::Filter* filter = filters_.first_accepting(event->message(), event->facts())) {
      if (output_->data_stream_count() == 0) {
        ZOV_LOG_ERROR(kServerLoopTarget, "NB_OF_STREAMS is not enough");
        co_return End::NoDataStream;
      }
      if (const SharedBytes& event_frame = event->frame_for(*filter)) {
        SharedBytes frame = log_->share_frame(cursor_, *event, event_frame);
        const auto& set = event->dictionaries();
        if (output_->has_dictionary_stream() && set && sent_set_ != set->get_id() &&
            !send_dictionary(set, over_window))
          co_return End::ConnectionGone;
        const std::size_t frame_size = frame.size();
        auto written = output_->write_data(next_stream_, frame);
        if (written == FrameOutput::Write::Refused) {
          ZOV_LOG_DEBUG(kServerLoopTarget, "Error while sending message : {}", "stream closed");
          co_return End::ConnectionGone;
        }
        over_window |= written == FrameOutput::Write::OverWindow;
        next_stream_ = (next_stream_ + 1) % output_->data_stream_count();
        ++frames_sent_;
        if (metrics_) metrics_->on_frame_sent(frame_size);
      }
    }
    last_end_bytes_ = event->end_bytes();
    log_->advance(cursor_);
    if (++since_report >= kEventsBetweenReports) {
      since_report = 0;
      report_position();
    }
    if (over_window) {
      report_position();
      if (!co_await output_->wait_window()) co_return End::ConnectionGone;
      since_yield = 0;
    } else if (++since_yield >= kEventsBetweenYields) {
      since_yield = 0;
      co_await asio::post(asio::use_awaitable);
    }
  }
}

}  // namespace zov_geyser_server
