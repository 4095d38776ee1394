#pragma once
// A bounded broadcast channel with lag reporting.
//
// `make_broadcast<T>(capacity)` returns a sender and a first receiver. The
// channel keeps the last `capacity` values in a ring, each with its sequence
// number; every receiver reads every value, in publication order, at its own
// pace, and gets its own copy of it (a shared_ptr copy for T = shared_ptr).
//
// Sending never waits for receivers: it overwrites the oldest value when the
// ring is full and fails only when no receiver exists (the value is then
// dropped). A receiver that falls more than `capacity` values behind is told
// `Lagged` with the number of values it missed and then continues with the
// oldest value still retained. When the last sender is gone, receivers read
// what is left and then get `Closed`; a receiver suspended in `recv()` is
// woken for it.
//
// Ownership: senders and receivers share the channel; it lives until the last
// of them. Senders are copyable; receivers are movable; each one counts while
// it exists. A moved-from handle must not be used.
//
// Threading: `send` may be called from any number of threads at once;
// publications are serialised by one short mutex, so all receivers see one
// total order. A receiver is used by one task at a time. Waiting receivers
// are resumed by posting to their coroutine's executor. Values are copied
// under a per-slot lock that a sender takes only to overwrite that slot.
// `recv()` may be cancelled (awaitable operators, cancellation signals): it
// then throws asio::system_error(operation_aborted), like Asio's own
// operations, and loses no value.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/waiter.hpp"

namespace zov::runtime {

// Why `recv()` yielded no value.
struct RecvError {
  enum class Kind : std::uint8_t { Lagged, Closed };
  Kind kind;
  std::uint64_t skipped = 0;  // values missed, for Lagged

  static RecvError lagged(std::uint64_t skipped) { return {Kind::Lagged, skipped}; }
  static RecvError closed() { return {Kind::Closed, 0}; }
  bool operator==(const RecvError&) const = default;
};

// Why `try_recv()` yielded no value.
struct TryRecvError {
  enum class Kind : std::uint8_t { Empty, Lagged, Closed };
  Kind kind;
  std::uint64_t skipped = 0;  // values missed, for Lagged

  bool operator==(const TryRecvError&) const = default;
};

enum class SendError : std::uint8_t { NoReceiver };

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

// Reader-writer spin lock of one ring slot. Readers hold it while copying a
// value; the (single, serialised) writer while replacing it.
class SlotLock {
 public:
  void lock_shared() {
    for (int spins = 0;; ++spins) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 &&
          state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      backoff(spins);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

  void lock() {
    state_.fetch_or(kWriter, std::memory_order_acquire);
    for (int spins = 0; state_.load(std::memory_order_acquire) != kWriter; ++spins) backoff(spins);
  }
  void unlock() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static void backoff(int spins) {
    if (spins > 64) std::this_thread::yield();
  }
  std::atomic<std::uint32_t> state_{0};
};

template <class T>
struct BroadcastState {
  struct Slot {
    SlotLock lock;
    std::uint64_t seq = UINT64_MAX;  // sequence number of `value`
    std::optional<T> value;
  };

  explicit BroadcastState(std::size_t cap) : capacity(cap), slots(new Slot[cap]) {}

  const std::size_t capacity;
  const std::unique_ptr<Slot[]> slots;
  std::atomic<std::uint64_t> tail{0};  // sequence number of the next value
  std::atomic<bool> closed{false};

  std::mutex mu;  // serialises publishers; guards the fields below
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::vector<Waiter<WakeReason>> waiters;

  Slot& slot_for(std::uint64_t seq) { return slots[seq % capacity]; }

  std::expected<std::size_t, SendError> send(T value) {
    std::optional<T> evicted;
    std::vector<Waiter<WakeReason>> to_wake;
    std::size_t receiver_count;
    {
      std::lock_guard lock(mu);
      if (receivers == 0) return std::unexpected(SendError::NoReceiver);
      std::uint64_t seq = tail.load(std::memory_order_relaxed);
      Slot& slot = slot_for(seq);
      slot.lock.lock();
      evicted = std::move(slot.value);
      slot.value.emplace(std::move(value));
      slot.seq = seq;
      slot.lock.unlock();
      tail.store(seq + 1, std::memory_order_release);
      to_wake.swap(waiters);
      receiver_count = receivers;
    }
    for (auto& w : to_wake) w.complete(WakeReason::Notified);
    return receiver_count;  // `evicted` is destroyed outside the mutex
  }

