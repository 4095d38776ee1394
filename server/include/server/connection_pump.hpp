#pragma once
// One subscriber connection's sender: it reads the shared event log, keeps
// what the subscriber's filters accept and appends the shared frames to the
// connection's data streams in strict rotation.
//
// The pump owns its cursor into the log, the compiled filters, the stream
// rotation and the id of the dictionary set it last sent. Before the first
// frame compressed with a set the subscriber has not been sent, it writes
// that set's `DictionaryUpdate` on the dictionary stream (which the
// connection serves before the data streams), so a set is always on the
// wire before any payload that names it. It writes while the send window
// allows, waits for the window when it is over, and parks when it has read
// everything published; the encoder wakes it once per batch that holds a
// kind of message its filters can accept (and now and then to move on past
// the others), and the pump then sends the whole batch in one go.
//
// It ends when `stop()` is called, when a write or the window wait fails
// (the connection is gone), when the log drops it (too far behind: the drop
// callback has then closed the connection), or when a frame is accepted and
// there is no data stream ("NB_OF_STREAMS is not enough"). On its way out it
// hands its cursor to the log, so that the backlog it held is freed off this
// connection's strand.
//
// Threading: every member runs on the connection's strand.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/filters.hpp"
#include "metrics/plugin_metrics.hpp"
#include "quic/stream.hpp"
#include "runtime/waiter.hpp"
#include "server/event_log.hpp"

namespace zov_geyser_server {

// Where the pump writes: the seam between the pump and the transport.
class FrameOutput {
 public:
  enum class Write { Written, OverWindow, Refused };
  virtual ~FrameOutput() = default;
  virtual std::size_t data_stream_count() const = 0;
  virtual bool has_dictionary_stream() const = 0;
  virtual Write write_data(std::size_t stream, SharedBytes& frame) = 0;
  virtual Write write_dictionary(SharedBytes& frame) = 0;
  // Completes once the window has room again; false when the connection is gone.
  virtual asio::awaitable<bool> wait_window() = 0;
};

// FrameOutput over the QUIC streams of one connection.
class StreamFrameOutput final : public FrameOutput {
 public:
  StreamFrameOutput(std::optional<zov::quic::SendStream> dictionary, std::vector<zov::quic::SendStream> data);
  std::size_t data_stream_count() const override { return data_.size(); }
  bool has_dictionary_stream() const override { return dictionary_.has_value(); }
  Write write_data(std::size_t stream, SharedBytes& frame) override;
  Write write_dictionary(SharedBytes& frame) override;
  asio::awaitable<bool> wait_window() override;

 private:
  std::optional<zov::quic::SendStream> dictionary_;
  std::vector<zov::quic::SendStream> data_;
  std::size_t last_written_ = 0;
};

class ConnectionPump {
 public:
  enum class End { Stopped, ConnectionGone, Dropped, NoDataStream };

  // `cursor` is where the subscription starts; `sent_set` the dictionary set
  // the subscriber already has (none: nullopt).
  // `metrics`, when given, must outlive the pump.
  ConnectionPump(std::shared_ptr<EventLog> log, EventLog::Cursor cursor, std::unique_ptr<FrameOutput> output,
                 std::optional<uint64_t> sent_set, const zov::metrics::ConnectionMetrics* metrics = nullptr);
  ~ConnectionPump();
  ConnectionPump(const ConnectionPump&) = delete;
  ConnectionPump& operator=(const ConnectionPump&) = delete;

  // Registers with the log's limits until `run()` ends; `on_drop` runs on the
  // encoder's thread (it must only close the connection and log).
  void watch_limits(std::function<void()> on_drop);

  asio::awaitable<End> run();
  // Adds to the subscriber's filters; a parked pump wakes to wait for the
  // kinds of message they add.
  void add_filters(std::vector<zov_geyser_common::Filter> filters);
  // Ends `run()` at its next step; wakes it if parked.
  void stop();

  // Frames written to the data streams.
  uint64_t frames_sent() const { return frames_sent_; }
  uint64_t dictionary_updates_sent() const { return dictionary_updates_sent_; }

 private:
  // What `run` does until the pump ends.
  asio::awaitable<End> serve();
  asio::awaitable<void> park();
  // Writes the set's update on the dictionary stream; false when refused.
  bool send_dictionary(const std::shared_ptr<const zov_geyser_common::PreparedDictionaries>& set,
                       bool& over_window);
  void report_position();

  std::shared_ptr<EventLog> log_;
  EventLog::Cursor cursor_;
  std::unique_ptr<FrameOutput> output_;
  std::optional<uint64_t> sent_set_;
  const zov::metrics::ConnectionMetrics* metrics_;
  zov_geyser_common::FilterSet filters_;
  std::shared_ptr<EventLog::Reader> reader_;
  zov::runtime::Waiter<zov::runtime::WakeReason> parked_;
  std::size_t next_stream_ = 0;
  uint64_t last_end_bytes_ = 0;
  uint64_t frames_sent_ = 0;
  uint64_t dictionary_updates_sent_ = 0;
  bool stopped_ = false;
};

}  // namespace zov_geyser_server
