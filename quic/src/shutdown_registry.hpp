#pragma once
// Internal: breaks the QUIC layer's reference cycles when an execution context
// shuts down.
//
// Endpoints and connections keep each other (and suspended coroutines) alive
// until they end. If the io_context is destroyed first, its shutdown calls
// `abandon()` on every registered object, which drops those references without
// running anything, so that nothing leaks.

#include <memory>
#include <mutex>
#include <vector>

#include <asio/execution_context.hpp>

namespace zov::quic::detail {

class Abandonable {
 public:
  virtual ~Abandonable() = default;
  // Drops kept waiters and references to other objects. Called once, with no
  // thread running the context.
  virtual void abandon() noexcept = 0;
};

class ShutdownRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ShutdownRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(std::weak_ptr<Abandonable> object);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<Abandonable>> objects_;
  size_t prune_at_ = 64;
};

// Registers `object` with the registry of `context`.
void register_for_shutdown(asio::execution_context& context, std::weak_ptr<Abandonable> object);

}  // namespace zov::quic::detail
