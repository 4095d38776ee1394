#pragma once
// Helpers shared by the runtime tests.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace zov::runtime::testing {

// Sets a flag when destroyed: shows that a coroutine frame holding it is gone.
class DropFlag {
 public:
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  DropFlag(DropFlag&& other) noexcept : flag_(std::move(other.flag_)) {}
  ~DropFlag() {
    if (flag_) flag_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// What a spawned coroutine produced, filled in when it ends.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// Starts `task` on `io`; the outcome fills in once the task has run to its end.
template <class T, class Executor>
std::shared_ptr<Outcome<T>> start(Executor&& executor, asio::awaitable<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  asio::co_spawn(std::forward<Executor>(executor), std::move(task), [outcome](std::exception_ptr e, T value) {
    outcome->error = e;
    if (!e) outcome->value.emplace(std::move(value));
    outcome->done = true;
  });
  return outcome;
}

template <class Executor>
std::shared_ptr<Outcome<bool>> start(Executor&& executor, asio::awaitable<void> task) {
  auto outcome = std::make_shared<Outcome<bool>>();
  asio::co_spawn(std::forward<Executor>(executor), std::move(task), [outcome](std::exception_ptr e) {
    outcome->error = e;
    if (!e) outcome->value.emplace(true);
    outcome->done = true;
  });
  return outcome;
}

// Runs `io` until nothing is ready, then makes it runnable again.
inline void settle(asio::io_context& io) {
  io.poll();
  io.restart();
}

}  // namespace zov::runtime::testing
