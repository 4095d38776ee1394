#pragma once
// Racing a wait against a deadline.
//
// `co_await with_timeout(op, d)` runs `op` and a timer of `d` side by side;
// whichever finishes first wins and the other is cancelled and awaited. It
// yields op's result, or nullopt (false for an awaitable<void>) when the timer
// won. An exception thrown by `op` propagates.
//
// Only race operations that lose nothing when cancelled (the receives and lock
// requests of this module qualify: a cancelled one consumes nothing). If `op`
// completes at the very moment the timer fires, its result may be dropped:
// to wait for a queued value with a deadline, use QueueReceiver::recv_for,
// which decides between value and timeout atomically.
//
// Threading: both sides run as coroutines on the caller's executor, which
// must be a strand (or a context run by one thread). Asio's cancellation slots
// are not thread-safe: on a bare multi-threaded executor the losing side may
// complete, and clear its slot, on one thread while the winner emits the
// cancellation into that slot on another.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace zov::runtime {

template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  // The race needs a default-constructible result; an optional always is.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  }(std::move(op));
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (std::move(wrapped) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// True if `op` finished first, false if the timer did.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

}  // namespace zov::runtime
