#include "client/subscriber.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/message.hpp"
#include "quic/client.hpp"
#include "quic/connection.hpp"
#include "quic/key_file.hpp"
#include "quic/stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn_future.hpp"
#include "sdk/pubkey.hpp"

namespace zov::client {
namespace {

using namespace std::chrono_literals;
using zov_geyser_common::CompressedMessage;
using Item = std::expected<Event, SubscriberError>;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kPollInterval = 2ms;
// Frame bytes of one stream read and not decoded yet beyond which the stream
// is not read on, so that the server's flow control holds the rest back.
constexpr std::size_t kMaxUndecodedBytes = 4u << 20;
// A frame longer than the largest payload the decoder takes can be no event:
// the stream that announces one is refused rather than buffered without end.
constexpr uint64_t kMaxFrameBytes = kMaxPayloadSize;
// Items of the event queue whose memory is kept however small the batches.
constexpr std::size_t kKeptQueueItems = 1024;
// QUIC carries a TLS alert as transport error 0x100 + alert (RFC 9001).
constexpr uint64_t kTlsAlertBase = 0x100;

// Waits one poll interval: what the readers wait on (room in the queue, a
// dictionary set, the decoders) is not signalled.
asio::awaitable<void> pause(asio::steady_timer& timer) {
  timer.expires_after(kPollInterval);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string base58(const std::array<uint8_t, 32>& key) { return kelnor::base58_encode(key.data(), key.size()); }

// The server key a pinned connection saw, for the error text. Written on the
// connection's strand during the handshake, read after `connect` completed.
struct ServerKeyCheck {
  std::array<uint8_t, 32> expected{};
  std::mutex mutex;
  std::optional<std::string> presented;  // set when the server's key did not match

  bool verify(std::span<const std::span<const uint8_t>> chain) {
    auto key = chain.empty() ? std::nullopt : zov::quic::ed25519_key_of_certificate(chain.front());
    if (key && *key == expected) return true;
    std::lock_guard lock(mutex);
    presented = key ? base58(*key) : std::string("no Ed25519 key");
    return false;
  }
  std::optional<std::string> mismatch() {
    std::lock_guard lock(mutex);
    return presented;
  }
};

bool is_certificate_alert(uint64_t alert) {
  // bad_certificate, unsupported_certificate, certificate_revoked, certificate_expired,
  // certificate_unknown, unknown_ca, access_denied, certificate_required
  for (uint64_t a : {42, 43, 44, 45, 46, 48, 49, 116})
    if (alert == a) return true;
  return false;
}

std::string handshake_failure_text(const zov::quic::Error& error, const zov::quic::Keypair& identity,
                                   ServerKeyCheck* pin) {
  if (pin) {
    if (auto presented = pin->mismatch())
      return fmt::format("the server's key {} is not the pinned server key {}; connection refused", *presented,
                         base58(pin->expected));
  }
  const uint64_t code = error.code();
  if (error.kind() == zov::quic::Error::Kind::HandshakeFailed && code >= kTlsAlertBase &&
      is_certificate_alert(code - kTlsAlertBase))
    return fmt::format("the server refused this subscriber's key {} (TLS alert {}); it is not in the server's "
                       "allowed_subscribers",
                       base58(identity.public_key), code - kTlsAlertBase);
  return error.message();
}

// The server's reason phrase as printable text: control bytes become \xNN,
// so that a phrase cannot drive the terminal it is shown on.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

SubscriberError closed_error(const zov::quic::Error& error) {
  SubscriberError closed{SubscriberError::Kind::Closed, error.message()};
  switch (error.kind()) {
    case zov::quic::Error::Kind::ApplicationClosed:
      closed.peer_reason = error.peer_reason();
      closed.code = error.code();
      closed.message = fmt::format("the server closed the connection: {} (application error {:#x})",
                                   closed.peer_reason.empty() ? "no reason given" : printable(closed.peer_reason),
                                   closed.code);
      break;
    case zov::quic::Error::Kind::TimedOut:
      closed.message = "the connection timed out: nothing was heard from the server within its idle timeout";
      break;
    default:
      break;
  }
  return closed;
}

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

  // The queue is two vectors: the decoders append to `arrived` under the
  // lock, and `next` takes from `taking` without it, swapping the two when
  // `taking` is used up. Both keep their memory from one swap to the next.
  mutable std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::vector<Item> arrived;
  bool closed = false;
  SubscriberError close_error{SubscriberError::Kind::Closed, ""};
  std::vector<Item> taking;  // `next` only
  std::size_t taken = 0;     // items of `taking` handed out
  std::atomic<std::size_t> queued_items{0};  // in `arrived` and not yet taken from `taking`
  std::atomic<std::size_t> streams{0};
  std::atomic<bool> stopped{false};
  // Frames (and faults) handed to the stream decoders and not queued yet:
  // they count against `queue_limit`, and the end of the connection is
  // queued after them.
  std::atomic<std::size_t> in_decoders{0};
  // On the connection's strand: streams still being read, and whether
  // streams are still being accepted. A stream's bytes received before the
  // connection ended are still read after it, so the end waits for them too.
  std::size_t reading_streams = 0;
  bool accepting = true;

  // Queues a stream's decoded items in one go: one lock and one wake for
  // what one read of the stream brought.
  void push_all(std::vector<Item>& items) {
    if (items.empty()) return;
    {
      std::lock_guard lock(queue_mutex);
      for (auto& item : items) arrived.push_back(std::move(item));
      queued_items.fetch_add(items.size(), std::memory_order_relaxed);
    }
    items.clear();
    queue_cv.notify_one();
  }
  bool queue_full() const {
    return queued_items.load(std::memory_order_relaxed) + in_decoders.load(std::memory_order_relaxed) >=
           options.queue_limit;
  }
  void mark_closed(SubscriberError reason) {
    {
      std::lock_guard lock(queue_mutex);
      if (closed) return;
      closed = true;
      close_error = std::move(reason);
    }
    queue_cv.notify_all();
  }

  // Decodes one event frame into `out`: its event, or the fault that keeps
  // it from being decoded (a set it names and that never arrived included).
  void deliver_event(CompressedMessage&& message, std::size_t frame_size, std::size_t stream,
                     std::vector<Item>& out) {
    std::expected<DecodedEvent, DecodeFault> decoded = [&] {
      std::shared_lock lock(dictionaries_mutex);
      return decode_event(std::move(message), dictionaries);
    }();
    if (decoded) {
      Event e;
      e.kind = Event::Kind::Message;
      e.message = std::move(decoded->message);
      e.payloads = std::move(decoded->payloads);
      e.stream_index = stream;
      e.frame_size = frame_size;
      out.push_back(std::move(e));
      return;
    }
    const auto& fault = decoded.error();
    std::string text = fault.kind == DecodeFault::Kind::MissingDictionary
                           ? "dictionary set " + std::to_string(fault.set_id) + " never arrived"
                           : fault.message;
    out.push_back(std::unexpected(SubscriberError{SubscriberError::Kind::Undecodable, std::move(text), stream}));
  }

  // The decoding side of one stream. The connection's strand reads the
  // stream and splits it into frames; the frames are decoded on a strand of
  // their own, in the order of the stream, so that decoding runs beside the
  // connection (and the other streams) instead of holding up its reads and
  // acknowledgements.
  struct ReadFrame {
    CompressedMessage message;
    std::size_t size;
  };
  struct StreamDecoder {
    // A strand over the context's own executor: one over a type-erased
    // executor allocates for every executor derived from it, each post's.
    explicit StreamDecoder(asio::io_context::executor_type executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::io_context::executor_type> strand;
    std::atomic<std::size_t> undecoded_bytes{0};
    std::vector<Item> items;  // on the strand: what one batch of frames decoded to
    // A batch's vector, emptied by the strand, for the reader's next batch:
    // the reader and the strand pass two vectors back and forth.
    std::mutex spare_mutex;
    std::vector<ReadFrame> spare;

    void give_back(std::vector<ReadFrame>& frames) {
      frames.clear();
      std::lock_guard lock(spare_mutex);
      if (frames.capacity() > spare.capacity()) spare.swap(frames);
    }
    void take_spare(std::vector<ReadFrame>& frames) {
      std::lock_guard lock(spare_mutex);
      if (spare.capacity() > frames.capacity()) spare.swap(frames);
    }
  };

  // Decodes `frames` on the decoder's strand, after what was handed to it
  // before, and queues the events. Leaves `frames` empty.
  void decode_later(const std::shared_ptr<StreamDecoder>& decoder, std::vector<ReadFrame>& frames,
                    std::size_t stream) {
    if (frames.empty()) return;
    std::size_t bytes = 0;
    for (const ReadFrame& f : frames) bytes += f.size;
    const std::size_t count = frames.size();
    decoder->undecoded_bytes.fetch_add(bytes, std::memory_order_relaxed);
    in_decoders.fetch_add(count, std::memory_order_relaxed);
    asio::post(decoder->strand, [this, decoder, frames = std::move(frames), stream, bytes, count]() mutable {
      for (ReadFrame& f : frames) deliver_event(std::move(f.message), f.size, stream, decoder->items);
      push_all(decoder->items);
      decoder->give_back(frames);
      decoder->undecoded_bytes.fetch_sub(bytes, std::memory_order_relaxed);
      in_decoders.fetch_sub(count, std::memory_order_release);
    });
    frames.clear();
    decoder->take_spare(frames);
  }
  // Queues `items` after the frames handed to the decoder before them.
  void queue_later(const std::shared_ptr<StreamDecoder>& decoder, std::vector<Item>& items) {
    if (items.empty()) return;
    const std::size_t count = items.size();
    in_decoders.fetch_add(count, std::memory_order_relaxed);
    asio::post(decoder->strand, [this, items = std::move(items), count]() mutable {
      push_all(items);
      in_decoders.fetch_sub(count, std::memory_order_release);
    });
    items.clear();
  }

  // Holds the stream until dictionary set `id` has arrived, or
  // `dictionary_wait` has passed.
  asio::awaitable<void> wait_for_set(uint64_t id) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + options.dictionary_wait;
    for (;;) {
      bool arrived;
      {
        std::shared_lock lock(dictionaries_mutex);
        arrived = dictionaries.has_set(id);
      }
      if (arrived || std::chrono::steady_clock::now() >= deadline) co_return;
      co_await pause(timer);
    }
  }

  // Handles a frame that is not an event (a dictionary update, filters, a
  // ping) at once, adding what it yields to `out`: a set must be known
  // before the frames after it, on any stream, are checked for it.
  void handle_control_frame(const CompressedMessage& message, std::size_t frame_size, std::size_t stream,
                            std::vector<Item>& out) {
    namespace wire = zov_geyser_common::wire;
    const auto* update = std::get_if<wire::DictionaryUpdate>(&message.value);
    if (!update) return;
    std::expected<uint64_t, DecodeFault> id = [&] {
      std::unique_lock lock(dictionaries_mutex);
      return dictionaries.add_update(update->bytes);
    }();
    if (!id) {
      out.push_back(std::unexpected(SubscriberError{SubscriberError::Kind::Undecodable, id.error().message, stream}));
      return;
    }
    Event e;
    e.kind = Event::Kind::DictionaryUpdate;
    e.dictionary_set_id = *id;
    e.stream_index = stream;
    e.frame_size = frame_size;
    out.push_back(std::move(e));
  }

  static bool is_event(const CompressedMessage& message) {
    namespace wire = zov_geyser_common::wire;
    return !std::holds_alternative<wire::DictionaryUpdate>(message.value) &&
           !std::holds_alternative<wire::Filters>(message.value) && !std::holds_alternative<wire::Ping>(message.value);
  }

  asio::awaitable<void> read_stream(zov::quic::RecvStream stream, std::size_t index) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto decoder = std::make_shared<StreamDecoder>(runtime->executor());
    std::vector<uint8_t> buffer;
    std::size_t start = 0;
    std::vector<ReadFrame> frames;
    std::vector<Item> control_items;
    for (;;) {
      while (queue_full() || decoder->undecoded_bytes.load(std::memory_order_relaxed) >= kMaxUndecodedBytes) {
        co_await pause(timer);
      }
      auto chunk = co_await stream.read_chunk(kReadChunk);
      if (!chunk.is_bytes()) co_return;
      auto bytes = chunk.bytes();
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      for (;;) {
        std::span<const uint8_t> rest(buffer.data() + start, buffer.size() - start);
        auto frame = CompressedMessage::from_binary_stream(rest);
        std::optional<std::string> fault;
        if (auto* bad = std::get_if<zov_geyser_common::FrameMalformed>(&frame)) {
          fault = "malformed frame: " + bad->error.message;
        } else if (auto* incomplete = std::get_if<zov_geyser_common::FrameIncomplete>(&frame)) {
          const uint64_t announced = incomplete->announced;
          if (announced <= kMaxFrameBytes) break;
          fault = fmt::format("malformed frame: {} bytes announced, over the limit of {}", announced, kMaxFrameBytes);
        }
        if (fault) {
          // Frames carry no marker to resynchronise on: the stream is lost.
          decode_later(decoder, frames, index);
          control_items.push_back(
              std::unexpected(SubscriberError{SubscriberError::Kind::Undecodable, std::move(*fault), index}));
          queue_later(decoder, control_items);
          co_return;
        }
        auto& decoded = std::get<zov_geyser_common::FrameDecoded>(frame);
        start += decoded.consumed;
        if (!is_event(decoded.message)) {
          decode_later(decoder, frames, index);
          handle_control_frame(decoded.message, decoded.consumed, index, control_items);
          queue_later(decoder, control_items);
          continue;
        }
        std::optional<uint64_t> missing;
        {
          std::shared_lock lock(dictionaries_mutex);
          missing = missing_set(decoded.message, dictionaries);
        }
        if (missing && options.dictionary_wait > std::chrono::milliseconds::zero()) {
          // The frame, and the stream behind it, wait for the set.
          decode_later(decoder, frames, index);
          const uint64_t set = *missing;
          co_await wait_for_set(set);
        }
        frames.push_back(ReadFrame{std::move(decoded.message), decoded.consumed});
      }
      decode_later(decoder, frames, index);
      if (start > 0 && start * 2 >= buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
      }
    }
  }

