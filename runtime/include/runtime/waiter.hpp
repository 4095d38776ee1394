#pragma once
// One suspended coroutine and the value that resumes it: the waiter every
// awaitable operation of this code base is built on.
//
//   T v = co_await suspend<T>(start, cancel);          // owner guards itself
//   T v = co_await suspend<T>(owner, start, cancel);   // owner lives on a strand
//
// `suspend` parks the calling coroutine and hands its `Waiter<T>` to
// `start(waiter)`, which completes it at once or keeps it where the awaited
// event will find it (a channel's list of receivers, a stream's read slot).
// `complete(value)` may be called from any thread; the first call wins and
// later ones return false. The coroutine's resumption is posted to its own
// executor, never run inline, so a completer runs no foreign code. It is
// also held back until `start` has returned: `start` may go on writing to the
// coroutine's frame after it has published the waiter, even when the
// coroutine's executor runs on several threads.
//
// Cancellation, one convention for every wait: when the awaiting coroutine's
// cancellation slot fires, the waiter is marked `cancel_requested()` and
// `cancel(waiter)` is called. The owner then completes the wait with the value
// that means "cancelled" to it; nothing ends a wait but `complete`. A `start`
// that runs after the cancellation sees the mark and completes at once.
//
// Where they run: with an `owner` executor (a strand), `start` is dispatched
// and `cancel` posted to it, so the owner touches its state only there.
// Without, both run on the awaiting coroutine's executor and the owner guards
// its state itself. The cancellation slot is only touched on the awaiting
// coroutine's executor (when parking and when resuming), so racing waits is
// sound when that executor is a strand, and only then: Asio's cancellation
// slots are not thread-safe.
//
// Lifetime: a parked wait owns the coroutine's continuation, and with it the
// coroutine frames, and keeps its executor's work count up, until it is
// completed. Waiter handles are cheap copies of one wait; dropping them does
// not end it. When the execution context shuts down, the `ShutdownRegistry`
// abandons every wait still parked on it: the continuation is destroyed
// without running, and a later `complete` does nothing and touches nothing of
// the dead context.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/shutdown_registry.hpp"

namespace zov::runtime {

// The value of waits that only tell why they ended.
enum class WakeReason : std::uint8_t { Notified, Cancelled, TimedOut };

template <class T>
class Waiter;

namespace detail {

template <class T>
class WaitState final : public ParkedWait {
 public:
  // Parks `handler` (the coroutine's continuation); false if the context is
  // shutting down, in which case the continuation is dropped.
  template <class Handler, class Cancel>
  bool park(Handler handler, Cancel cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The coroutine's executor as `asio::post` would make it, and tracking
    // work so that its context keeps running while the wait is parked. Made
    // here, on the parking thread: a completer then only hands it the
    // resumption, instead of remaking the type-erased executor for every
    // property (an allocation each, for an executor too large to be held in
    // place), on its own thread, for every wait it ends.
    auto resume_on = asio::prefer(asio::require(asio::get_associated_executor(handler), asio::execution::blocking.never),
                                  asio::execution::relationship.fork, asio::execution::outstanding_work.tracked);
    auto& registry = asio::use_service<ShutdownRegistry>(asio::query(resume_on, asio::execution::context));
    std::lock_guard lock(mu_);
    if (!registry.add(this)) {
      done_.store(true, std::memory_order_release);
      return false;
    }
    registry_ = &registry;
    self_ = std::static_pointer_cast<WaitState>(shared_from_this());
    resume_ = [handler = std::move(handler), resume_on = std::move(resume_on)](T value) mutable {
      resume_on.execute([handler = std::move(handler), value = std::move(value)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(value));
      });
    };
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler<Cancel>>(std::weak_ptr<WaitState>(self_), std::move(cancel));
    }
    return true;
  }

  bool complete(T value) {
    std::shared_ptr<WaitState> keep_alive;  // released after the mutex
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return false;
    done_.store(true, std::memory_order_release);
    if (starting_) {
      held_.emplace(std::move(value));  // resumed by `started()`
      return true;
    }
    keep_alive = std::move(self_);
    resume_locked(std::move(value));
    return true;
  }

