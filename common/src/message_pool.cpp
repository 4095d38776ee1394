#include "common/message_pool.hpp"

#include <atomic>
#include <cstddef>
#include <new>

#include "common/heap_bytes.hpp"
#include "common/room_steps.hpp"
#include "sdk/codec.hpp"

namespace zov_geyser_common {
namespace {

// Accounts wait by the room their data has, in steps of a quarter of a
// power of two from 64 bytes to 8 KiB, so that an account is built into one
// whose data has room for it and not much more (`holds_excess_room`): the
// few sizes most accounts come in each find their own. Larger data waits
// with no step of its own, as it came: a step's room could take it past
// the most heap a waiting message may hold.
constexpr std::size_t kTransaction = 0;
constexpr std::size_t kFirstAccount = 1;
constexpr unsigned kFirstPower = 6;   // the smallest step: 2^6 bytes
constexpr unsigned kLastPower = 12;   // steps up to 2^13
constexpr std::size_t kAccountSteps = 1 + 4 * (kLastPower - kFirstPower + 1);
constexpr std::size_t kLargeAccount = kFirstAccount + kAccountSteps;
constexpr std::size_t kKinds = MessagePool::kKinds;
static_assert(kLargeAccount + 1 == kKinds);

struct AccountStep {
  std::size_t kind;
  std::size_t room;  // bytes of data the accounts of the step have room for; 0: as they come
};

AccountStep account_step(std::size_t data_bytes) {
  if (data_bytes > std::size_t{2} << kLastPower) return {kLargeAccount, 0};
  const RoomStep step = room_step(data_bytes, kFirstPower);
  return {kFirstAccount + step.index, step.room};
}

// The bytes of an account's record besides its data.
const std::size_t kAccountRecordBytes = kelnor::codec::encoded_size(AccountData{}).value();

}  // namespace

// A pooled message, with room for its shared pointer's control block, so
// that sharing it allocates nothing either.
struct MessagePool::Slot {
  alignas(std::max_align_t) std::byte control[96];
  Message message;
  Slot* next = nullptr;
  State* state = nullptr;
  std::size_t kind = 0;
};

// What the pool, its takers and its messages share. It lives while any of
// them does: `refs` counts the pool, each taker and each slot.
struct MessagePool::State {
  State(std::size_t idle_limit, uint64_t heap_limit) : max_idle(idle_limit), max_heap_each(heap_limit) {}

  void acquire() { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void push(Slot* slot) {
    Slot* head = returned[slot->kind].load(std::memory_order_relaxed);
    do {
      slot->next = head;
    } while (!returned[slot->kind].compare_exchange_weak(head, slot));
  }
  Slot* take_all(std::size_t kind) { return returned[kind].exchange(nullptr); }

  // Frees a list of slots; each held a reference, so `State` may be gone after.
  static void free_list(Slot* slot) {
    while (slot) {
      Slot* next = slot->next;
      State* state = slot->state;
      delete slot;
      state->release();
      slot = next;
    }
  }
  // Frees what waits in the pool; `state` may be gone after.
  static void drain(State* state) {
    Slot* lists[kKinds];
    for (std::size_t k = 0; k < kKinds; ++k) lists[k] = state->take_all(k);
    for (Slot* list : lists) free_list(list);
  }

  // A message's last reference went: it waits in the pool for the next
  // message of its kind, or is freed.
  static void give_back(Slot* slot) {
    State* state = slot->state;
    state->acquire();  // keeps the state through the look at `closed` after the push
    bool keep = !state->closed.load() && heap_bytes(slot->message) <= state->max_heap_each;
    if (keep && state->idle.fetch_add(1, std::memory_order_relaxed) >= state->max_idle) {
      state->idle.fetch_sub(1, std::memory_order_relaxed);
      keep = false;
    }
    if (keep) {
      state->push(slot);
      // Closed meanwhile: the pool drained before this push, so nobody else will.
      if (state->closed.load()) drain(state);
    } else {
      delete slot;
      state->release();
    }
    state->release();
  }

  std::atomic<std::size_t> refs{1};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> idle{0};  // slots in `returned` and in the takers' lists
  std::atomic<Slot*> returned[kKinds] = {};
  const std::size_t max_idle;
  const uint64_t max_heap_each;
};

namespace {

// A pooled message is never destroyed when its last reference goes: the
// control block's deallocation, the last thing the shared pointer does,
// hands the whole slot back.
struct KeepMessage {
  void operator()(const Message*) const noexcept {}
};

template <class U>
struct SlotAllocator {
  using value_type = U;
  explicit SlotAllocator(MessagePool::Slot* s) : slot(s) {}
  template <class V>
  SlotAllocator(const SlotAllocator<V>& other) : slot(other.slot) {}  // NOLINT: rebinding

