#pragma once
// Unidirectional stream handles.
//
// A handle is move-only and owns its stream's local side: dropping a
// SendStream finishes the stream gracefully (unless it was finished or reset);
// dropping a RecvStream that has not reached its end tells the peer to stop
// sending (code 0). Each handle also keeps its connection open (see
// connection.hpp).
//
// Threading: the operations may be called from any thread; one operation at a
// time per handle. The awaitables resume on the awaiting coroutine's executor.
// Every waiting operation supports per-operation cancellation (e.g. the
// awaitable `||` operator) and then completes with Error::Kind::Cancelled.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quic/error.hpp"

namespace zov::quic {

// Bytes queued on a stream without a copy, in one block with the count of
// their owners (or, made by `owned_by`, kept alive by an owner of the
// caller's). Never modified once made, they may be queued on any number of
// streams of any connections at once and live until the last of them has
// had them acknowledged. A default-made value holds nothing (false).
class SharedBytes {
 public:
  SharedBytes() = default;
  // `size` bytes, written by `fill(std::span<uint8_t>)` before anyone shares
  // them (the block is not zeroed first).
  template <class Fill>
  static SharedBytes make(std::size_t size, Fill&& fill) {
    auto block = std::make_shared_for_overwrite<uint8_t[]>(size);
    fill(std::span<uint8_t>(block.get(), size));
    SharedBytes out;
    out.bytes_ = std::move(block);
    out.size_ = size;
    return out;
  }
  static SharedBytes copy_of(std::span<const uint8_t> bytes);
  // `bytes`, which `owner` keeps alive: the handle and its copies count as
  // owners of `owner`, not of a block of their own.
  static SharedBytes owned_by(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    SharedBytes out;
    out.bytes_ = std::shared_ptr<const uint8_t[]>(std::move(owner), bytes.data());
    out.size_ = bytes.size();
    return out;
  }

  const uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {bytes_.get(), size_}; }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  std::shared_ptr<const uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

namespace detail {
class ConnectionCore;
struct ConnectionRef;
struct StreamState;
}  // namespace detail

class SendStream {
 public:
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  // Queues `bytes` (taking the buffer as it is; the stream keeps it until the
  // peer acknowledges it) and completes once the connection's unacknowledged
  // bytes are below its send window, so a slow reader holds the writer back.
  // Fails when the stream was reset or stopped by the peer, or the connection
  // is closed. If cancelled while waiting for the window, the bytes stay queued.
  // A writer over the window resumes once the unacknowledged bytes are an
  // eighth of the window below it; within the window, an operation now and
  // then yields to the executor, so that a writer with endless data does not
  // keep its thread to itself.
  asio::awaitable<std::expected<void, Error>> write_all(std::vector<uint8_t> bytes);
  asio::awaitable<std::expected<void, Error>> write_all(SharedBytes bytes);

  // The writer's fast path, for a writer that serves several streams in turn:
  // queues `bytes` at once (no suspension) and tells whether the connection
  // is now over its send window; then wait with `wait_window()` before
  // writing more. Refused (the stream or the connection takes no more
  // writes) leaves `bytes` untouched; `write_all` then reports why.
  enum class TryWrite { Written, WrittenOverWindow, Refused };
  TryWrite try_write(SharedBytes& bytes);
  // Completes once the connection's unacknowledged bytes are an eighth of the
  // window below it; fails when the stream or the connection has ended.
  asio::awaitable<std::expected<void, Error>> wait_window();
  // From now on the stream's bytes go out before those of the streams that
  // are not urgent (a control stream whose messages the others depend on).
  void set_urgent();
  // Ends the stream after the queued bytes; completes when the peer has
  // acknowledged all of them.
  asio::awaitable<std::expected<void, Error>> finish();
  // Abandons the stream at once with `code` (RESET_STREAM).
  void reset(uint64_t code);

  uint64_t id() const;
  // The executor the connection was made with (not the connection's strand).
  asio::any_io_executor executor() const;

  // Internal: made by Connection.
  SendStream(std::shared_ptr<detail::ConnectionRef> connection, std::shared_ptr<detail::StreamState> stream);

 private:
  void release();

  static constexpr unsigned kWritesBetweenYields = 1024;
  static constexpr size_t kBytesBetweenYields = 1 << 20;

  std::shared_ptr<detail::ConnectionRef> connection_;
  std::shared_ptr<detail::StreamState> stream_;
  unsigned writes_without_yield_ = 0;
  size_t written_without_yield_ = 0;
};

// The outcome of one read.
class ReadResult {
 public:
  static ReadResult data(std::vector<uint8_t> bytes) { return ReadResult(std::move(bytes)); }
  static ReadResult end() { return ReadResult(End{}); }
  static ReadResult reset_by_peer(uint64_t code) { return ReadResult(Reset{code}); }
  static ReadResult connection_error(Error error) { return ReadResult(std::move(error)); }

  bool is_bytes() const { return value_.index() == 0; }
  bool is_end() const { return value_.index() == 1; }
  bool is_reset() const { return value_.index() == 2; }
  bool is_connection_error() const { return value_.index() == 3; }
  // Reset by the peer or connection error: the stream will yield nothing more.
  bool is_error() const { return is_reset() || is_connection_error(); }

  // The bytes read (empty unless is_bytes()).
  std::span<const uint8_t> bytes() const;
  std::vector<uint8_t> take_bytes();
  uint64_t reset_code() const;  // 0 unless is_reset()
  // For is_error(): the connection's error, or a StreamResetByPeer error.
  Error error() const;

 private:
  struct End {};
  struct Reset {
    uint64_t code;
  };
  template <typename T>
  explicit ReadResult(T value) : value_(std::move(value)) {}

  std::variant<std::vector<uint8_t>, End, Reset, Error> value_;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  // The next bytes in stream order, at most `max_bytes` (at least 1) and as
  // many as are buffered; else the end of the stream, its reset by the peer,
  // or the connection's error. Bytes received before the connection ended are
  // still delivered. Reading is what extends the peer's flow-control credit:
  // a reader that stops holds the sender back.
  asio::awaitable<ReadResult> read_chunk(size_t max_bytes);
  // Tells the peer to stop sending (STOP_SENDING with `code`) and drops what is buffered.
  void stop(uint64_t code);

  uint64_t id() const;
  asio::any_io_executor executor() const;

  // Internal: made by Connection.
  RecvStream(std::shared_ptr<detail::ConnectionRef> connection, std::shared_ptr<detail::StreamState> stream);

 private:
  void release();

  std::shared_ptr<detail::ConnectionRef> connection_;
  std::shared_ptr<detail::StreamState> stream_;
};

}  // namespace zov::quic
