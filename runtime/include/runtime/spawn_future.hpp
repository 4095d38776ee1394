#pragma once
// Starts a coroutine on an executor and returns a future of its result, for a
// thread outside the runtime that must wait for it.
//
// Unlike asio::use_future, the result is handed over directly by the
// coroutine's completion handler: nothing is posted to Asio's process-wide
// system executor, whose thread pool would otherwise start on first use and
// live until the process exits.

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

namespace zov::runtime {

// `make_task` is a callable returning asio::awaitable<T>; it is kept alive
// until the coroutine ends, so a lambda's captures stay valid.
template <class Executor, class MakeTask>
auto spawn_future(const Executor& executor, MakeTask&& make_task) {
  using T = typename std::invoke_result_t<MakeTask&>::value_type;
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor, std::forward<MakeTask>(make_task), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
      else promise->set_value();
    });
  } else {
    asio::co_spawn(executor, std::forward<MakeTask>(make_task), [promise](std::exception_ptr e, T value) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(value));
    });
  }
  return future;
}

}  // namespace zov::runtime
