#pragma once
// Internal: one suspended coroutine that any thread can resume.
//
// The waiting side makes a `Waiter`, publishes it where wakers will find it
// (a channel's waiter list, a lock's queue) and then suspends on `park(w)`.
// `Waiter::wake(reason)` completes the wait exactly once, from any thread:
// the resumption is posted to the waiting coroutine's executor, never run
// inline, so a waker runs no foreign code and holds nothing longer than the
// waiter's short mutex. A wake that arrives before the coroutine has parked
// is remembered, and parking then resumes at once.
//
// Per-operation cancellation (as emitted by the awaitable operators or a
// cancellation signal) completes the wait with `WakeReason::Cancelled`. The
// slot is only touched on the waiting coroutine's executor (when parking, and
// when resuming), so a race of waits is sound when that executor is a strand,
// and only then: Asio's cancellation slots are not thread-safe.
//
// Ownership: a parked waiter owns the continuation and with it the coroutine
// frames; a waker only needs a shared_ptr to the waiter. Every parked waiter is
// known to the `WaiterRegistry` service of its execution context. When that
// context shuts down (io_context destruction, `Runtime::shutdown`), the
// registry drops every parked continuation, so the frames are destroyed rather
// than leaked, and later wakes of such a waiter do nothing and touch nothing
// of the dead context.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zov::runtime::detail {

enum class WakeReason : std::uint8_t { Notified, Cancelled, TimedOut };

class Waiter;

// Per-context list of parked waiters; drops them when the context shuts down.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Links `w`; false once the context has shut down.
  bool add(Waiter* w);
  void remove(Waiter* w);

 private:
  void shutdown() override;

  std::mutex mu_;
  bool shut_down_ = false;
  Waiter* head_ = nullptr;
};

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Completes the wait with `reason` unless it is already complete. Returns
  // whether this call completed it. Thread-safe.
  bool wake(WakeReason reason) {
    std::shared_ptr<Waiter> keep_alive;  // released after the mutex
    std::lock_guard lock(mu_);
    switch (state_) {
      case State::Idle:
        state_ = State::Woken;
        reason_ = reason;
        return true;
      case State::Parked: {
        state_ = State::Done;
        registry_->remove(this);
        keep_alive = std::move(self_);
        // Posting under the mutex orders this against `abandon()`: either the
        // resumption is queued before the context shuts its scheduler down
        // (and is destroyed with its queue), or the waiter is already dead.
        auto resume = std::move(resume_);
        resume(reason);
        return true;
      }
      case State::Woken:
      case State::Done:
        return false;
    }
    return false;
  }

  // Called from the initiation of `park()` with the coroutine's handler.
  template <class Handler>
  void park(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto& registry = asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context));
    // Once the mutex is released the coroutine may already run on another
    // thread and drop its references; keep this object alive until we return.
    std::shared_ptr<Waiter> keep_alive = shared_from_this();
    std::unique_lock lock(mu_);
    if (state_ == State::Woken) {
      state_ = State::Done;
      post_resumption(std::move(handler), reason_);
      return;
    }
    resume_ = [h = std::move(handler)](WakeReason reason) mutable { post_resumption(std::move(h), reason); };
    if (!registry.add(this)) {
      // The context is shutting down: drop the continuation instead of parking.
      state_ = State::Done;
      auto dropped = std::move(resume_);
      lock.unlock();
      return;
    }
    registry_ = &registry;
    state_ = State::Parked;
    self_ = keep_alive;
    if (slot.is_connected()) slot.template emplace<CancelHandler>(weak_from_this());
  }

 private:
  friend class WaiterRegistry;

  enum class State : std::uint8_t { Idle, Woken, Parked, Done };

  struct CancelHandler {
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type) {
      if (auto w = waiter.lock()) w->wake(WakeReason::Cancelled);
    }
  };

  template <class Handler>
  static void post_resumption(Handler handler, WakeReason reason) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [h = std::move(handler), reason]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(reason);
    });
  }

  // The context is shutting down: drop the continuation without running it.
  void abandon() {
    std::move_only_function<void(WakeReason)> dropped;
    std::shared_ptr<Waiter> keep_alive;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::Parked) return;
      state_ = State::Done;
      dropped = std::move(resume_);
      keep_alive = std::move(self_);
    }
  }

  std::mutex mu_;
  State state_ = State::Idle;
  WakeReason reason_ = WakeReason::Notified;
  std::move_only_function<void(WakeReason)> resume_;
  std::shared_ptr<Waiter> self_;  // set while parked: the registry links raw pointers
  WaiterRegistry* registry_ = nullptr;

  // Guarded by the registry's mutex.
  Waiter* reg_prev_ = nullptr;
  Waiter* reg_next_ = nullptr;
  bool reg_linked_ = false;
};

inline bool WaiterRegistry::add(Waiter* w) {
  std::lock_guard lock(mu_);
  if (shut_down_) return false;
  w->reg_prev_ = nullptr;
  w->reg_next_ = head_;
  if (head_ != nullptr) head_->reg_prev_ = w;
  head_ = w;
  w->reg_linked_ = true;
  return true;
}

inline void WaiterRegistry::remove(Waiter* w) {
  std::lock_guard lock(mu_);
  if (!w->reg_linked_) return;
  if (w->reg_prev_ != nullptr) {
    w->reg_prev_->reg_next_ = w->reg_next_;
  } else {
    head_ = w->reg_next_;
  }
  if (w->reg_next_ != nullptr) w->reg_next_->reg_prev_ = w->reg_prev_;
  w->reg_prev_ = w->reg_next_ = nullptr;
  w->reg_linked_ = false;
}

inline void WaiterRegistry::shutdown() {
  std::vector<std::shared_ptr<Waiter>> parked;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    for (Waiter* w = head_; w != nullptr;) {
      Waiter* next = w->reg_next_;
      parked.push_back(w->shared_from_this());
      w->reg_prev_ = w->reg_next_ = nullptr;
      w->reg_linked_ = false;
      w = next;
    }
    head_ = nullptr;
  }
  for (auto& w : parked) w->abandon();
}

// Suspends the calling coroutine until `w` is woken (or returns at once if it
// already was) and yields the reason.
inline asio::awaitable<WakeReason> park(std::shared_ptr<Waiter> w) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(WakeReason)>(
      [w = std::move(w)](auto handler) { w->park(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace zov::runtime::detail
