/*
 * Implements the stream handles that callers hold, as thin fronts over the connection's core,
 * which does the actual queueing, waiting and resetting. Each handle shares ownership of its
 * connection reference and stream state, and tells the core once when it lets go of the stream. An
 * empty or moved-from handle is harmless to call: operations either do nothing or report an
 * invalid state. Writing first tries to queue the bytes directly, and waits only when the window
 * is exceeded or the direct path refuses.
 */
#include "quic/stream.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "connection_core.hpp"

namespace zov::quic {

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<detail::ConnectionRef> connection, std::shared_ptr<detail::StreamState> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is given back first; otherwise the core would never hear that this
    // handle has gone.
    release();
    connection_ = std::move(other.connection_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  // After a move both pointers are null, so destroying the source handle reports nothing, and a
  // second release has no effect.
  if (stream_ && connection_) connection_->core->release_send_handle(std::move(stream_));
  stream_.reset();
  connection_.reset();
}

SharedBytes SharedBytes::copy_of(std::span<const uint8_t> bytes) {
  return make(bytes.size(), [&](std::span<uint8_t> out) { std::copy(bytes.begin(), bytes.end(), out.begin()); });
}

asio::awaitable<std::expected<void, Error>> SendStream::write_all(std::vector<uint8_t> bytes) {
  // Not a coroutine itself: the bytes are copied at the call, before the returned operation is
  // awaited.
  return write_all(SharedBytes::copy_of(bytes));
}

SendStream::TryWrite SendStream::try_write(SharedBytes& bytes) {
  if (!stream_) return TryWrite::Refused;
  switch (connection_->core->try_submit(stream_, bytes)) {
    case detail::ConnectionCore::Submit::Queued:
      return TryWrite::Written;
    case detail::ConnectionCore::Submit::QueuedOverWindow:
      // The bytes are queued in this case too and must not be sent again; wait_window() is how the
      // caller holds back before writing more.
      return TryWrite::WrittenOverWindow;
    case detail::ConnectionCore::Submit::Refused:
      break;
  }
  return TryWrite::Refused;
}

asio::awaitable<std::expected<void, Error>> SendStream::wait_window() {
  if (!stream_) co_return std::unexpected(Error(Error::Kind::InvalidState, "empty stream handle"));
  co_return co_await connection_->core->wait_window(stream_);
}

void SendStream::set_urgent() {
  if (stream_) connection_->core->set_urgent(stream_);
}

// The body starts only when awaited and works through `this`, so the handle must be neither moved
// nor destroyed until the operation ends.
asio::awaitable<std::expected<void, Error>> SendStream::write_all(SharedBytes bytes) {
  if (!stream_) co_return std::unexpected(Error(Error::Kind::InvalidState, "empty stream handle"));
  auto& core = *connection_->core;
  // Read before the submit, which gets `bytes` by reference and may take them.
  const size_t size = bytes.size();
  switch (core.try_submit(stream_, bytes)) {
    case detail::ConnectionCore::Submit::Queued:
      // Within the window a write completes without suspending; a writer
      // that always has more to write would then never let the coroutines
      // behind it on its thread run. It yields now and then, seldom enough
      // that the connection still takes the writes in large batches.
      written_without_yield_ += size;
      // Whichever limit is reached first causes the yield, so both many tiny writes and a few
      // large ones give way. Both counters then restart together.
      if (++writes_without_yield_ >= kWritesBetweenYields || written_without_yield_ >= kBytesBetweenYields) {
        writes_without_yield_ = 0;
        written_without_yield_ = 0;
        co_await asio::post(asio::use_awaitable);
      }
      co_return std::expected<void, Error>{};
    case detail::ConnectionCore::Submit::QueuedOverWindow:
      // The wait for the window takes the place of a yield, so the count starts over.
      writes_without_yield_ = 0;
      written_without_yield_ = 0;
      co_return co_await core.wait_window(stream_);
    case detail::ConnectionCore::Submit::Refused:
      break;
  }
  // A refused submit has left `bytes` in place, so they can be moved into the slower path, whose
  // result is passed on.
  co_return co_await core.write(stream_, std::move(bytes));
}

asio::awaitable<std::expected<void, Error>> SendStream::finish() {
  if (!stream_) co_return std::unexpected(Error(Error::Kind::InvalidState, "empty stream handle"));
  co_return co_await connection_->core->finish(stream_);
}

void SendStream::reset(uint64_t code) {
  if (stream_) connection_->core->reset_stream(stream_, code);
}

// 0 is also a valid QUIC stream ID, so it does not tell an empty handle from a real stream.
uint64_t SendStream::id() const { return stream_ ? static_cast<uint64_t>(stream_->id) : 0; }

asio::any_io_executor SendStream::executor() const {
  return connection_ ? connection_->core->io_executor() : asio::any_io_executor{};
}

// ---- ReadResult ----

std::span<const uint8_t> ReadResult::bytes() const {
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&value_)) return *b;
  return {};
}

std::vector<uint8_t> ReadResult::take_bytes() {
  // Moves the data out but leaves the result a bytes result; a second call finds nothing left to
  // take.
  if (auto* b = std::get_if<std::vector<uint8_t>>(&value_)) return std::move(*b);
  return {};
}

uint64_t ReadResult::reset_code() const {
  if (const auto* r = std::get_if<Reset>(&value_)) return r->code;
  // 0 can be a real application code as well, so the result must be known to be a reset before
  // this value means anything.
  return 0;
}

Error ReadResult::error() const {
  if (const auto* e = std::get_if<Error>(&value_)) return *e;
  // A reset is stored as its bare code, so the Error for it is built on demand.
  if (const auto* r = std::get_if<Reset>(&value_))
    return Error(Error::Kind::StreamResetByPeer, "stream reset by peer: application error " + std::to_string(r->code),
                 r->code);
  return Error(Error::Kind::InvalidState, "not an error");
}

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionRef> connection, std::shared_ptr<detail::StreamState> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  // Tells the core that the reading side is gone; as with sending, the null pointers left by a
  // move keep this from happening twice.
  if (stream_ && connection_) connection_->core->release_recv_handle(std::move(stream_));
  stream_.reset();
  connection_.reset();
}

asio::awaitable<ReadResult> RecvStream::read_chunk(size_t max_bytes) {
  // A ReadResult has no separate form for misuse of the handle, so an empty one is reported as a
  // connection error.
  if (!stream_) co_return ReadResult::connection_error(Error(Error::Kind::InvalidState, "empty stream handle"));
  co_return co_await connection_->core->read(stream_, max_bytes);
}

void RecvStream::stop(uint64_t code) {
  if (stream_) connection_->core->stop_stream(stream_, code);
}

uint64_t RecvStream::id() const { return stream_ ? static_cast<uint64_t>(stream_->id) : 0; }

asio::any_io_executor RecvStream::executor() const {
  return connection_ ? connection_->core->io_executor() : asio::any_io_executor{};
}

}  // namespace zov::quic
