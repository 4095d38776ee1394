#pragma once
// An asynchronous read-write lock guarding a value of type T.
//
// `co_await lock.read()` yields a guard giving shared, const access;
// `co_await lock.write()` a guard giving exclusive access. Any number of read
// guards may coexist; a write guard excludes every other guard. Waiting
// suspends the coroutine, never the thread.
//
// Fairness: requests are granted in arrival order. A reader that arrives while
// anyone is queued waits behind the queue, so a waiting writer is never
// starved by a stream of readers; consecutive queued readers are granted
// together.
//
// Ownership: the lock owns the value and must outlive every guard and every
// pending request (share it with a shared_ptr). Guards are movable and release
// on destruction.
//
// Threading: any thread, any executor. A std::mutex guards the lock's state;
// waiters are resumed by posting to their coroutine's executor. A request may
// be cancelled (awaitable operators, cancellation signals): it then throws
// asio::system_error(operation_aborted) without holding the lock, and the
// requests behind it move up.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

namespace zov::runtime {

template <class T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }

    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_read();
    }
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }

    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_write();
    }
    AsyncRwLock* lock_;
  };

  explicit AsyncRwLock(T value = T()) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read() {
    co_await acquire(Mode::Read);
    co_return ReadGuard(this);
  }

  asio::awaitable<WriteGuard> write() {
    co_await acquire(Mode::Write);
    co_return WriteGuard(this);
  }

  // Immediate attempts; they succeed only when nothing is queued.
  std::optional<ReadGuard> try_read() {
    std::lock_guard lock(mu_);
    if (writer_ || !queue_.empty()) return std::nullopt;
    ++readers_;
    return ReadGuard(this);
  }

  std::optional<WriteGuard> try_write() {
    std::lock_guard lock(mu_);
    if (writer_ || readers_ != 0 || !queue_.empty()) return std::nullopt;
    writer_ = true;
    return WriteGuard(this);
  }

 private:
  enum class Mode { Read, Write };

  struct Request {
    Mode mode;
    Waiter<WakeReason> waiter;
  };

  // Withdraws a request whose wait ended without a grant (cancellation, or
  // the frame destroyed with its context).
  struct PendingRequest {
    AsyncRwLock* lock;
    Waiter<WakeReason> waiter;
    bool granted = false;
    ~PendingRequest() {
      if (!granted) lock->withdraw(waiter);
    }
  };

  asio::awaitable<void> acquire(Mode mode) {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() && !writer_ && (mode == Mode::Read || readers_ == 0)) {
        if (mode == Mode::Read) {
          ++readers_;
        } else {
          writer_ = true;
        }
        co_return;
      }
    }
    PendingRequest pending{this, {}};
    auto start = [&](Waiter<WakeReason> waiter) {
      pending.waiter = waiter;
      std::lock_guard lock(mu_);
      queue_.push_back(Request{mode, std::move(waiter)});
      // What was held may have been released since we looked.
      grant_locked();
    };
    auto cancel = complete_with(WakeReason::Cancelled);
    // A grant is the only Notified wake; the granter has taken our share.
    if (co_await suspend<WakeReason>(start, cancel) == WakeReason::Notified) {
      pending.granted = true;
      co_return;
    }
    throw asio::system_error(asio::error::operation_aborted);
  }

  void release_read() {
    std::lock_guard lock(mu_);
    --readers_;
    grant_locked();
  }

  void release_write() {
    std::lock_guard lock(mu_);
    writer_ = false;
    grant_locked();
  }

  void withdraw(const Waiter<WakeReason>& waiter) {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->waiter == waiter) {
        queue_.erase(it);
        break;
      }
    }
    // A withdrawn writer may have been holding back readers.
    grant_locked();
  }

  // Grants queued requests from the front while they are compatible. A
  // request whose waiter has already completed (cancelled) is skipped.
  void grant_locked() {
    while (!queue_.empty() && !writer_) {
      Request& front = queue_.front();
      if (front.mode == Mode::Write) {
        if (readers_ != 0) return;
        if (front.waiter.complete(WakeReason::Notified)) writer_ = true;
      } else if (front.waiter.complete(WakeReason::Notified)) {
        ++readers_;
      }
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Request> queue_;
  T value_;
};

}  // namespace zov::runtime
