#include "common/heap_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Every allocation of this test binary goes through these, so that a test can
// count what building a value asks of the heap, rounded as glibc rounds it.
namespace {
thread_local bool g_counting = false;
thread_local uint64_t g_counted = 0;

void* counted_allocation(std::size_t n) {
  if (g_counting) g_counted += zov_geyser_common::allocated_bytes(n == 0 ? 1 : n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_allocation(n); }
void* operator new[](std::size_t n) { return counted_allocation(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zov_geyser_common::heap_bytes_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The heap a fresh copy of `value` takes, made as the intake makes messages.
std::pair<MessagePtr, uint64_t> counted_copy(const Message::Variant& value) {
  g_counted = 0;
  g_counting = true;
  MessagePtr copy = make_message(Message::Variant(value));
  g_counting = false;
  return {copy, g_counted};
}

kelnor::TypedSignature signature(std::size_t len) { return kelnor::TypedSignature(Bytes(len, 7)); }

kelnor::CompiledInstruction instruction(std::size_t data) { return {2, Bytes(12, 1), Bytes(data, 3)}; }

TransactionMeta meta(std::size_t inner_count) {
  TransactionMeta m;
  kelnor::TransactionError error;
  error.kind = kelnor::TransactionErrorKind::InstructionError;
  error.instruction_error.kind = kelnor::InstructionErrorKind::BorshIoError;
  error.instruction_error.borsh_io_error = std::string(40, 'e');
  m.error = error;
  kelnor::InnerInstructions inner;
  for (std::size_t i = 0; i < inner_count; ++i) inner.instructions.push_back({instruction(60 + i), 2});
  m.inner_instructions = std::vector{inner, inner};
  m.return_data = kelnor::TransactionReturnData{Pubkey{}, Bytes(300, 4)};
  return m;
}

Transaction legacy(std::size_t keys, std::size_t instructions) {
  Transaction t;
  t.signatures = {signature(64), signature(65), signature(200)};
  kelnor::legacy::Message m;
  m.account_keys.resize(keys);
  for (std::size_t i = 0; i < instructions; ++i) m.instructions.push_back(instruction(90));
  t.message = kelnor::VersionedMessage{m};
  t.transaction_meta = meta(3);
  return t;
}

Transaction batched() {
  Transaction t = legacy(4, 1);
  kelnor::BatchedTransactionMessages m;
  m.batch_signer_indexes = {0, 1};
  m.account_keys.resize(9);
  kelnor::CompiledBatchStep step;
  step.account_indexes = {1, 2, 3};
  step.inner_signer_indexes = {1};
  step.instructions = {instruction(33), instruction(500)};
  m.steps = {step, step};
  t.message = kelnor::VersionedMessage{m};
  t.is_batched_transaction = true;
  t.batched_steps_meta = std::vector<BatchedStepMeta>{{{signature(80)}, meta(2)}, {{}, meta(0)}};
  return t;
}

AccountData account(std::size_t data) {
  AccountData a;
  a.account.data = Bytes(data, 9);
  return a;
}

BlockMeta block(std::size_t hash_length) {
  BlockMeta b;
  b.blockhash = std::string(hash_length, 'h');
  b.parent_blockhash = std::string(hash_length, 'p');
  return b;
}

// The measure must match what the heap gives a message, every part it owns
// included: a part it missed would let the log's byte budget be overrun.
TEST(HeapBytesTest, CountsEveryAllocationOfAMessage) {
  struct Case {
    const char* name;
    Message::Variant value;
  };
  const std::vector<Case> cases = {
      {"slot status", SlotMeta{10, 9, SlotStatus::Confirmed}},
      {"account without data", account(0)},
      {"account of 165 bytes", account(165)},
      {"account of 10 KiB", account(10 * 1024)},
      {"block with inline hashes", block(12)},
      {"block with 44-character hashes", block(44)},
      {"legacy transaction", Box<Transaction>(legacy(12, 3))},
      {"batched transaction with step metas", Box<Transaction>(batched())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [copy, counted] = counted_copy(c.value);
    EXPECT_EQ(heap_bytes(*copy), counted);
  }
}

// Frames are kept in blocks of bytes shared as they are sent; the log counts
// them with this measure.
TEST(HeapBytesTest, CountsASharedArrayAsItsOneAllocation) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{1000}, std::size_t{70'000}}) {
    SCOPED_TRACE(n);
    g_counted = 0;
    g_counting = true;
    auto block = std::make_shared_for_overwrite<uint8_t[]>(n);
    g_counting = false;
    EXPECT_EQ(shared_array_bytes(n), g_counted);
  }
}

TEST(HeapBytesTest, RoundsAsTheAllocatorDoes) {
  EXPECT_EQ(allocated_bytes(0), 0u);
  EXPECT_EQ(allocated_bytes(1), 32u);
  EXPECT_EQ(allocated_bytes(24), 32u);
  EXPECT_EQ(allocated_bytes(25), 48u);
  EXPECT_EQ(allocated_bytes(1000), 1008u);
}

}  // namespace
}  // namespace zov_geyser_common::heap_bytes_test
