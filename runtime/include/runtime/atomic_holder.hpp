#pragma once
// An atomically replaceable shared pointer whose readers never block.
//
// `load()` returns a snapshot of the current value; the snapshot stays valid
// for as long as the caller keeps it, whatever is stored meanwhile. `store()`
// replaces the value; the holder then keeps only the new one, and the old
// value dies with its last snapshot.
//
// Threading: any number of threads may load and store concurrently. Loads take
// no lock and never wait for a store: they are lock-free (a load retries only
// when a store completed in between, so some thread always progresses).
// Stores are serialised by a mutex among themselves and wait only for loads
// that are copying the pointer being retired, which takes nanoseconds.
//
// Why not std::atomic<std::shared_ptr>: libstdc++ 12 implements it with a
// spin lock in the pointer's low bit that every load takes, so concurrent
// loads spin on each other and on stores. Here the value lives in one of two
// slots, each with a count of the loads inside it: a load enters the current
// slot, checks that it is still current, copies the pointer and leaves; a
// store fills the other slot, makes it current, waits for the loads still in
// the old slot to leave and only then clears it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zov::runtime {

template <class T>
class AtomicHolder {
 public:
  explicit AtomicHolder(std::shared_ptr<const T> initial = nullptr) { slots_[0].value = std::move(initial); }
  AtomicHolder(const AtomicHolder&) = delete;
  AtomicHolder& operator=(const AtomicHolder&) = delete;

  std::shared_ptr<const T> load() const {
    for (;;) {
      std::uint32_t index = current_.load(std::memory_order_seq_cst);
      Slot& slot = slots_[index];
      slot.readers.fetch_add(1, std::memory_order_seq_cst);
      if (current_.load(std::memory_order_seq_cst) == index) {
        std::shared_ptr<const T> snapshot = slot.value;
        slot.readers.fetch_sub(1, std::memory_order_release);
        return snapshot;
      }
      // A store switched slots in between; this one may be refilled.
      slot.readers.fetch_sub(1, std::memory_order_release);
    }
  }

  void store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> retired;
    {
      std::lock_guard lock(store_mu_);
      std::uint32_t old_index = current_.load(std::memory_order_relaxed);
      std::uint32_t new_index = old_index ^ 1u;
      // The new slot is empty and no load reads it: a load that entered it
      // finds it not current and leaves without touching the value.
      slots_[new_index].value = std::move(value);
      current_.store(new_index, std::memory_order_seq_cst);
      // Loads entering the old slot from now on find it not current; wait
      // for those that may be copying its value.
      Slot& old_slot = slots_[old_index];
      for (int spins = 0; old_slot.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
        if (spins > 64) std::this_thread::yield();
      }
      retired = std::move(old_slot.value);
    }
    // `retired` dies here, outside the mutex, unless a snapshot still holds it.
  }

 private:
  struct Slot {
    std::atomic<std::uint32_t> readers{0};
    std::shared_ptr<const T> value;
  };

  mutable std::array<Slot, 2> slots_;
  std::atomic<std::uint32_t> current_{0};
  std::mutex store_mu_;
};

}  // namespace zov::runtime
