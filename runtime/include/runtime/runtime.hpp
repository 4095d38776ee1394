#pragma once
// The asynchronous runtime: one asio::io_context run by a pool of worker
// threads named "zov-geyser-wk", and optionally connection shards: contexts
// run by one thread each ("zov-geyser-sh"), so that connections pinned to
// them do not all contend on one job queue. Every server task is a coroutine
// spawned here.
//
// Ownership: the Runtime owns the context and its threads. Objects bound to
// the context (timers, sockets, executors) must be released before the Runtime
// is destroyed; after `shutdown()` they may still be destroyed safely.
//
// Threading: every member is safe to call from any thread.
//
// `shutdown()` stops the context, joins every worker (a handler already running
// finishes first), then destroys every pending handler, which destroys the
// frames of tasks suspended anywhere (timer, socket, channel or lock wait): their
// destructors run on the calling thread before `shutdown()` returns. It is
// idempotent; concurrent callers wait for the first to finish. The destructor
// calls it.
//
// Called from one of the runtime's own workers (a task stopping its runtime),
// `shutdown()` cannot join the calling thread: it stops the context and
// returns at once; the joining and the destruction of pending tasks happen at
// the next call from another thread or in the destructor. If even the
// destructor runs on a worker, that worker is detached and destroys the
// context itself once it leaves it; the caller must not unload code while that
// happens. Owners stop the runtime from their own thread.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <vector>
#include <system_error>

namespace zov::runtime {

class Runtime {
 public:
  // Receives every exception that escapes a spawned task.
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  // Starts `worker_threads` workers; 0 means one per hardware thread, but at
  // least 2; and `shards` connection shards. Fails only if a thread cannot be
  // started.
  static std::expected<std::unique_ptr<Runtime>, std::error_code> create(std::size_t worker_threads = 0,
                                                                         std::size_t shards = 0);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() const;
  // The shards in turn (the workers' context when there are none): where the
  // next connection should run.
  asio::io_context::executor_type next_shard() const;
  // Every shard, in order (the workers' context alone when there are none).
  std::vector<asio::io_context::executor_type> shard_executors() const;
  std::size_t shard_count() const;
  std::size_t worker_count() const;
  bool on_worker_thread() const;

  // Starts `task` detached. An exception escaping it goes to the error
  // handler and stops nothing else. After shutdown the task is dropped unrun.
  void spawn(asio::awaitable<void> task);

  // Replaces the error handler; the default prints the exception to stderr.
  void set_error_handler(ErrorHandler handler);

  void shutdown();

 private:
  struct Core;
  struct ErrorSink;

  Runtime(std::shared_ptr<Core> core, std::shared_ptr<ErrorSink> errors);
  static void run_worker(std::shared_ptr<Core> core, std::shared_ptr<ErrorSink> errors, asio::io_context* context,
                         const char* name);

  std::shared_ptr<Core> core_;
  std::shared_ptr<ErrorSink> errors_;
};

}  // namespace zov::runtime
