#include "relay/jetstream_publisher.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "relay/event_record.hpp"
#include "relay/nats_handles.hpp"

namespace zov::relay {

using Clock = std::chrono::steady_clock;

struct JetStreamPublisher::State {
  PublisherOptions options;
  std::shared_ptr<RelayStats> stats;
  NatsConnectionPtr connection;
  JetStreamPtr js;
  StreamOutcome outcome = StreamOutcome::Existing;

  std::mutex mu;
  std::condition_variable changed;  // outstanding fell, a retry is due, or closing
  std::size_t outstanding = 0;
  struct Retry {
    Clock::time_point due;
    natsMsg* msg;  // owned
  };
  std::deque<Retry> retries;
  bool closing = false;
  std::atomic<bool> sent_any{false};
  Clock::time_point last_failure_log{};
  std::thread retry_thread;

  void set_outstanding(std::size_t n) {
    outstanding = n;
    stats->outstanding.store(n, std::memory_order_relaxed);
  }

  // Under `mu`: one message's fate is settled.
  void release_one() {
    if (outstanding == 0) return;  // dropped already, counted lost
    set_outstanding(outstanding - 1);
    changed.notify_all();
  }

  // Takes `msg` back for a later send. Any thread.
  void schedule_retry(natsMsg* msg, std::string_view why) {
    stats->retries.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu);
    auto now = Clock::now();
    if (now - last_failure_log >= std::chrono::seconds(1)) {
      last_failure_log = now;
      fmt::print(stderr, "zov-geyser-relay: publishing to JetStream failed, retrying: {}\n", why);
    }
    retries.push_back({now + options.retry_delay, msg});
    changed.notify_all();
  }

  // Sends `msg` (owned) until libnats takes it; a refusal other than a stall
  // goes to the retry list.
  void send(natsMsg* msg, const char* msg_id) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = msg_id;  // nullptr for a retry: the message keeps its Nats-Msg-Id header
    po.MaxWait = options.ack_wait.count();
    sent_any.store(true);
    for (;;) {
      natsStatus s = js_PublishMsgAsync(js.get(), &msg, &po);
      if (s == NATS_OK) return;
      // NATS_TIMEOUT: libnats stalled for StallWait at its own pending limit.
      if (s == NATS_TIMEOUT) {
        std::lock_guard lock(mu);
        if (!closing) continue;
      }
      // Larger than the server takes: sending it again cannot help.
      if (s == NATS_MAX_PAYLOAD) {
        fmt::print(stderr, "zov-geyser-relay: event on {} not relayed: {} bytes are more than the server takes\n",
                   natsMsg_GetSubject(msg), natsMsg_GetDataLength(msg));
        natsMsg_Destroy(msg);
        stats->lost.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(mu);
        release_one();
        return;
      }
      schedule_retry(msg, nats_failure("js_PublishMsgAsync", s));
      return;
    }
  }

  void run_retries() {
    std::unique_lock lock(mu);
    while (!closing) {
      if (retries.empty()) {
        changed.wait(lock);
        continue;
      }
      auto due = retries.front().due;
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      natsMsg* msg = retries.front().msg;
      retries.pop_front();
      lock.unlock();
      send(msg, nullptr);
      lock.lock();
    }
  }

  static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* failure, void* closure) {
    auto* self = static_cast<State*>(closure);
    if (ack) {
      if (ack->Duplicate) {
        self->stats->duplicates.fetch_add(1, std::memory_order_relaxed);
      } else {
        self->stats->stored.fetch_add(1, std::memory_order_relaxed);
        self->stats->stored_bytes.fetch_add(static_cast<uint64_t>(natsMsg_GetDataLength(msg)),
                                            std::memory_order_relaxed);
      }
      natsMsg_Destroy(msg);
      std::lock_guard lock(self->mu);
      self->release_one();
      return;
    }
    std::string why = failure && failure->ErrText ? failure->ErrText
                      : failure                   ? natsStatus_GetText(failure->Err)
                                                  : "no acknowledgement";
    self->schedule_retry(msg, why);
  }

  static void on_disconnected(natsConnection*, void* closure) {
    auto* self = static_cast<State*>(closure);
    {
      std::lock_guard lock(self->mu);
      if (self->closing) return;  // our own close
    }
    self->stats->nats_disconnects.fetch_add(1, std::memory_order_relaxed);
    fmt::print(stderr, "zov-geyser-relay: lost the NATS server; reconnecting\n");
  }
  static void on_closed(natsConnection*, void* closure) { delete static_cast<std::shared_ptr<State>*>(closure); }
  static void on_reconnected(natsConnection*, void* closure) {
    static_cast<State*>(closure)->stats->nats_reconnects.fetch_add(1, std::memory_order_relaxed);
    fmt::print(stderr, "zov-geyser-relay: reconnected to NATS\n");
  }

  // Takes back what libnats and the retry list still hold; counts it lost.
  void drop_outstanding() {
    natsMsgList pending{};
    std::size_t taken_back = 0;
    // libnats 3.4.1 crashes in this call when nothing was ever published.
    if (js && sent_any.load() && js_PublishAsyncGetPendingList(&pending, js.get()) == NATS_OK) {
      taken_back = static_cast<std::size_t>(pending.Count);
      natsMsgList_Destroy(&pending);
    }
    std::unique_lock lock(mu);
    // An acknowledgement that libnats took off its list before the rest was
    // taken back is still being handled: it settles its message (released,
    // or on the retry list) under `mu`. Those are waited for, so that none
    // is counted lost as well, lowers the count after it is cleared, or
    // touches this state once the publisher is gone.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return outstanding <= taken_back + retries.size(); });
    for (auto& r : retries) natsMsg_Destroy(r.msg);
    retries.clear();
    if (outstanding > 0) {
      fmt::print(stderr, "zov-geyser-relay: {} events were never acknowledged by JetStream\n", outstanding);
      stats->lost.fetch_add(outstanding, std::memory_order_relaxed);
    }
    set_outstanding(0);
  }
};