  asio::awaitable<void> read_counted_stream(zov::quic::RecvStream stream, std::size_t index) {
    co_await read_stream(std::move(stream), index);
    --reading_streams;
  }

  asio::awaitable<void> accept_streams(zov::quic::Connection c) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto stream = co_await c.accept_uni();
      if (!stream) break;
      std::size_t index = streams.fetch_add(1);
      ++reading_streams;
      asio::co_spawn(executor, read_counted_stream(std::move(*stream), index), asio::detached);
    }
    accepting = false;
  }

  asio::awaitable<void> watch_close(zov::quic::Connection c) {
    auto reason = co_await c.closed();
    // What the connection brought before it ended is queued first: the
    // streams read to their ends, and their frames decoded.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (accepting || reading_streams > 0 || in_decoders.load(std::memory_order_acquire) > 0) {
      co_await pause(timer);
    }
    mark_closed(closed_error(reason));
  }
};

std::expected<std::unique_ptr<Subscriber>, std::string> Subscriber::connect(SubscriberOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  auto runtime = zov::runtime::Runtime::create(impl->options.worker_threads);
  if (!runtime) return std::unexpected("cannot start the client's threads: " + runtime.error().message());
  impl->runtime = std::move(*runtime);
  Impl* self = impl.get();

  auto& quic = impl->options.quic;
  const zov::quic::Keypair identity = impl->options.identity.value_or(zov::quic::Keypair::generate());
  if (quic.certificate_mode == zov::quic::ClientConfig::Certificate::Generate) {
    auto certificate = zov::quic::make_self_signed_certificate(identity);
    if (!certificate) return std::unexpected(certificate.error().message());
    quic.certificate = std::move(*certificate);
    quic.certificate_mode = zov::quic::ClientConfig::Certificate::Given;
  }
  std::shared_ptr<ServerKeyCheck> pin;
  if (impl->options.server_key) {
    pin = std::make_shared<ServerKeyCheck>();
    pin->expected = *impl->options.server_key;
    quic.verify_server_chain = [pin](std::span<const std::span<const uint8_t>> chain) { return pin->verify(chain); };
  }

  auto future = zov::runtime::spawn_future(
      impl->runtime->executor(),
      [self]() -> asio::awaitable<std::expected<void, zov::quic::Error>> {
        auto executor = co_await asio::this_coro::executor;
        auto c = co_await zov::quic::connect(executor, self->options.server, self->options.quic);
        if (!c) co_return std::unexpected(c.error());
        auto filter_stream = co_await c->open_uni();
        if (!filter_stream) co_return std::unexpected(filter_stream.error());
        // A stream reaches the server with its first bytes: a Ping makes the
        // server take the subscription (and send the current dictionary set)
        // before any filter is chosen. The server ignores the Ping itself.
        auto ping = CompressedMessage{zov_geyser_common::wire::Ping{}}.to_binary_stream();
        if (!ping) co_return std::unexpected(zov::quic::Error(zov::quic::Error::Kind::Setup, ping.error().message));
        auto announced = co_await filter_stream->write_all(std::move(*ping));
        if (!announced) co_return std::unexpected(announced.error());
        self->connection = *c;
        self->filter_stream = std::move(*filter_stream);
        self->strand = c->strand();
        asio::co_spawn(self->strand, self->accept_streams(*c), asio::detached);
        asio::co_spawn(self->strand, self->watch_close(*c), asio::detached);
        co_return std::expected<void, zov::quic::Error>{};
      });
  const std::string server = zov::quic::to_string(impl->options.server);
  if (future.wait_for(impl->options.connect_timeout) != std::future_status::ready) {
    impl->runtime->shutdown();
    return std::unexpected(fmt::format("no answer from {} within {} ms: is the plugin running there?", server,
                                       impl->options.connect_timeout.count()));
  }
  auto connected = future.get();
  if (!connected) {
    impl->runtime->shutdown();
    return std::unexpected(server + ": " + handshake_failure_text(connected.error(), identity, pin.get()));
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
  Impl& q = *impl_;
  if (q.taken == q.taking.size()) {
    // A burst's memory is let go once the batches are much smaller again.
    if (q.taking.capacity() > kKeptQueueItems && q.taking.size() < q.taking.capacity() / 4) {
      std::vector<Item>().swap(q.taking);
    }
    q.taking.clear();
    q.taken = 0;
    std::unique_lock lock(q.queue_mutex);
    q.queue_cv.wait_for(lock, timeout, [&] { return !q.arrived.empty() || q.closed; });
    if (q.arrived.empty()) {
      if (q.closed) return std::unexpected(q.close_error);
      return std::unexpected(SubscriberError{SubscriberError::Kind::Timeout, "no event within the timeout"});
    }
    q.taking.swap(q.arrived);
  }
  Item item = std::move(q.taking[q.taken++]);
  q.queued_items.fetch_sub(1, std::memory_order_relaxed);
  return item;
}

std::size_t Subscriber::stream_count() const { return impl_->streams.load(); }

std::size_t Subscriber::queued() const { return impl_->queued_items.load(std::memory_order_relaxed); }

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
  impl_->mark_closed(SubscriberError{SubscriberError::Kind::Closed, "closed by the subscriber"});
}

}  // namespace zov::client
