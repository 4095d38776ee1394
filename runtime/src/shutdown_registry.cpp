/*
 * Lets parked waits and weakly held objects learn that their asio context is shutting down. Waits
 * form an intrusive doubly linked list and objects a vector of weak pointers, both guarded by one
 * mutex; shutdown() empties the two and abandons what it found.
 */
#include "runtime/shutdown_registry.hpp"

#include <algorithm>

namespace zov::runtime {

bool ShutdownRegistry::add(detail::ParkedWait* wait) {
  std::lock_guard lock(mu_);
  // After shutdown the wait stays unlinked and the caller gets false, since no later pass would
  // abandon it.
  if (shut_down_) return false;
  wait->prev_ = nullptr;
  wait->next_ = head_;
  if (head_ != nullptr) head_->prev_ = wait;
  head_ = wait;
  wait->linked_ = true;
  return true;
}

void ShutdownRegistry::remove(detail::ParkedWait* wait) {
  std::lock_guard lock(mu_);
  // A wait that shutdown() has already unlinked ends up here, so removing it again changes
  // nothing.
  if (!wait->linked_) return;
  if (wait->prev_ != nullptr) {
    wait->prev_->next_ = wait->next_;
  } else {
    head_ = wait->next_;
  }
  if (wait->next_ != nullptr) wait->next_->prev_ = wait->prev_;
  wait->prev_ = wait->next_ = nullptr;
  wait->linked_ = false;
}

void ShutdownRegistry::add(std::weak_ptr<Abandonable> object) {
  std::lock_guard lock(mu_);
  if (objects_.size() >= prune_at_) {
    std::erase_if(objects_, [](const auto& o) { return o.expired(); });
    // Doubling keeps the pruning cost per add low: 100 survivors give a threshold of 200, 10 give
    // 64.
    prune_at_ = std::max<std::size_t>(64, objects_.size() * 2);
  }
  objects_.push_back(std::move(object));
}

void ShutdownRegistry::shutdown() {
  std::vector<std::shared_ptr<detail::ParkedWait>> waits;
  std::vector<std::weak_ptr<Abandonable>> objects;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    for (detail::ParkedWait* w = head_; w != nullptr;) {
      detail::ParkedWait* next = w->next_;
      // Linked means not yet completed, so the wait still holds itself.
      waits.push_back(w->shared_from_this());
      w->prev_ = w->next_ = nullptr;
      w->linked_ = false;
      w = next;
    }
    head_ = nullptr;
    objects.swap(objects_);
  }
  // The mutex is released by now, so abandon() may call back into remove() without deadlock.
  for (auto& w : waits) w->abandon();
  for (auto& weak : objects) {
    if (auto object = weak.lock()) object->abandon();
  }
}

void register_for_shutdown(asio::execution_context& context, std::weak_ptr<Abandonable> object) {
  asio::use_service<ShutdownRegistry>(context).add(std::move(object));
}

}  // namespace zov::runtime
