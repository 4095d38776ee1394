/*
 * Keeps weak references to the registered objects and, at context shutdown, abandons those still
 * alive.
 */
#include "shutdown_registry.hpp"

#include <algorithm>

namespace zov::quic::detail {

void ShutdownRegistry::add(std::weak_ptr<Abandonable> object) {
  std::lock_guard lock(mu_);
  if (objects_.size() >= prune_at_) {
    std::erase_if(objects_, [](const auto& o) { return o.expired(); });
    // Doubling keeps pruning rare: 100 survivors set the next one at 200, 20 at 64.
    prune_at_ = std::max<size_t>(64, objects_.size() * 2);
  }
  objects_.push_back(std::move(object));
}

void ShutdownRegistry::shutdown() {
  std::vector<std::weak_ptr<Abandonable>> objects;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock, so that abandon() runs without it.
    objects.swap(objects_);
  }
  for (auto& weak : objects) {
    if (auto object = weak.lock()) object->abandon();
  }
}

void register_for_shutdown(asio::execution_context& context, std::weak_ptr<Abandonable> object) {
  asio::use_service<ShutdownRegistry>(context).add(std::move(object));
}

}  // namespace zov::quic::detail