std::expected<std::unique_ptr<JetStreamPublisher>, std::string> JetStreamPublisher::connect(
    PublisherOptions options, std::shared_ptr<RelayStats> stats) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->stats = stats ? std::move(stats) : std::make_shared<RelayStats>();
  const auto& o = state->options;

  auto nats_options = connection_options(o.nats_urls, "zov-geyser-relay");
  if (!nats_options) return std::unexpected(nats_options.error());
  natsOptions_SetDisconnectedCB(nats_options->get(), &State::on_disconnected, state.get());
  natsOptions_SetReconnectedCB(nats_options->get(), &State::on_reconnected, state.get());

  const auto deadline = Clock::now() + o.connect_timeout;
  std::string last_error;
  for (;;) {
    // libnats runs the connection's callbacks on its own thread, the last
    // one (closed) after the connection is closed and destroyed: each
    // connection holds the state until then.
    auto* keep_alive = new std::shared_ptr<State>(state);
    natsOptions_SetClosedCB(nats_options->get(), &State::on_closed, keep_alive);
    natsConnection* raw = nullptr;
    natsStatus s = natsConnection_Connect(&raw, nats_options->get());
    if (s != NATS_OK) delete keep_alive;  // no connection, no callback
    if (s == NATS_OK) {
      state->connection.reset(raw);
      jsOptions js_options;
      jsOptions_Init(&js_options);
      js_options.PublishAsync.MaxPending = static_cast<int64_t>(o.max_pending);
      js_options.PublishAsync.AckHandler = &State::on_ack;
      js_options.PublishAsync.AckHandlerClosure = state.get();
      jsCtx* js = nullptr;
      s = natsConnection_JetStream(&js, raw, &js_options);
      if (s != NATS_OK) {
        // Closed, or it and its closed callback's hold on the state keep
        // each other, and libnats' threads, alive.
        auto failure = nats_failure("JetStream context", s);
        state->connection.reset();
        return std::unexpected(std::move(failure));
      }
      state->js.reset(js);
      auto outcome = ensure_stream(js, o.stream);
      if (outcome) {
        state->outcome = *outcome;
        break;
      }
      last_error = outcome.error();
      state->js.reset();
      state->connection.reset();
    } else {
      last_error = nats_failure(fmt::format("connecting to {}", printable_urls(o.nats_urls)), s);
    }
    if (Clock::now() >= deadline) return std::unexpected(last_error);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  state->retry_thread = std::thread([raw = state.get()] { raw->run_retries(); });
  return std::unique_ptr<JetStreamPublisher>(new JetStreamPublisher(std::move(state)));
}

JetStreamPublisher::~JetStreamPublisher() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
    state_->changed.notify_all();
  }
  state_->retry_thread.join();
  state_->drop_outstanding();
  // The state itself lives on until the connection's closed callback.
  natsConnection_Close(state_->connection.get());
  state_->js.reset();
  state_->connection.reset();
}

StreamOutcome JetStreamPublisher::stream_outcome() const { return state_->outcome; }

std::string JetStreamPublisher::connected_url() const {
  char url[256] = {};
  if (natsConnection_GetConnectedUrl(state_->connection.get(), url, sizeof url) != NATS_OK) return {};
  return printable_urls(url);
}

std::expected<void, std::string> JetStreamPublisher::publish(const zov_geyser_common::Message& message) {
  static const std::atomic<bool> kNever{false};
  return publish(message, kNever);
}

void JetStreamPublisher::wake_waiting() {
  std::lock_guard lock(state_->mu);
  state_->changed.notify_all();
}

std::expected<void, std::string> JetStreamPublisher::publish(const zov_geyser_common::Message& message,
                                                             const std::atomic<bool>& give_up) {
  auto body = encode_event_body(message);
  if (!body) return std::unexpected(fmt::format("cannot encode the event: {}", body.error()));
  const auto address = address_of(message, state_->options.stream.subject_prefix);
  state_->stats->received_bytes.fetch_add(body->size(), std::memory_order_relaxed);

  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, address.subject.c_str(), nullptr, reinterpret_cast<const char*>(body->data()),
                                static_cast<int>(body->size()));
  NatsMsgPtr msg(raw);
  const std::string slot = std::to_string(address.slot);
  const std::string kind(address.kind);
  if (s == NATS_OK) s = natsMsgHeader_Set(msg.get(), kSlotHeader, slot.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(msg.get(), kKindHeader, kind.c_str());
  // Set here as well as through the publish options, so that a message sent
  // again after a failure carries it whatever the failed call did.
  if (s == NATS_OK) s = natsMsgHeader_Set(msg.get(), "Nats-Msg-Id", address.msg_id.c_str());
  if (s != NATS_OK) return std::unexpected(nats_failure("building the message", s));
  {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] {
      return state_->closing || give_up.load() || state_->outstanding < state_->options.max_pending;
    });
    if (state_->closing) return std::unexpected(std::string("the publisher is closing"));
    if (state_->outstanding >= state_->options.max_pending)
      return std::unexpected(std::string("the feed is stopping"));
    state_->set_outstanding(state_->outstanding + 1);
  }
  state_->stats->submitted.fetch_add(1, std::memory_order_relaxed);
  state_->send(msg.release(), address.msg_id.c_str());
  return {};
}

bool JetStreamPublisher::finish(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->outstanding == 0; });
}

}  // namespace zov::relay
