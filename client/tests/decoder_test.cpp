// What the server's message compression produces, the client decodes back.
#include "client/decoder.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "book_dictionaries.hpp"

#include "common/prepared_dictionaries.hpp"
#include "common/message_compression.hpp"

// Every allocation of this test binary goes through these, so that a test can
// tell what a thread still holds of the heap after decoding.
namespace {
// The count is kept per thread and signed: a block freed on a thread other than the one that
// allocated it lowers the freeing thread's count, which may go below zero. A single reading
// therefore means little; the difference between two readings on one thread is what a test can
// use.
thread_local int64_t g_live_bytes = 0;
}  // namespace

// malloc may answer a request for zero bytes with null, which would look like exhausted memory
// here, so at least one byte is asked for. The usable size is counted instead of n because
// operator delete gets just the pointer and has to subtract the same amount.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    g_live_bytes += static_cast<int64_t>(malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  // Deleting null is legal and must not change the count. The size has to be read before the block
  // is freed.
  if (p) g_live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// g++ 12 takes the sized forms' call of the plain one, which these very
// replacements pair with `operator new`, for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace zov::client {
namespace {

namespace common = zov_geyser_common;
using test_data::book_data;
using test_data::books_set;
using test_data::order_book;

kelnor::Pubkey key(uint8_t b) {
  kelnor::Pubkey k;
  k.bytes.fill(b);
  return k;
}

// The owner matters to the tests below: with a set that has a Books dictionary, an account owned
// by order_book() is compressed with that dictionary.
common::Message account_message(std::vector<uint8_t> data, kelnor::Pubkey owner) {
  common::AccountData a;
  a.pubkey = key(1);
  a.account.owner = owner;
  a.account.lamports = 99;
  a.account.data = std::move(data);
  a.write_version = 5;
  a.slot = 12;
  return common::Message{std::move(a)};
}

// Builds either a batched transaction with two steps or a legacy one with a single instruction.
// The transaction meta, filled in after the branch, is the same for both.
common::Message transaction_message(bool batched) {
  common::Transaction t;
  t.slot_identifier = 3;
  t.signatures.emplace_back(std::vector<uint8_t>(65, 7));
  if (batched) {
    kelnor::BatchedTransactionMessages m;
    m.account_keys = {key(4), key(5)};
    m.steps.resize(2);
    m.steps[0].inner_signer_indexes = {1};
    t.message = kelnor::VersionedMessage{m};
    t.is_batched_transaction = true;
    common::BatchedStepMeta step;
    step.signatures.emplace_back(std::vector<uint8_t>(65, 8));
    step.meta.fee = 1;
    // Read from the outside in: the entry belongs to instruction 0 and holds one inner
    // instruction, with program index 1, accounts 0 and 1, data byte 9 and stack height 2.
    step.meta.inner_instructions = std::vector<kelnor::InnerInstructions>{{0, {{{1, {0, 1}, {9}}, 2}}}};
    t.batched_steps_meta = std::vector{step, step};
  } else {
    kelnor::legacy::Message m;
    m.account_keys = {key(4)};
    m.instructions = {{0, {0}, {1, 2, 3}}};
    t.message = kelnor::VersionedMessage{m};
  }
  t.transaction_meta.fee = 5000;
  t.transaction_meta.error = kelnor::TransactionError{kelnor::TransactionErrorKind::InstructionError, 1,
                                                      {kelnor::InstructionErrorKind::Custom, 6, ""}};
  t.transaction_meta.return_data = kelnor::TransactionReturnData{key(9), {1, 2}};
  t.transaction_meta.compute_units_consumed = 1234;
  t.index = 17;
  return common::Message{std::move(t)};
}

// The set used for compression holds no dictionaries, so the empty store must be enough to decode
// each message, including the account owned by order_book().
TEST(DecoderTest, EveryEventKindRoundTripsThroughLz4) {
  common::PreparedDictionaries none{common::Dictionaries::create(0)};
  DictionaryStore store;
  common::BlockMeta block{1, 2, "p", "h", 9, 3, 4, 5};
  std::vector<common::Message> messages = {
      account_message({1, 2, 3}, key(2)),
      account_message({}, order_book()),
      common::Message{common::SlotMeta{10, 9, common::SlotStatus::Confirmed}},
      common::Message{block},
      transaction_message(false),
      transaction_message(true),
  };
  for (const auto& m : messages) {
    auto compressed = common::compress_message(m, none);
    ASSERT_TRUE(compressed);
    auto decoded = decode_event(*compressed, store);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->message, m);
    // Moved from, the wire message gives the same event.
    auto moved = decode_event(std::move(*compressed), store);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->message, m);
    EXPECT_EQ(moved->payloads.size(), decoded->payloads.size());
  }
}