  // Reads the value at `next`, advancing it; nullopt plus the error otherwise.
  std::expected<T, TryRecvError> try_take(std::uint64_t& next) {
    for (;;) {
      std::uint64_t t = tail.load(std::memory_order_acquire);
      if (next >= t) {
        if (!closed.load(std::memory_order_acquire)) return std::unexpected(TryRecvError{TryRecvError::Kind::Empty});
        if (next >= tail.load(std::memory_order_acquire)) {
          return std::unexpected(TryRecvError{TryRecvError::Kind::Closed});
        }
        continue;
      }
      if (t - next > capacity) {
        std::uint64_t oldest = t - capacity;
        std::uint64_t skipped = oldest - next;
        next = oldest;
        return std::unexpected(TryRecvError{TryRecvError::Kind::Lagged, skipped});
      }
      Slot& slot = slot_for(next);
      slot.lock.lock_shared();
      if (slot.seq == next) {
        std::expected<T, TryRecvError> value(std::in_place, *slot.value);
        slot.lock.unlock_shared();
        ++next;
        return value;
      }
      // Overwritten since we read `tail`: we now lag.
      slot.lock.unlock_shared();
    }
  }

  // Registers `w` to be woken by the next publication or the closing; false
  // if there is already something to read at `next`.
  bool add_waiter(std::uint64_t next, Waiter<WakeReason> w) {
    std::lock_guard lock(mu);
    if (tail.load(std::memory_order_relaxed) > next || closed.load(std::memory_order_relaxed)) return false;
    waiters.push_back(std::move(w));
    return true;
  }

  void remove_waiter(const Waiter<WakeReason>& w) {
    std::lock_guard lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (*it == w) {
        *it = std::move(waiters.back());
        waiters.pop_back();
        return;
      }
    }
  }

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }

  void drop_sender() {
    std::vector<Waiter<WakeReason>> to_wake;
    {
      std::lock_guard lock(mu);
      if (--senders != 0) return;
      closed.store(true, std::memory_order_release);
      to_wake.swap(waiters);
    }
    for (auto& w : to_wake) w.complete(WakeReason::Notified);
  }

  // A new receiver positioned after everything published so far.
  std::uint64_t add_receiver() {
    std::lock_guard lock(mu);
    ++receivers;
    return tail.load(std::memory_order_relaxed);
  }

  void drop_receiver() {
    std::vector<std::optional<T>> retained;
    {
      std::lock_guard lock(mu);
      if (--receivers != 0) return;
      // Nobody can read the retained values any more (a later subscriber
      // only sees later values): release them now, outside the mutex.
      retained.reserve(capacity);
      for (std::size_t i = 0; i < capacity; ++i) {
        Slot& slot = slots[i];
        if (!slot.value) continue;
        slot.lock.lock();
        retained.push_back(std::move(slot.value));
        slot.value.reset();
        slot.lock.unlock();
      }
    }
  }
};

}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (state_) state_->drop_sender();
  }

  // Publishes `value` to every receiver; returns the number of receivers.
  std::expected<std::size_t, SendError> send(T value) const { return state_->send(std::move(value)); }

  // A new receiver that sees only values sent after this call.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_, state_->add_receiver()); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);

  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value; waits while there is none.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      auto got = state_->try_take(next_);
      if (got) co_return std::move(*got);
      switch (got.error().kind) {
        case TryRecvError::Kind::Lagged:
          co_return std::unexpected(RecvError::lagged(got.error().skipped));
        case TryRecvError::Kind::Closed:
          co_return std::unexpected(RecvError::closed());
        case TryRecvError::Kind::Empty:
          break;
      }
      WaiterRegistration registration;
      auto start = [&](Waiter<WakeReason> waiter) {
        if (!state_->add_waiter(next_, waiter)) {
          waiter.complete(WakeReason::Notified);  // something to read already
          return;
        }
        registration.state = state_;
        registration.waiter = std::move(waiter);
      };
      auto cancel = complete_with(WakeReason::Cancelled);
      const WakeReason reason = co_await suspend<WakeReason>(start, cancel);
      if (reason == WakeReason::Notified) {
        registration.dismiss();  // the waker already unlisted it
        continue;
      }
      throw asio::system_error(asio::error::operation_aborted);
    }
  }

  // The next value if one is ready, without waiting.
  std::expected<T, TryRecvError> try_recv() { return state_->try_take(next_); }

  // A new receiver that sees only values sent after this call.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_, state_->add_receiver()); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);

  // Unlists a waiter whose wait ended other than by a wake (cancellation, or
  // the frame destroyed with its context).
  struct WaiterRegistration {
    std::shared_ptr<detail::BroadcastState<T>> state;
    Waiter<WakeReason> waiter;
    void dismiss() { state.reset(); }
    ~WaiterRegistration() {
      if (state) state->remove_waiter(waiter);
    }
  };

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  void release() {
    if (state_) state_->drop_receiver();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next value to read
};

// A channel keeping the last `capacity` values (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastSender<T> sender(state);
  BroadcastReceiver<T> receiver(std::move(state), 0);
  return {std::move(sender), std::move(receiver)};
}

// Names for the two ends, for declarations such as Broadcast<T>::Receiver.
template <class T>
struct Broadcast {
  using Sender = BroadcastSender<T>;
  using Receiver = BroadcastReceiver<T>;
};

}  // namespace zov::runtime
