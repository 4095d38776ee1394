#pragma once
// What an execution context must let go of when it shuts down.
//
// Suspended coroutines and the objects that complete them often keep each
// other alive (a connection keeps the waits of its readers, a reader's frame
// keeps the connection). When the context is destroyed, or its owner shuts it
// down, such cycles would leak. The context's `ShutdownRegistry` service knows
//   - every wait still parked on the context (see waiter.hpp), and
//   - every `Abandonable` object registered with `register_for_shutdown`;
// its shutdown abandons both, with no thread running the context: parked
// continuations are destroyed without running (so coroutine frames are freed)
// and objects drop their references to one another.
//
// Threading: `add`/`remove` and `register_for_shutdown` may be called from any
// thread; after shutdown, `add` refuses new waits.

#include <asio/execution_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zov::runtime {

class ShutdownRegistry;

class Abandonable {
 public:
  virtual ~Abandonable() = default;
  // Drops kept waits and references to other objects. Called at most once, by
  // the registry's shutdown.
  virtual void abandon() noexcept = 0;
};

namespace detail {

// A parked wait, as the registry links it. Owned by shared_ptr.
class ParkedWait : public std::enable_shared_from_this<ParkedWait> {
 public:
  virtual ~ParkedWait() = default;
  virtual void abandon() noexcept = 0;

 private:
  friend class zov::runtime::ShutdownRegistry;
  ParkedWait* prev_ = nullptr;
  ParkedWait* next_ = nullptr;
  bool linked_ = false;
};

}  // namespace detail

class ShutdownRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ShutdownRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Links a wait that is parking; false once the context has shut down. The
  // caller keeps `wait` alive while it is linked and unlinks it with `remove`.
  bool add(detail::ParkedWait* wait);
  void remove(detail::ParkedWait* wait);

  void add(std::weak_ptr<Abandonable> object);

 private:
  void shutdown() override;

  std::mutex mu_;
  bool shut_down_ = false;
  detail::ParkedWait* head_ = nullptr;
  std::vector<std::weak_ptr<Abandonable>> objects_;
  std::size_t prune_at_ = 64;
};

// Registers `object` to be abandoned when `context` shuts down.
void register_for_shutdown(asio::execution_context& context, std::weak_ptr<Abandonable> object);

}  // namespace zov::runtime
