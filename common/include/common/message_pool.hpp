#pragma once
// Messages that are handed back and built again instead of freed.
//
// A message taken from the pool is shared like any other (`MessagePtr`).
// When its last reference goes, on whichever thread that is, it returns to
// the pool whole: its vectors and strings keep their heap, and the next
// message of its kind is decoded into it (`kelnor::codec::decode_into`), so
// that a warm pool builds a message without an allocation. The heap thus
// stays with the threads that build, instead of being freed by others into
// their allocator's arenas while they allocate there. Accounts wait by the
// room their data has, and are built into one with room for the new data
// and not much more.
//
// Bounds: at most `max_idle` messages wait in the pool, and one that holds
// more than `max_heap_each` bytes (`heap_bytes`) is freed instead of kept.
// Slot statuses and block metadata are not pooled.
//
// Threading: a `Taker` belongs to one thread at a time; the hand-back is safe
// from any thread. Messages may outlive the pool and its takers: the last one
// to go frees what is left.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/channel_message.hpp"

namespace zov_geyser_common {

class MessagePool {
 public:
  struct State;
  struct Slot;
  // The kinds of waiting messages: transactions, and accounts by the room
  // their data has (message_pool.cpp).
  static constexpr std::size_t kKinds = 31;

  MessagePool(std::size_t max_idle, uint64_t max_heap_each);
  ~MessagePool();  // frees the idle messages; those in use are freed as they return
  MessagePool(const MessagePool&) = delete;
  MessagePool& operator=(const MessagePool&) = delete;

  // Messages waiting to be built again.
  std::size_t idle() const;

  // One thread's access to the pool: it takes the messages that came back
  // in batches, without a lock.
  class Taker {
   public:
    explicit Taker(MessagePool& pool);
    ~Taker();
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;

    // Decodes `bytes`, the record encoding of exactly one `T` (`AccountData`
    // or `Transaction`), into a pooled message; null when they are not one.
    template <class T>
    MessagePtr decode(std::span<const uint8_t> bytes);

   private:
    Slot* take(std::size_t kind);
    // An account slot whose data has room for the account of `record_bytes`.
    Slot* take_account(std::size_t record_bytes);
    MessagePtr share(Slot* slot);
    void put_back(Slot* slot);

    State* state_;
    Slot* local_[kKinds] = {};
  };

 private:
  State* state_;
};

extern template MessagePtr MessagePool::Taker::decode<AccountData>(std::span<const uint8_t>);
extern template MessagePtr MessagePool::Taker::decode<Transaction>(std::span<const uint8_t>);

}  // namespace zov_geyser_common
