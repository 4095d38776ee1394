#include "client/subscriber.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/message.hpp"
#include "quic/client.hpp"
#include "quic/connection.hpp"
#include "quic/stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn_future.hpp"

namespace zov::client {
namespace {

using namespace std::chrono_literals;
using zov_geyser_common::CompressedMessage;
using Item = std::expected<Event, SubscriberError>;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kPollInterval = 2ms;

}  // namespace

struct Subscriber::Impl {
  SubscriberOptions options;
  std::unique_ptr<zov::runtime::Runtime> runtime;
  std::optional<zov::quic::Connection> connection;
  std::optional<zov::quic::SendStream> filter_stream;
  // The connection's strand: every coroutine that uses the connection runs on it.
  asio::any_io_executor strand;

  mutable std::shared_mutex dictionaries_mutex;
  DictionaryStore dictionaries;

  mutable std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<Item> queue;
  bool closed = false;
  std::string close_reason;
  std::atomic<std::size_t> streams{0};
  std::atomic<bool> stopped{false};

  void push(Item item) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(item));
    }
    queue_cv.notify_one();
  }
  bool queue_full() const {
    std::lock_guard lock(queue_mutex);
    return queue.size() >= options.queue_limit;
  }
  void mark_closed(std::string reason) {
    {
      std::lock_guard lock(queue_mutex);
      if (closed) return;
      closed = true;
      close_reason = std::move(reason);
    }
    queue_cv.notify_all();
  }

  // Decodes one event frame, holding it until the set it names arrives.
  asio::awaitable<void> handle_event(CompressedMessage message, std::size_t frame_size, std::size_t stream) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + options.dictionary_wait;
    for (;;) {
      std::expected<DecodedEvent, DecodeFault> decoded = [&] {
        std::shared_lock lock(dictionaries_mutex);
        return decode_event(message, dictionaries);
      }();
      if (decoded) {
        Event e;
        e.kind = Event::Kind::Message;
        e.message = std::move(decoded->message);
        e.payloads = std::move(decoded->payloads);
        e.stream_index = stream;
        e.frame_size = frame_size;
        push(std::move(e));
        co_return;
      }
      const auto& fault = decoded.error();
      if (fault.kind == DecodeFault::Kind::MissingDictionary && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(kPollInterval);
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
      std::string text = fault.kind == DecodeFault::Kind::MissingDictionary
                             ? "dictionary set " + std::to_string(fault.set_id) + " never arrived"
                             : fault.message;
      push(std::unexpected(SubscriberError{SubscriberError::Kind::Undecodable, std::move(text), stream}));
      co_return;
    }
  }

  asio::awaitable<void> handle_frame(CompressedMessage message, std::size_t frame_size, std::size_t stream) {
    namespace wire = zov_geyser_common::wire;
    if (auto* update = std::get_if<wire::DictionaryUpdate>(&message.value)) {
      std::expected<uint64_t, DecodeFault> id = [&] {
        std::unique_lock lock(dictionaries_mutex);
        return dictionaries.add_update(update->bytes);
      }();
      if (!id) {
        push(std::unexpected(SubscriberError{SubscriberError::Kind::Undecodable, id.error().message, stream}));
        co_return;
      }
      Event e;
      e.kind = Event::Kind::DictionaryUpdate;
      e.dictionary_set_id = *id;
      e.stream_index = stream;
      e.frame_size = frame_size;
      push(std::move(e));
      co_return;
    }
    if (std::holds_alternative<wire::Filters>(message.value) || std::holds_alternative<wire::Ping>(message.value))
      co_return;
    co_await handle_event(std::move(message), frame_size, stream);
  }

  asio::awaitable<void> read_stream(zov::quic::RecvStream stream, std::size_t index) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<uint8_t> buffer;
    std::size_t start = 0;
    for (;;) {
      while (queue_full()) {
        timer.expires_after(kPollInterval);
        co_await timer.async_wait(asio::use_awaitable);
      }
      auto chunk = co_await stream.read_chunk(kReadChunk);
      if (!chunk.is_bytes()) co_return;
      auto bytes = chunk.bytes();
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      for (;;) {
        std::span<const uint8_t> rest(buffer.data() + start, buffer.size() - start);
        auto frame = CompressedMessage::from_binary_stream(rest);
        if (std::holds_alternative<zov_geyser_common::FrameIncomplete>(frame)) break;
        if (auto* bad = std::get_if<zov_geyser_common::FrameMalformed>(&frame)) {
          // Frames carry no marker to resynchronise on: the stream is lost.
          push(std::unexpected(
              SubscriberError{SubscriberError::Kind::Undecodable, "malformed frame: " + bad->error.message, index}));
          co_return;
        }
        auto& decoded = std::get<zov_geyser_common::FrameDecoded>(frame);
        start += decoded.consumed;
        co_await handle_frame(std::move(decoded.message), decoded.consumed, index);
      }
      if (start > 0 && start * 2 >= buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
      }
    }
  }

  asio::awaitable<void> accept_streams(zov::quic::Connection c) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto stream = co_await c.accept_uni();
      if (!stream) break;
      std::size_t index = streams.fetch_add(1);
      asio::co_spawn(executor, read_stream(std::move(*stream), index), asio::detached);
    }
  }

  asio::awaitable<void> watch_close(zov::quic::Connection c) {
    auto reason = co_await c.closed();
    mark_closed(reason.message());
  }
};

