#include "server/event_encoder.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "logger/log.hpp"
#include "logger/repeat_limiter.hpp"
#include "encode_helpers.hpp"
#include "sdk/codec.hpp"
#include "server/server_startup.hpp"

namespace zov_geyser_server {
namespace {

using namespace std::chrono_literals;
namespace common = zov_geyser_common;

// While the node publishes, the encoder naps between batches instead of
// sleeping until woken, so that the node's threads never pay for a wake-up.
// The nap also sets the batch size, and with it how often the parked pumps
// are woken: at 20,000 events/s, 500 µs instead of 100 µs cut the first
// subscriber's cost by a third (bench_e2e_load) for half a millisecond of
// latency. After this many naps without work it parks until the next
// publication.
constexpr auto kNap = 500us;
constexpr int kNapsBeforeParking = 400;  // 0.2 s

// Staged events waiting for the encoder beyond which new ones are dropped:
// an encoder that cannot keep up must not grow the node without bound. About
// 70,000 events, a second of the mainnet peak; written once when the encoder
// is made, so that the node's threads never fault a page of it in.
constexpr std::size_t kStagingBytes = 64u << 20;
// The tag of a message the node's thread built (too large to stage): the
// entry holds a `MessagePtr*` that the encoder takes over, and the bytes the
// message holds (its record encoding's size).
constexpr uint32_t kBuiltTag = 0;
// Built messages waiting for the encoder beyond which new ones are dropped:
// each takes only a pointer's room in the ring, and may hold megabytes.
constexpr std::size_t kBuiltBytes = kStagingBytes;

struct BuiltEntry {
  common::MessagePtr* message;
  uint64_t bytes;
};

// The bytes `message` holds, as the record encoding of its value counts them.
uint64_t held_bytes(const common::Message& message) {
  return std::visit(
      [](const auto& value) -> uint64_t {
        using V = std::decay_t<decltype(value)>;
        std::expected<std::size_t, kelnor::codec::EncodeError> size;
        if constexpr (requires { *value; value.get(); })
          size = kelnor::codec::encoded_size(*value);
        else
          size = kelnor::codec::encoded_size(value);
        return size ? *size : sizeof(V);
      },
      message.value);
}

// A batch this large means the encoder is busy: helpers compress parts of it
// beside the encoder. Smaller ones (the usual case, some ten events per nap
// at 20,000 events/s) cost no hand-off. At 256, a one-subscriber run at
// 87,000 events/s kept the encoder 95 % busy without ever reaching the
// threshold, and the subscriber fell seconds behind. At 64, one subscriber
// offered 120,000 events/s (about 60 per nap) received 87-101k events/s, 1-2 s
// behind; at 24, 113-115k, 0.1-0.4 s behind, for less CPU (bench_e2e_load,
// three runs each).
constexpr std::size_t kParallelBatch = 24;
// A shared batch is taken in chunks of this many events, by whichever thread
// is free, so that no thread waits for another's larger share; the encoder
// thread appends the chunks in order as they are done.
constexpr std::size_t kChunkEvents = 16;

// Helpers beside the encoder thread: none on a small machine.
std::size_t helper_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 8 ? 2 : cores >= 4 ? 1 : 0;
}

// Counts every compressed payload of `compressed` (made from `message`).
void count_payloads(const zov::metrics::Metrics& metrics, const common::Message& message,
                    const common::CompressedMessage& compressed) {
  if (const auto* a = std::get_if<common::wire::AccountMsg>(&compressed.value)) {
    const auto* source = message.account();
    metrics.on_compressed(common::account_category(source->account.owner, source->account.data),
                          a->account.compression_type, a->account.data_length, a->account.data.size());
    return;
  }
  const auto* t = std::get_if<common::wire::TransactionMsg>(&compressed.value);
  if (!t) return;
  auto count = [&](common::DictionaryType category, const std::optional<common::CompressedPayload>& p) {
    if (p) metrics.on_compressed(category, p->compression_type, p->uncompressed_size, p->data.size());
  };
  const auto& tx = t->transaction;
  count(common::DictionaryType::TransactionMessage, tx.message);
  count(common::DictionaryType::TransactionInnerInstructions, tx.transaction_meta.inner_instructions);
  if (tx.batched_steps_meta)
    for (const auto& step : *tx.batched_steps_meta)
      count(common::DictionaryType::TransactionInnerInstructions, step.meta.inner_instructions);
}

}  // namespace