  U* allocate(std::size_t n) {
    if (n * sizeof(U) <= sizeof slot->control && alignof(U) <= alignof(std::max_align_t))
      return reinterpret_cast<U*>(slot->control);
    return static_cast<U*>(::operator new(n * sizeof(U)));
  }
  void deallocate(U* p, std::size_t) {
    if (reinterpret_cast<std::byte*>(p) != slot->control) ::operator delete(p);
    MessagePool::State::give_back(slot);
  }
  template <class V>
  bool operator==(const SlotAllocator<V>& other) const {
    return slot == other.slot;
  }

  MessagePool::Slot* slot;
};

}  // namespace

MessagePool::MessagePool(std::size_t max_idle, uint64_t max_heap_each)
    : state_(new State(max_idle, max_heap_each)) {}

MessagePool::~MessagePool() {
  state_->closed.store(true);
  State* state = state_;
  state->acquire();
  State::drain(state);
  state->release();  // the drain's
  state->release();  // the pool's
}

std::size_t MessagePool::idle() const { return state_->idle.load(std::memory_order_relaxed); }

MessagePool::Taker::Taker(MessagePool& pool) : state_(pool.state_) { state_->acquire(); }

MessagePool::Taker::~Taker() {
  State* state = state_;
  for (Slot*& list : local_) {
    for (Slot* s = list; s; s = s->next) state->idle.fetch_sub(1, std::memory_order_relaxed);
    State::free_list(list);
  }
  state->release();
}

MessagePool::Slot* MessagePool::Taker::take(std::size_t kind) {
  if (!local_[kind]) local_[kind] = state_->take_all(kind);
  if (Slot* slot = local_[kind]) {
    local_[kind] = slot->next;
    state_->idle.fetch_sub(1, std::memory_order_relaxed);
    return slot;
  }
  auto* slot = new Slot;
  slot->state = state_;
  slot->kind = kind;
  if (kind == kTransaction)
    slot->message.value.emplace<Box<Transaction>>();
  else
    slot->message.value.emplace<AccountData>();
  state_->acquire();
  return slot;
}

MessagePool::Slot* MessagePool::Taker::take_account(std::size_t record_bytes) {
  const std::size_t data_bytes = record_bytes > kAccountRecordBytes ? record_bytes - kAccountRecordBytes : 0;
  const AccountStep step = account_step(data_bytes);
  Slot* slot = take(step.kind);
  std::vector<uint8_t>& data = std::get<AccountData>(slot->message.value).account.data;
  if (data.capacity() < step.room) {
    data.clear();
    data.reserve(step.room);
  }
  return slot;
}

void MessagePool::Taker::put_back(Slot* slot) {
  slot->next = local_[slot->kind];
  local_[slot->kind] = slot;
  state_->idle.fetch_add(1, std::memory_order_relaxed);
}

MessagePtr MessagePool::Taker::share(Slot* slot) {
  return MessagePtr(&slot->message, KeepMessage{}, SlotAllocator<Message>(slot));
}

template <class T>
MessagePtr MessagePool::Taker::decode(std::span<const uint8_t> bytes) {
  static_assert(std::is_same_v<T, AccountData> || std::is_same_v<T, Transaction>);
  Slot* slot;
  T* value;
  if constexpr (std::is_same_v<T, Transaction>) {
    slot = take(kTransaction);
    value = std::get<Box<Transaction>>(slot->message.value).get();
  } else {
    slot = take_account(bytes.size());
    value = &std::get<AccountData>(slot->message.value);
  }
  std::size_t consumed = 0;
  auto decoded = kelnor::codec::decode_into(bytes, *value, &consumed);
  if (!decoded || consumed != bytes.size()) {
    put_back(slot);
    return nullptr;
  }
  return share(slot);
}

template MessagePtr MessagePool::Taker::decode<AccountData>(std::span<const uint8_t>);
template MessagePtr MessagePool::Taker::decode<Transaction>(std::span<const uint8_t>);

}  // namespace zov_geyser_common