  // `start` has returned: a completion it or anyone made meanwhile resumes
  // the coroutine now.
  void started() {
    std::shared_ptr<WaitState> keep_alive;
    std::lock_guard lock(mu_);
    starting_ = false;
    if (!held_ || !resume_) return;  // not completed yet, or abandoned
    keep_alive = std::move(self_);
    resume_locked(std::move(*held_));
    held_.reset();
  }

  // Lock-free, so that owners can sweep ended waits cheaply.
  bool done() const { return done_.load(std::memory_order_acquire); }

  bool cancel_requested() const { return cancel_requested_.load(std::memory_order_acquire); }

  void abandon() noexcept override {
    std::move_only_function<void(T)> dropped;  // destroyed after the mutex
    std::shared_ptr<WaitState> keep_alive;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed) && !held_) return;
    done_.store(true, std::memory_order_release);
    dropped = std::move(resume_);
    keep_alive = std::move(self_);
    held_.reset();
  }

 private:
  // Under the mutex, which orders this against `abandon()`: either the
  // resumption is queued before the context's scheduler shuts down (and is
  // destroyed with its queue), or the wait was already abandoned.
  void resume_locked(T value) {
    registry_->remove(this);
    auto resume = std::move(resume_);
    resume(std::move(value));
  }

  template <class Cancel>
  struct CancelHandler {
    std::weak_ptr<WaitState> wait;
    Cancel cancel;
    void operator()(asio::cancellation_type) {
      auto state = wait.lock();
      if (!state || state->done()) return;
      state->cancel_requested_.store(true, std::memory_order_release);
      cancel(Waiter<T>(std::move(state)));
    }
  };

  std::mutex mu_;
  std::atomic<bool> done_{false};  // written under the mutex
  std::atomic<bool> cancel_requested_{false};
  std::move_only_function<void(T)> resume_;
  bool starting_ = true;   // until `started()`; under the mutex
  std::optional<T> held_;  // a completion made while starting
  std::shared_ptr<WaitState> self_;  // set while parked: the registry links a raw pointer
  ShutdownRegistry* registry_ = nullptr;
};

}  // namespace detail

template <class T>
class Waiter {
 public:
  Waiter() = default;
  explicit Waiter(std::shared_ptr<detail::WaitState<T>> state) : state_(std::move(state)) {}

  // Resumes the coroutine with `value` unless the wait has already ended.
  // Returns whether this call ended it. Thread-safe.
  bool complete(T value) const { return state_ && state_->complete(std::move(value)); }

  // Refers to a wait that has not ended yet.
  bool active() const { return state_ && !state_->done(); }

  // The awaiting coroutine asked to be cancelled.
  bool cancel_requested() const { return state_ && state_->cancel_requested(); }

  // Handles of the same wait compare equal.
  bool operator==(const Waiter& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::WaitState<T>> state_;
};

// Suspends the calling coroutine until its waiter is completed; see the top
// of this file.
template <class T, class Start, class Cancel>
asio::awaitable<T> suspend(Start start, Cancel cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Start start, Cancel cancel) {
        auto state = std::make_shared<detail::WaitState<T>>();
        if (!state->park(std::move(handler), std::move(cancel))) return;
        start(Waiter<T>(state));
        state->started();
      },
      asio::use_awaitable, std::move(start), std::move(cancel));
}

template <class T, class Owner, class Start, class Cancel>
asio::awaitable<T> suspend(Owner owner, Start start, Cancel cancel) {
  auto on_owner = [owner, start = std::move(start)](Waiter<T> waiter) mutable {
    asio::dispatch(owner, [waiter = std::move(waiter), start = std::move(start)]() mutable { start(std::move(waiter)); });
  };
  auto cancel_on_owner = [owner, cancel = std::move(cancel)](Waiter<T> waiter) {
    asio::post(owner, [waiter = std::move(waiter), cancel]() mutable { cancel(std::move(waiter)); });
  };
  return suspend<T>(std::move(on_owner), std::move(cancel_on_owner));
}

// The cancel function of waits whose owner needs no word: it ends the wait
// with `value` at once (the owner forgets the waiter when it next looks).
template <class T>
auto complete_with(T value) {
  return [value](const Waiter<T>& waiter) { waiter.complete(value); };
}

}  // namespace zov::runtime