common::MessagePtr EventEncoder::build_entry(uint32_t tag, std::span<const uint8_t> bytes,
                                             common::MessagePool::Taker* pool) {
  if (tag != kBuiltTag) return pool ? common::build_staged(tag, bytes, *pool) : common::build_staged(tag, bytes);
  BuiltEntry entry;
  std::memcpy(&entry, bytes.data(), sizeof entry);
  common::MessagePtr message = std::move(*entry.message);
  delete entry.message;
  built_bytes_.fetch_sub(entry.bytes, std::memory_order_relaxed);
  return message;
}

EventEncoder::EventEncoder(std::shared_ptr<EventLog> log) : log_(std::move(log)), staging_(kStagingBytes) {}

EventEncoder::~EventEncoder() { stop(); }

void EventEncoder::start(std::shared_ptr<PreparedHolder> prepared, std::optional<common::SampleSender> samples,
                         zov::metrics::Metrics metrics) {
  std::lock_guard lock(lifecycle_mu_);
  if (stopping_.load() || thread_.joinable()) return;  // stopped before the server came up
  prepared_ = std::move(prepared);
  samples_ = std::move(samples);
  metrics_ = std::move(metrics);
  const std::size_t helpers = helper_count();
  if (helpers > 0) helpers_ = std::make_unique<EncodeHelpers>(helpers);
  for (std::size_t part = 0; part <= helpers; ++part)
    takers_.push_back(std::make_unique<common::MessagePool::Taker>(pool_));
  slabs_.resize(helpers + 1);
  thread_ = std::thread([this] { run(); });
}

void EventEncoder::stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  accepting_.store(false, std::memory_order_release);
  stopping_.store(true);
  sleep_.store(static_cast<int>(Sleep::Awake));
  sleep_.notify_one();
  if (thread_.joinable()) thread_.join();
  helpers_.reset();
  takers_.clear();
  slabs_.clear();
  // What was staged after the encoder's last batch is let go, built messages included.
  staging_.read([this](uint32_t tag, std::span<const uint8_t> bytes) { (void)build_entry(tag, bytes); });
}

void EventEncoder::refuse() {
  accepting_.store(false, std::memory_order_release);
}

EventEncoder::Staged EventEncoder::publish(common::MessagePtr message) {
  if (!accepting_.load(std::memory_order_acquire)) return Staged::Refused;
  const uint64_t bytes = held_bytes(*message);
  if (built_bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes > kBuiltBytes) {
    built_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    report_drop();
    return Staged::Dropped;
  }
  const BuiltEntry entry{new common::MessagePtr(std::move(message)), bytes};
  auto fill = [&](std::span<uint8_t> out) { std::memcpy(out.data(), &entry, sizeof entry); };
  if (!write_entry(kBuiltTag, sizeof entry, fill)) {
    delete entry.message;
    built_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    return Staged::Dropped;
  }
  return Staged::Taken;
}

void EventEncoder::on_staged() {
  staged_.fetch_add(1, std::memory_order_relaxed);
  // The fence orders the entry's commit before the look at `sleep_`, as the
  // one in `run` orders parking before its look at the ring: one of the two
  // sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleep_.load(std::memory_order_relaxed) == static_cast<int>(Sleep::Parked) &&
      sleep_.exchange(static_cast<int>(Sleep::Awake)) == static_cast<int>(Sleep::Parked))
    sleep_.notify_one();
}

void EventEncoder::report_drop() {
  static std::atomic<int64_t> last_report{0};
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch() / 1s;
  if (last_report.exchange(now) != now)
    ZOV_LOG_ERROR(kServerLoopTarget, "event encoder is {} events behind: events are dropped",
                  staged_.load(std::memory_order_relaxed) - built_.load(std::memory_order_relaxed));
}

uint64_t EventEncoder::take_staged(std::vector<StagedRef>& batch) {
  return staging_.peek([&](uint32_t tag, std::span<const uint8_t> bytes) { batch.push_back({tag, bytes}); },
                       staging_.capacity() / 4);
}

void EventEncoder::run() {
  pthread_setname_np(pthread_self(), "zov-geyser-enc");
  std::vector<StagedRef> batch;
  int idle_naps = 0;
  while (!stopping_.load(std::memory_order_relaxed)) {
    const uint64_t end = take_staged(batch);
    if (!batch.empty()) {
      idle_naps = 0;
      encode_batch(batch);
      built_.fetch_add(batch.size(), std::memory_order_relaxed);
      batch.clear();
      staging_.release_to(end);
      continue;
    }
    staging_.release_to(end);  // padding at the ring's end, if that was all
    if (++idle_naps < kNapsBeforeParking) {
      std::this_thread::sleep_for(kNap);
      continue;
    }
    // Park: the next publication wakes us. The intake is checked again after
    // announcing it, so that a message published in between is not missed.
    sleep_.store(static_cast<int>(Sleep::Parked), std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!staging_.has_entry() && !stopping_.load()) sleep_.wait(static_cast<int>(Sleep::Parked));
    sleep_.store(static_cast<int>(Sleep::Awake), std::memory_order_relaxed);
    idle_naps = 0;
  }
}

