#pragma once
// Internal: awaitable operations completed by an owner that lives on a strand.
//
//   co_await suspend<T>(strand, start, cancel)
//
// runs `start(Waiter<T>)` on `strand`. The owner either completes the waiter at
// once or keeps it and completes it later (on its strand); completion posts the
// coroutine's resumption to the coroutine's own executor. If the awaiting
// coroutine's cancellation slot fires, `cancel(token)` runs on the strand and
// the owner completes the matching waiter with its "cancelled" value; a cancel
// that comes before `start` ran is seen by `start` through
// Waiter::cancel_requested().
//
// A kept waiter owns the suspended coroutine (and keeps its executor's work
// count up). Destroying it without completion destroys the coroutine frames.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace zov::quic::detail {

struct WaitToken {
  std::atomic<bool> cancel_requested{false};
};

template <typename T>
class Waiter {
 public:
  Waiter() = default;
  template <typename Handler>
  Waiter(Handler handler, std::shared_ptr<WaitToken> token) : token_(std::move(token)) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    complete_ = [handler = std::move(handler), work = std::move(work)](T value) mutable {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    };
  }
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) noexcept = default;

  bool active() const { return static_cast<bool>(complete_); }
  bool cancel_requested() const { return token_ && token_->cancel_requested.load(std::memory_order_acquire); }
  bool has_token(const WaitToken* token) const { return token_.get() == token; }

  // Resumes the coroutine with `value`; at most once.
  void complete(T value) {
    if (!complete_) return;
    auto complete = std::move(complete_);
    complete_ = nullptr;
    complete(std::move(value));
  }

 private:
  std::move_only_function<void(T)> complete_;
  std::shared_ptr<WaitToken> token_;
};

template <typename T, typename Strand, typename Start, typename Cancel>
asio::awaitable<T> suspend(Strand strand, Start start, Cancel cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [strand](auto handler, Start start, Cancel cancel) {
        auto token = std::make_shared<WaitToken>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([token, strand, cancel](asio::cancellation_type) {
            token->cancel_requested.store(true, std::memory_order_release);
            asio::post(strand, [token, cancel]() mutable { cancel(token.get()); });
          });
        }
        asio::dispatch(strand, [waiter = Waiter<T>(std::move(handler), token), start = std::move(start)]() mutable {
          start(std::move(waiter));
        });
      },
      asio::use_awaitable, std::move(start), std::move(cancel));
}

}  // namespace zov::quic::detail