// Follows one payload through a store that first lacks its set and then receives it, with the same
// wire message decoded each time.
TEST(DecoderTest, ZstdPayloadsNeedTheirSet) {
  auto set = books_set(7);
  common::PreparedDictionaries prepared{set};
  auto m = account_message(book_data(1), order_book());
  auto compressed = common::compress_message(m, prepared);
  ASSERT_TRUE(compressed);
  // Checks that the dictionary was really used; with a plain lz4 payload the missing-set check
  // below would prove nothing.
  const auto& wire = std::get<common::wire::AccountMsg>(compressed->value).account;
  ASSERT_EQ(wire.compression_type, (common::CompressionType{common::compression_kind::ZstdDictionary{
                                       7, common::DictionaryType::Books}}));

  DictionaryStore store;
  auto missing = decode_event(*compressed, store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DecodeFault::Kind::MissingDictionary);
  // The fault names the set to fetch, 7, and not the dictionary inside it, which books_set numbers
  // 8.
  EXPECT_EQ(missing.error().set_id, 7u);

  // The set arrives as a DictionaryUpdate would carry it.
  auto update = common::compress(set.encode(), common::lz4_fast(8), prepared);
  // The update itself is lz4, so a store that has no dictionary yet can still read it.
  ASSERT_TRUE(update);
  auto id = store.add_update(*update);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 7u);
  auto decoded = decode_event(*compressed, store);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->message, m);

  // The thread's decompression context is used again after a payload it
  // could not decompress, and still decodes the next one.
  common::CompressedMessage truncated = *compressed;
  // Refers into the copy, so the original stays whole for the last decode.
  auto& data = std::get<common::wire::AccountMsg>(truncated.value).account.data;
  data.resize(data.size() / 2);
  auto failed = decode_event(truncated, store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DecodeFault::Kind::Corrupt);
  auto again = decode_event(*compressed, store);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->message, m);
}

TEST(DecoderTest, CorruptPayloadsAreErrorsNotCrashes) {
  common::PreparedDictionaries none{common::Dictionaries::create(0)};
  DictionaryStore store;
  auto compressed = common::compress_message(account_message(book_data(3), key(2)), none);
  ASSERT_TRUE(compressed);
  // Each case damages its own copy of this account, so faults do not add up from one case to the
  // next.
  auto& acc = std::get<common::wire::AccountMsg>(compressed->value).account;

  struct Case {
    const char* name;
    std::function<void(common::Account&)> damage;
  };
  // An lz4 payload starts with a four-byte size. Cutting it to 2 bytes leaves even that
  // incomplete, while the garbage case keeps the first 4 bytes so that the failure comes from the
  // block behind them. The huge length, 2^40 bytes, has to come back as an error too.
  std::vector<Case> cases = {
      {"wrong announced length", [](common::Account& a) { a.data_length += 1; }},
      {"truncated block", [](common::Account& a) { a.data.resize(a.data.size() / 2); }},
      {"no size prefix", [](common::Account& a) { a.data.resize(2); }},
      {"huge length", [](common::Account& a) { a.data_length = uint64_t{1} << 40; }},
      {"garbage block", [](common::Account& a) { std::fill(a.data.begin() + 4, a.data.end(), 0xff); }},
  };
  for (const auto& c : cases) {
    common::Account damaged = acc;
    c.damage(damaged);
    common::CompressedMessage m{common::wire::AccountMsg{damaged}};
    auto r = decode_event(m, store);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, DecodeFault::Kind::Corrupt) << c.name;
  }
}

// A payload that announces a large length and then does not decompress to
// it leaves the decoding thread holding no more memory than one that does.
TEST(DecoderTest, APayloadThatDoesNotDecompressLeavesNoLargeBufferBehind) {
  DictionaryStore store;
  store.add(books_set(7));
  // 200 MiB, or 209715200 bytes, which still fits the 32-bit size prefix.
  constexpr uint32_t kAnnounced = 200u << 20;
  struct Case {
    const char* name;
    common::CompressionType type;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> lz4_data(64, 0xff);
  // The prefix repeats the announced length, so the two sizes agree and the 0xff bytes after them
  // are what fails.
  std::memcpy(lz4_data.data(), &kAnnounced, 4);
  const Case cases[] = {
      {"lz4", common::compression_kind::Lz4Fast{}, lz4_data},
      {"zstd", common::compression_kind::ZstdDictionary{7, common::DictionaryType::Books},
       std::vector<uint8_t>(64, 0xff)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::CompressedTransaction t;
    t.message = common::CompressedPayload{c.type, c.data, kAnnounced};
    const common::CompressedMessage m{common::wire::TransactionMsg{t}};
    int64_t held = 0;
    // A new thread starts without buffers that earlier decodes may have grown, which would hide
    // the growth looked for here. `held` is read after the join, so the two threads never touch it
    // at once. A failed ASSERT leaves just the lambda.
    std::thread([&] {
      const int64_t before = g_live_bytes;
      auto r = decode_event(m, store);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, DecodeFault::Kind::Corrupt) << r.error().message;
      held = g_live_bytes - before;
    }).join();
    // The result, with its error message, is still alive when the bytes are counted, so the limit
    // is 1 MiB and not zero; that is still far below the 200 MiB announced.
    EXPECT_LT(held, int64_t{1} << 20) << "bytes the thread still holds";
  }
}

}  // namespace
}  // namespace zov::client
