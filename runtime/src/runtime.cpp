#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zov::runtime {
namespace {

constexpr const char* kWorkerThreadName = "zov-geyser-wk";
constexpr const char* kShardThreadName = "zov-geyser-sh";

// An io_context whose pending handlers can be destroyed before the context
// itself: its services stay usable, so objects bound to it can still be
// destroyed afterwards.
class StoppableContext : public asio::io_context {
 public:
  void destroy_pending_handlers() { shutdown(); }
};

void print_task_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zov-geyser: task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "zov-geyser: task failed with a non-standard exception\n");
  }
}

}  // namespace

struct Runtime::ErrorSink {
  std::mutex mu;
  ErrorHandler handler = print_task_error;

  void report(std::exception_ptr error) {
    ErrorHandler current;
    {
      std::lock_guard lock(mu);
      current = handler;
    }
    if (!current) return;
    try {
      current(error);
    } catch (...) {
      // A failing handler must not take a worker down.
    }
  }
};

struct Runtime::Core {
  enum class State { Running, StopRequested, Stopping, Stopped };

  StoppableContext context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  struct Shard {
    StoppableContext context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  };
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> next_shard{0};

  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  State state = State::Running;
  std::thread::id stopper;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> worker_ids;

  bool is_worker_locked() const {
    auto self = std::this_thread::get_id();
    return std::find(worker_ids.begin(), worker_ids.end(), self) != worker_ids.end();
  }

  void stop_context_locked() {
    work.reset();
    context.stop();
    for (auto& s : shards) {
      s->work.reset();
      s->context.stop();
    }
  }

  void destroy_pending_handlers() {
    for (auto& s : shards) s->context.destroy_pending_handlers();
    context.destroy_pending_handlers();
  }
};

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::create(std::size_t worker_threads,
                                                                        std::size_t shards) {
  if (worker_threads == 0) worker_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  auto core = std::make_shared<Core>();
  for (std::size_t i = 0; i < shards; ++i) core->shards.push_back(std::make_unique<Core::Shard>());
  auto errors = std::make_shared<ErrorSink>();
  {
    std::lock_guard lock(core->mu);
    core->threads.reserve(worker_threads);
    core->worker_ids.reserve(worker_threads);
    try {
      for (std::size_t i = 0; i < worker_threads; ++i) {
        core->threads.emplace_back(run_worker, core, errors, &core->context, kWorkerThreadName);
        core->worker_ids.push_back(core->threads.back().get_id());
      }
      for (auto& shard : core->shards) {
        core->threads.emplace_back(run_worker, core, errors, &shard->context, kShardThreadName);
        core->worker_ids.push_back(core->threads.back().get_id());
      }
    } catch (const std::system_error& e) {
      core->stop_context_locked();
      for (auto& t : core->threads) t.join();
      core->threads.clear();
      core->state = Core::State::Stopped;
      return std::unexpected(e.code());
    }
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(core), std::move(errors)));
}

Runtime::Runtime(std::shared_ptr<Core> core, std::shared_ptr<ErrorSink> errors)
    : core_(std::move(core)), errors_(std::move(errors)) {}

Runtime::~Runtime() {
  std::unique_lock lock(core_->mu);
  if (!core_->is_worker_locked()) {
    lock.unlock();
    shutdown();
    return;
  }
  // Destroyed from inside one of our own tasks: join the other workers and
  // leave this one to destroy the context once it has left it (it holds a
  // reference to the core).
  core_->stop_context_locked();
  if (core_->state == Core::State::Stopping || core_->state == Core::State::Stopped) return;
  core_->state = Core::State::Stopping;
  auto self = std::this_thread::get_id();
  std::vector<std::thread> threads = std::move(core_->threads);
  lock.unlock();
  for (auto& t : threads) {
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
  lock.lock();
  core_->state = Core::State::Stopped;
  core_->stopped_cv.notify_all();
}

asio::io_context::executor_type Runtime::executor() const { return core_->context.get_executor(); }

asio::io_context::executor_type Runtime::next_shard() const {
  if (core_->shards.empty()) return core_->context.get_executor();
  const std::size_t i = core_->next_shard.fetch_add(1, std::memory_order_relaxed) % core_->shards.size();
  return core_->shards[i]->context.get_executor();
}

std::vector<asio::io_context::executor_type> Runtime::shard_executors() const {
  std::vector<asio::io_context::executor_type> executors;
  for (const auto& shard : core_->shards) executors.push_back(shard->context.get_executor());
  if (executors.empty()) executors.push_back(core_->context.get_executor());
  return executors;
}

std::size_t Runtime::shard_count() const { return core_->shards.size(); }

std::size_t Runtime::worker_count() const {
  std::lock_guard lock(core_->mu);
  return core_->worker_ids.size();
}

bool Runtime::on_worker_thread() const {
  std::lock_guard lock(core_->mu);
  return core_->is_worker_locked();
}

void Runtime::spawn(asio::awaitable<void> task) {
  std::unique_lock lock(core_->mu);
  if (core_->state != Core::State::Running) {
    lock.unlock();
    return;  // `task` is destroyed unstarted
  }
  // co_spawn only queues the task, so holding the mutex runs no task code.
  asio::co_spawn(core_->context, std::move(task), [errors = errors_](std::exception_ptr error) {
    if (error) errors->report(error);
  });
}

void Runtime::set_error_handler(ErrorHandler handler) {
  std::lock_guard lock(errors_->mu);
  errors_->handler = std::move(handler);
}

void Runtime::shutdown() {
  std::unique_lock lock(core_->mu);
  if (core_->is_worker_locked()) {
    // We cannot join ourselves: stop now, finish from another thread.
    if (core_->state == Core::State::Running) {
      core_->state = Core::State::StopRequested;
      core_->stop_context_locked();
    }
    return;
  }
  switch (core_->state) {
    case Core::State::Stopped:
      return;
    case Core::State::Stopping:
      // A task destructor re-entering from the stopping thread must not wait
      // for itself.
      if (core_->stopper == std::this_thread::get_id()) return;
      core_->stopped_cv.wait(lock, [&] { return core_->state == Core::State::Stopped; });
      return;
    case Core::State::Running:
    case Core::State::StopRequested:
      break;
  }
  core_->state = Core::State::Stopping;
  core_->stopper = std::this_thread::get_id();
  core_->stop_context_locked();
  std::vector<std::thread> threads = std::move(core_->threads);
  lock.unlock();

  for (auto& t : threads) t.join();
  // Every worker is gone: destroy the suspended tasks here, so their
  // destructors have run when we return.
  core_->destroy_pending_handlers();

  lock.lock();
  core_->state = Core::State::Stopped;
  core_->stopped_cv.notify_all();
}

// `core` keeps the context alive for as long as the worker runs it.
void Runtime::run_worker([[maybe_unused]] std::shared_ptr<Core> core, std::shared_ptr<ErrorSink> errors,
                         asio::io_context* context, const char* name) {
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    try {
      context->run();
      return;
    } catch (...) {
      // A plain handler threw; run() may simply be resumed.
      errors->report(std::current_exception());
    }
  }
}

}  // namespace zov::runtime