FrameSlab::Frame EventEncoder::encode(const common::Message& message, const common::PreparedDictionaries& dictionaries,
                                     FrameSlab& slab) {
  auto compressed = common::compress_message(message, dictionaries, samples_);
  if (!compressed) {
    ZOV_LOG_ERROR_LIMITED(compress_error_limiter_, kServerLoopTarget, "Error compressing message: {}",
                          common::debug_string(compressed.error()));
    return {};
  }
  auto size = compressed->binary_stream_size();
  if (!size) {
    ZOV_LOG_ERROR_LIMITED(encode_error_limiter_, kServerLoopTarget, "Error encoding message: {}",
                          size.error().message);
    return {};
  }
  if (metrics_.enabled()) count_payloads(metrics_, message, *compressed);
  return slab.make(*size, [&](std::span<uint8_t> out) { compressed->write_binary_stream(out); });
}

void EventEncoder::encode_batch(std::vector<StagedRef>& batch) {
  // One snapshot per batch: every payload of it names the same set.
  std::shared_ptr<const common::PreparedDictionaries> dictionaries = prepared_->load();
  const std::size_t n = batch.size();
  // The helpers build whole events, messages and sizes included: what is
  // left to this thread alone (appending and publishing) is kept short.
  encoded_.resize(n);
  auto encode_range = [&](std::size_t begin, std::size_t end, std::size_t part) {
    for (std::size_t i = begin; i < end; ++i) {
      common::MessagePtr message = build_entry(batch[i].tag, batch[i].bytes, takers_[part].get());
      if (!message) {
        ZOV_LOG_ERROR_LIMITED(encode_error_limiter_, kServerLoopTarget, "Error encoding message: {}",
                              "a staged event does not decode");
        continue;
      }
      FrameSlab::Frame frame = encode(*message, *dictionaries, slabs_[part]);
      encoded_[i] = EncodedEvent(std::move(message), dictionaries, std::move(frame.bytes), frame.heap_bytes);
    }
  };
  auto append_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      if (encoded_[i].message_ptr()) log_->append(std::move(encoded_[i]));
  };
  if (helpers_ && n >= kParallelBatch) {
    encode_in_chunks(n, encode_range, append_range);
  } else {
    encode_range(0, n, 0);
    append_range(0, n);
  }
  encoded_.clear();
  log_->publish();
  log_->enforce_limits();
}

void EventEncoder::encode_in_chunks(std::size_t n,
                                    const std::function<void(std::size_t, std::size_t, std::size_t)>& encode_range,
                                    const std::function<void(std::size_t, std::size_t)>& append_range) {
  const std::size_t chunks = (n + kChunkEvents - 1) / kChunkEvents;
  if (chunk_done_.size() < chunks) chunk_done_ = std::vector<std::atomic<bool>>(chunks);
  for (std::size_t c = 0; c < chunks; ++c) chunk_done_[c].store(false, std::memory_order_relaxed);
  std::atomic<std::size_t> next_chunk{0};
  auto bounds = [&](std::size_t c) { return std::pair{c * kChunkEvents, std::min(n, (c + 1) * kChunkEvents)}; };
  // Encodes the next chunk nobody has taken; false when none is left.
  auto encode_next = [&](std::size_t part) {
    const std::size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks) return false;
    const auto [begin, end] = bounds(c);
    encode_range(begin, end, part);
    chunk_done_[c].store(true, std::memory_order_release);
    chunk_done_[c].notify_one();
    return true;
  };
  helpers_->run([&](std::size_t part) {
    if (part != 0) {
      while (encode_next(part)) {
      }
      return;
    }
    // This thread appends the chunks in order as they are done, and encodes
    // chunks itself while the next one to append is not.
    for (std::size_t appended = 0; appended < chunks;) {
      if (chunk_done_[appended].load(std::memory_order_acquire)) {
        const auto [begin, end] = bounds(appended);
        append_range(begin, end);
        ++appended;
      } else if (!encode_next(0)) {
        chunk_done_[appended].wait(false, std::memory_order_acquire);
      }
    }
  });
}

}  // namespace zov_geyser_server
