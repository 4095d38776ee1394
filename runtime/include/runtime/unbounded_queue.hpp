#pragma once
// An unbounded multi-producer, single-consumer queue.
//
// `make_unbounded<T>()` returns a sender and the receiver. Sending never
// waits; it fails, handing the value back, once the receiver is gone or has
// called `close()`. The receiver takes values in the order they were queued;
// after the last sender is gone (or after `close()`) it still drains what is
// queued and then reports the queue closed.
//
// Ownership: both ends share the queue. Senders are copyable; the receiver is
// movable and unique. Dropping the receiver discards what is still queued. A
// moved-from handle must not be used.
//
// Threading: senders may be used from any threads at once; the receiver by
// one task at a time. A std::mutex guards the deque and is never held while
// resuming anyone: a waiting receiver is resumed by posting to its
// coroutine's executor. `recv()` and `recv_for()` may be cancelled: they then
// throw asio::system_error(operation_aborted) and lose no value.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

namespace zov::runtime {

// Why a queue receive yielded no value: `Empty` from try_recv, `Timeout` from
// recv_for, `Closed` from both.
enum class QueueRecvError : std::uint8_t { Empty, Timeout, Closed };

template <class T>
using RecvTimeoutResult = std::expected<T, QueueRecvError>;

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed_by_receiver = false;
  Waiter<WakeReason> waiter;  // the receiver, while it waits

  std::expected<void, T> send(T value) {
    Waiter<WakeReason> to_wake;
    {
      std::lock_guard lock(mu);
      if (!receiver_alive || closed_by_receiver) return std::unexpected(std::move(value));
      items.push_back(std::move(value));
      to_wake = std::exchange(waiter, {});
    }
    to_wake.complete(WakeReason::Notified);
    return {};
  }

  std::expected<T, QueueRecvError> try_take() {
    std::lock_guard lock(mu);
    if (!items.empty()) {
      T value = std::move(items.front());
      items.pop_front();
      return value;
    }
    if (senders == 0 || closed_by_receiver) return std::unexpected(QueueRecvError::Closed);
    return std::unexpected(QueueRecvError::Empty);
  }

  // Installs `w` unless something can be taken (a value or the closing).
  bool set_waiter(Waiter<WakeReason> w) {
    std::lock_guard lock(mu);
    if (!items.empty() || senders == 0 || closed_by_receiver) return false;
    waiter = std::move(w);
    return true;
  }

  void clear_waiter(const Waiter<WakeReason>& w) {
    std::lock_guard lock(mu);
    if (waiter == w) waiter = {};
  }

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }

  void drop_sender() {
    Waiter<WakeReason> to_wake;
    {
      std::lock_guard lock(mu);
      if (--senders != 0) return;
      to_wake = std::exchange(waiter, {});
    }
    to_wake.complete(WakeReason::Notified);
  }

  void close() {
    std::lock_guard lock(mu);
    closed_by_receiver = true;
  }

  void drop_receiver() {
    std::deque<T> discarded;
    std::lock_guard lock(mu);
    receiver_alive = false;
    discarded.swap(items);
    // `discarded` is destroyed after the mutex is released.
  }
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_) state_->drop_sender();
  }

  // Queues `value`; hands it back if the receiver is gone or closed.
  std::expected<void, T> send(T value) const { return state_->send(std::move(value)); }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded();

  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // The next value; nullopt once the queue is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto got = state_->try_take();
      if (got) co_return std::move(*got);
      if (got.error() == QueueRecvError::Closed) co_return std::nullopt;
      WaiterRegistration registration{state_, {}};
      auto start = [&](Waiter<WakeReason> waiter) {
        registration.waiter = waiter;
        // Something to take already: resume at once and take it.
        if (!state_->set_waiter(std::move(waiter))) registration.waiter.complete(WakeReason::Notified);
      };
      auto cancel = complete_with(WakeReason::Cancelled);
      if (co_await suspend<WakeReason>(start, cancel) != WakeReason::Notified) {
        throw asio::system_error(asio::error::operation_aborted);
      }
    }
  }

  // The next value, waiting at most `timeout` for one.
  asio::awaitable<RecvTimeoutResult<T>> recv_for(std::chrono::steady_clock::duration timeout) {
    auto got = state_->try_take();
    if (got || got.error() == QueueRecvError::Closed) co_return got;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    for (;;) {
      WaiterRegistration registration{state_, {}};
      auto start = [&](Waiter<WakeReason> waiter) {
        registration.waiter = waiter;
        if (!state_->set_waiter(waiter)) {
          waiter.complete(WakeReason::Notified);
          return;
        }
        timer.async_wait([waiter](const std::error_code& ec) {
          if (!ec) waiter.complete(WakeReason::TimedOut);
        });
      };
      auto cancel = complete_with(WakeReason::Cancelled);
      const WakeReason reason = co_await suspend<WakeReason>(start, cancel);
      timer.cancel();
      if (reason == WakeReason::TimedOut) co_return std::unexpected(QueueRecvError::Timeout);
      if (reason == WakeReason::Cancelled) throw asio::system_error(asio::error::operation_aborted);
      got = state_->try_take();
      if (got || got.error() == QueueRecvError::Closed) co_return got;
    }
  }

  // The next value if one is queued; Empty or Closed otherwise.
  std::expected<T, QueueRecvError> try_recv() { return state_->try_take(); }

  // Refuses further values; those already queued can still be received.
  void close() { state_->close(); }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded();

  // Clears the receiver's waiter when its wait ended other than by a wake.
  struct WaiterRegistration {
    std::shared_ptr<detail::QueueState<T>> state;
    Waiter<WakeReason> waiter;
    ~WaiterRegistration() { state->clear_waiter(waiter); }
  };

  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (state_) state_->drop_receiver();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded() {
  auto state = std::make_shared<detail::QueueState<T>>();
  QueueSender<T> sender(state);
  QueueReceiver<T> receiver(std::move(state));
  return {std::move(sender), std::move(receiver)};
}

// Names for the two ends, for declarations such as UnboundedQueue<T>::Sender.
template <class T>
struct UnboundedQueue {
  using Sender = QueueSender<T>;
  using Receiver = QueueReceiver<T>;
};

}  // namespace zov::runtime
