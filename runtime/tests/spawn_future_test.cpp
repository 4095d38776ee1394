/*
 * Checks that spawn_future runs a coroutine on the given executor and hands its value or exception
 * to the thread that calls get, while the number of threads in the process, as Linux lists them,
 * stays the same.
 */
#include "runtime/spawn_future.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace zov::runtime {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SpawnFutureTest, DeliversValuesAndExceptionsWithoutStartingThreads) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  // Counted after the runtime was created, so its own threads belong to the baseline.
  const std::size_t threads = thread_count();

  // The captures must outlive the first suspension of the coroutine.
  auto text = std::make_unique<std::string>("captured");
  // The coroutine reads t through the closure after the timer has fired, so spawn_future has to
  // keep the closure itself alive until then.
  auto value = spawn_future((*runtime)->executor(), [t = std::move(text)]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    co_return *t;
  });
  EXPECT_EQ(value.get(), "captured");

  auto done = spawn_future((*runtime)->executor(), []() -> asio::awaitable<void> { co_return; });
  done.get();

  auto failed = spawn_future((*runtime)->executor(), []() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 0;
  });
  EXPECT_THROW(failed.get(), std::runtime_error);

  // Completion went through no process-wide executor with threads of its own.
  EXPECT_EQ(thread_count(), threads);
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace zov::runtime