std::expected<std::unique_ptr<Subscriber>, std::string> Subscriber::connect(SubscriberOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  auto runtime = zov::runtime::Runtime::create(impl->options.worker_threads);
  if (!runtime) return std::unexpected("cannot start the client's threads: " + runtime.error().message());
  impl->runtime = std::move(*runtime);
  Impl* self = impl.get();

  auto future = zov::runtime::spawn_future(
      impl->runtime->executor(),
      [self]() -> asio::awaitable<std::expected<void, std::string>> {
        auto executor = co_await asio::this_coro::executor;
        auto c = co_await zov::quic::connect(executor, self->options.server, self->options.quic);
        if (!c) co_return std::unexpected(c.error().message());
        auto filter_stream = co_await c->open_uni();
        if (!filter_stream) co_return std::unexpected(filter_stream.error().message());
        // A stream reaches the server with its first bytes: a Ping makes the
        // server take the subscription (and send the current dictionary set)
        // before any filter is chosen. The server ignores the Ping itself.
        auto ping = CompressedMessage{zov_geyser_common::wire::Ping{}}.to_binary_stream();
        if (!ping) co_return std::unexpected(ping.error().message);
        auto announced = co_await filter_stream->write_all(std::move(*ping));
        if (!announced) co_return std::unexpected(announced.error().message());
        self->connection = *c;
        self->filter_stream = std::move(*filter_stream);
        self->strand = c->strand();
        asio::co_spawn(self->strand, self->accept_streams(*c), asio::detached);
        asio::co_spawn(self->strand, self->watch_close(*c), asio::detached);
        co_return std::expected<void, std::string>{};
      });
  if (future.wait_for(impl->options.connect_timeout) != std::future_status::ready) {
    impl->runtime->shutdown();
    return std::unexpected("connection to " + zov::quic::to_string(impl->options.server) + " timed out");
  }
  auto connected = future.get();
  if (!connected) {
    impl->runtime->shutdown();
    return std::unexpected(connected.error());
  }
  return std::unique_ptr<Subscriber>(new Subscriber(std::move(impl)));
}

Subscriber::~Subscriber() { close(); }

std::expected<void, std::string> Subscriber::send_raw(std::vector<uint8_t> bytes) {
  if (impl_->stopped) return std::unexpected(std::string("the subscriber is closed"));
  Impl* self = impl_.get();
  auto future = zov::runtime::spawn_future(
      impl_->strand,
      [self, bytes = std::move(bytes)]() mutable -> asio::awaitable<std::expected<void, std::string>> {
        if (!self->filter_stream) co_return std::unexpected(std::string("the filter stream is finished"));
        auto written = co_await self->filter_stream->write_all(std::move(bytes));
        if (!written) co_return std::unexpected(written.error().message());
        co_return std::expected<void, std::string>{};
      });
  return future.get();
}

std::expected<void, std::string> Subscriber::send_filters(std::vector<zov_geyser_common::Filter> filters) {
  CompressedMessage message{zov_geyser_common::wire::Filters{std::move(filters)}};
  auto frame = message.to_binary_stream();
  if (!frame) return std::unexpected(frame.error().message);
  return send_raw(std::move(*frame));
}

void Subscriber::finish_filters() {
  if (impl_->stopped) return;
  Impl* self = impl_.get();
  zov::runtime::spawn_future(
      impl_->strand,
      [self]() -> asio::awaitable<void> {
        if (self->filter_stream) (void)co_await self->filter_stream->finish();
      })
      .wait();
}

std::expected<Event, SubscriberError> Subscriber::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->queue_mutex);
  impl_->queue_cv.wait_for(lock, timeout, [&] { return !impl_->queue.empty() || impl_->closed; });
  if (!impl_->queue.empty()) {
    Item item = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    return item;
  }
  if (impl_->closed) return std::unexpected(SubscriberError{SubscriberError::Kind::Closed, impl_->close_reason});
  return std::unexpected(SubscriberError{SubscriberError::Kind::Timeout, "no event within the timeout"});
}

std::size_t Subscriber::stream_count() const { return impl_->streams.load(); }

void Subscriber::close() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  Impl* self = impl_.get();
  zov::runtime::spawn_future(
      impl_->strand,
      [self]() -> asio::awaitable<void> {
        if (self->connection) self->connection->close(0, "");
        co_return;
      })
      .wait_for(1s);
  impl_->runtime->shutdown();
  impl_->filter_stream.reset();
  impl_->connection.reset();
  impl_->mark_closed("closed by the subscriber");
}

}  // namespace zov::client
