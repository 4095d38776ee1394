/*
 * Checks how compress_message turns account, transaction, slot and block messages into their
 * compressed form, and which raw payloads it queues as dictionary samples on the way. Builders
 * with fixed field values make the input, a fixture supplies prepared dictionary sets and a sample
 * queue, and restore undoes the compression so that results are compared with the original bytes.
 * One dictionary is trained for the whole suite and fills any slot a test asks for, while the
 * queue is new for each test. Samples pile up in that queue until drain empties it, so a test that
 * compresses several messages has to drain between its checks.
 */
#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "common/compressor_output.hpp"
#include "common/dictionary_trainer.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/message_compression.hpp"
#include "sdk/codec.hpp"
#include "synthetic_payloads.hpp"

namespace zov_geyser_common {
namespace {

using compression_kind::ZstdDictionary;

// Distinct fill bytes give distinct keys, so a key copied into the wrong field shows up in a
// comparison.
kelnor::Pubkey filled_key(uint8_t fill) {
  kelnor::Pubkey k;
  k.bytes.fill(fill);
  return k;
}

// The first of the 65 bytes is the scheme tag and the other 64 carry the fill, so two signatures
// with different fills differ while both keep the same scheme.
kelnor::TypedSignature filled_signature(uint8_t fill) {
  std::vector<uint8_t> bytes(65, fill);
  bytes[0] = 0;  // Ed25519
  return kelnor::TypedSignature(bytes);
}

// Undoes compress for either kind. The output buffer is sized from uncompressed_size, so a wrong
// recorded size fails here as well as bad data. LZ4 reports malformed input as a negative count
// and zstd as an error code far above any real size, so comparing the count with the buffer size
// catches both. The checks are EXPECT because an ASSERT cannot be used in a function that returns
// a value; after a failure the buffer is still returned.
std::vector<uint8_t> restore(const CompressedPayload& p, const std::vector<uint8_t>& dictionary) {
  std::vector<uint8_t> out(p.uncompressed_size);
  if (std::holds_alternative<compression_kind::Lz4Fast>(p.compression_type)) {
    // An LZ4 payload carries four bytes ahead of the compressed block; they are not part of the
    // block and must be left out of both the pointer and the length.
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p.data.data() + 4), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(p.data.size() - 4), static_cast<int>(out.size()));
    EXPECT_EQ(n, static_cast<int>(out.size()));
  } else {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::size_t n = ZSTD_decompress_usingDict(dctx, out.data(), out.size(), p.data.data(), p.data.size(),
                                              dictionary.data(), dictionary.size());
    ZSTD_freeDCtx(dctx);
    EXPECT_EQ(n, out.size());
  }
  return out;
}

// Callers vary both the index and the data byte, so the encodings of two groups differ and a
// mix-up between them is visible.
kelnor::InnerInstructions inner(uint8_t index, uint8_t data_byte) {
  kelnor::InnerInstructions ii;
  ii.index = index;
  ii.instructions.push_back(kelnor::InnerInstruction{
      kelnor::CompiledInstruction{2, {0, 1}, std::vector<uint8_t>(40, data_byte)}, std::optional<uint32_t>(2)});
  return ii;
}

// The smallest message with something to compress: one instruction whose indexes 2, 0 and 1 all
// fall within the three account keys.
kelnor::VersionedMessage legacy_message() {
  kelnor::legacy::Message m;
  m.header = {1, 0, 1};
  m.account_keys = {filled_key(1), filled_key(2), filled_key(3)};
  m.recent_blockhash.bytes.fill(9);
  m.instructions.push_back(kelnor::CompiledInstruction{2, {0, 1}, std::vector<uint8_t>(64, 0x33)});
  return kelnor::VersionedMessage{m};
}

// The fields that the tests compare after compression hold recognisable values, so one that is not
// copied shows. The batched parts are left at their defaults; tests that need steps add them to
// the returned value.
Transaction full_legacy_transaction() {
  Transaction t;
  t.slot_identifier = 321;
  t.signatures = {filled_signature(1), filled_signature(2)};
  t.message = legacy_message();
  t.is_vote = true;
  t.index = 17;
  t.transaction_meta.error = kelnor::TransactionError{kelnor::TransactionErrorKind::InstructionError, 1, {}};
  t.transaction_meta.fee = 5000;
  t.transaction_meta.inner_instructions = std::vector<kelnor::InnerInstructions>{inner(0, 0x44), inner(1, 0x45)};
  t.transaction_meta.return_data = kelnor::TransactionReturnData{filled_key(7), {1, 2, 3}};
  t.transaction_meta.compute_units_consumed = 1400;
  return t;
}

// The owner and the data are parameters because they decide the category; the constants are the
// values that the account table test expects to find again.
MessagePtr account_message(const kelnor::Pubkey& owner, std::vector<uint8_t> data) {
  AccountData a;
  a.pubkey = filled_key(0x21);
  a.account.lamports = 1'000'000;
  a.account.data = std::move(data);
  a.account.owner = owner;
  a.account.executable = true;
  a.account.rent_epoch = 77;
  a.write_version = 99;
  a.slot = 4242;
  return make_message(std::move(a));
}

// Everything queued so far, in order.
std::vector<Sample> drain(SampleReceiver& receiver) {
  // try_recv gives nothing once the queue is empty, which ends the loop. Drained samples are gone,
  // so the next call returns just what was queued in between.
  std::vector<Sample> out;
  while (auto s = receiver.try_recv()) out.push_back(std::move(*s));
  return out;
}

// Holds what the tests share. The trained dictionary is static and lives for the whole suite; the
// queue and its sender are ordinary members, and since gtest builds a new fixture object per test,
// no samples leak from one test into another.
class MessageCompressionTest : public ::testing::Test {
 protected:
  // Runs once before the first test. If training fails, dictionary_ stays null.
  static void SetUpTestSuite() {
    auto trained = DictionaryTrainer::train_dictionary(compression_test::token_account_records(300, 5, 2), 8192);
    ASSERT_TRUE(trained.has_value());
    dictionary_ = new std::vector<uint8_t>(std::move(*trained));
  }
  // The suite owns the dictionary through a raw pointer, so it is released here; deleting a null
  // pointer does nothing if training failed.
  static void TearDownTestSuite() { delete dictionary_; }

  // A prepared set with the trained dictionary in the slots of `types`.
  static PreparedDictionaries prepared_with(uint64_t id, std::initializer_list<DictionaryType> types) {
    // The set gets `id` and its dictionaries `id + 1`, so a test can tell which of the two a
    // payload records: with set 12 the dictionaries are numbered 13, and the payload must say 12.
    // All slots hold the same bytes, which is why restore can be given dictionary_ whatever the
    // category.
    Dictionaries set = Dictionaries::create(id);
    for (DictionaryType t : types) set.insert(t, CompressionDictionary::create(id + 1, t, *dictionary_));
    return PreparedDictionaries(std::move(set));
  }
  static PreparedDictionaries all_dictionaries(uint64_t id) {
    return prepared_with(id, {DictionaryType::TransactionMessage, DictionaryType::TransactionInnerInstructions,
                              DictionaryType::UserAccounts, DictionaryType::Books, DictionaryType::EventHeap});
  }

  // Null until SetUpTestSuite has trained it.
  static std::vector<uint8_t>* dictionary_;
  std::pair<SampleSender, SampleReceiver> queue_ = make_sample_queue();
  // Copied from queue_, so it must stay declared after it: members are initialised in declaration
  // order. It is optional because that is how compress_message takes its sample handle.
  std::optional<SampleSender> sender_{queue_.first};
};
std::vector<uint8_t>* MessageCompressionTest::dictionary_ = nullptr;

// The other tests use the constant itself and would pass with a wrong key in it; this one pins its
// value.
TEST_F(MessageCompressionTest, OrderBookProgramId) {
  EXPECT_EQ(ORDER_BOOK_PROGRAM_ID.to_base58(), "zovK8mPq3XtRwd6FhJ2nYcLs9VbGaE4uTrN7eZkMoBx");
}

// An account's category comes from its owner and the first byte of its data. A category selects
// the dictionary and leads to a sample; without one the data is compressed with LZ4 and nothing is
// queued.
TEST_F(MessageCompressionTest, AccountCategoriesKindsAndSamples) {
  const PreparedDictionaries prepared = all_dictionaries(12);
  struct Case {
    const char* name;
    kelnor::Pubkey owner;
    std::vector<uint8_t> data;
    std::optional<DictionaryType> category;
  };
  // The cases built from this record differ in its first byte or in the owner, so nothing else can
  // explain a different category.
  const std::vector<uint8_t> body = compression_test::token_account_records(1, 3)[0];
  auto with_first = [&](uint8_t b) {
    auto d = body;
    d[0] = b;
    return d;
  };
  // Kinds 0, 3 and 6 lie around the recognised 2, 4 and 5. The foreign owner has the first byte of
  // a book, to show that the byte alone is not enough. A single byte is enough to be categorised,
  // while empty data has no first byte to look at.
  const Case cases[] = {
      {"books", ORDER_BOOK_PROGRAM_ID, with_first(2), DictionaryType::Books},
      {"user_accounts", ORDER_BOOK_PROGRAM_ID, with_first(4), DictionaryType::UserAccounts},
      {"event_heap", ORDER_BOOK_PROGRAM_ID, with_first(5), DictionaryType::EventHeap},
      {"kind_3", ORDER_BOOK_PROGRAM_ID, with_first(3), std::nullopt},
      {"kind_0", ORDER_BOOK_PROGRAM_ID, with_first(0), std::nullopt},
      {"kind_6", ORDER_BOOK_PROGRAM_ID, with_first(6), std::nullopt},
      {"other_owner", filled_key(0x55), with_first(2), std::nullopt},
      {"one_byte", ORDER_BOOK_PROGRAM_ID, {5}, DictionaryType::EventHeap},
      {"empty_data", ORDER_BOOK_PROGRAM_ID, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = compress_message(account_message(c.owner, c.data), prepared, sender_);
    ASSERT_TRUE(out.has_value()) << c.name;
    const auto* msg = std::get_if<wire::AccountMsg>(&out->value);
    ASSERT_NE(msg, nullptr) << c.name;
    const Account& a = msg->account;
    // The recorded id is that of the set, 12, not the 13 given to the dictionaries in it.
    CompressionType expected_kind =
        c.category ? CompressionType(ZstdDictionary{12, *c.category}) : lz4_fast(8);
    EXPECT_EQ(a.compression_type, expected_kind) << c.name;
    EXPECT_EQ(a.data_length, c.data.size()) << c.name;
    // The account message keeps kind, bytes and length as separate fields, so they are put
    // together again in the form that restore takes.
    EXPECT_EQ(restore(CompressedPayload{a.compression_type, a.data, static_cast<uint32_t>(c.data.size())},
                      *dictionary_),
              c.data)
        << c.name;
    EXPECT_EQ(a.slot_identifier, 4242u);
    EXPECT_EQ(a.pubkey, filled_key(0x21));
    EXPECT_EQ(a.owner, c.owner);
    EXPECT_EQ(a.lamports, 1'000'000u);
    EXPECT_TRUE(a.executable);
    EXPECT_EQ(a.write_version, 99u);

    // Drained inside the loop so that each case sees its own samples. The sample holds the
    // uncompressed data, as the trainer needs it.
    auto samples = drain(queue_.second);
    if (c.category) {
      ASSERT_EQ(samples.size(), 1u) << c.name;
      EXPECT_EQ(samples[0], (Sample{*c.category, c.data})) << c.name;
    } else {
      EXPECT_TRUE(samples.empty()) << c.name;
    }
  }
}

// Even no data gives a payload: the four leading bytes, then the single zero byte that LZ4 emits
// for empty input. The owner matches, but without a first byte there is no category and so no
// sample.
TEST_F(MessageCompressionTest, EmptyOrderBookAccountIsAFiveByteLz4Payload) {
  auto out = compress_message(account_message(ORDER_BOOK_PROGRAM_ID, {}), all_dictionaries(3), sender_);
  ASSERT_TRUE(out.has_value());
  const Account& a = std::get<wire::AccountMsg>(out->value).account;
  EXPECT_EQ(a.data, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(a.data_length, 0u);
  EXPECT_TRUE(drain(queue_.second).empty());
}

// The choice of dictionary follows the set passed with the call. The first set has a dictionary,
// but not for Books, so the data falls back to LZ4; the second has one, and the same data is then
// compressed with it. The record is used as generated, so its first byte has to be 2.
TEST_F(MessageCompressionTest, BooksAccountFollowsTheCurrentSet) {
  auto data = compression_test::token_account_records(1, 4, 2)[0];
  auto before = compress_message(account_message(ORDER_BOOK_PROGRAM_ID, data),
                                 prepared_with(0, {DictionaryType::UserAccounts}), sender_);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(std::get<wire::AccountMsg>(before->value).account.compression_type, lz4_fast(8));
  // Sampled although there is no Books dictionary yet.
  EXPECT_EQ(drain(queue_.second), (std::vector<Sample>{{DictionaryType::Books, data}}));

  auto after = compress_message(account_message(ORDER_BOOK_PROGRAM_ID, data),
                                prepared_with(5, {DictionaryType::Books}), sender_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::get<wire::AccountMsg>(after->value).account.compression_type,
            CompressionType(ZstdDictionary{5, DictionaryType::Books}));
}

// Runs the same transaction without dictionaries and with all of them. The compression kind
// changes between the two passes; the encoded bytes, the copied fields and the samples must not.
TEST_F(MessageCompressionTest, TransactionPayloadsAndCopiedFields) {
  const Transaction t = full_legacy_transaction();
  for (uint64_t id : {0, 12}) {
    const PreparedDictionaries prepared = id == 0 ? prepared_with(0, {}) : all_dictionaries(id);
    auto out = compress_message(make_message(Box<Transaction>(t)), prepared, sender_);
    ASSERT_TRUE(out.has_value());
    const CompressedTransaction& c = std::get<wire::TransactionMsg>(out->value).transaction;
    auto kind = [&](DictionaryType type) {
      return id == 0 ? lz4_fast(8) : CompressionType(ZstdDictionary{id, type});
    };

    // The whole optional is encoded, not just the message inside it, so an absent message also has
    // an encoding.
    const auto encoded_message = *kelnor::codec::encode_to_vec(t.message);
    ASSERT_TRUE(c.message.has_value());
    EXPECT_EQ(c.message->compression_type, kind(DictionaryType::TransactionMessage));
    EXPECT_EQ(c.message->uncompressed_size, encoded_message.size());
    EXPECT_EQ(restore(*c.message, *dictionary_), encoded_message);

    const auto encoded_inner = *kelnor::codec::encode_to_vec(t.transaction_meta.inner_instructions);
    const CompressedTransactionMeta& m = c.transaction_meta;
    ASSERT_TRUE(m.inner_instructions.has_value());
    EXPECT_EQ(m.inner_instructions->compression_type, kind(DictionaryType::TransactionInnerInstructions));
    EXPECT_EQ(restore(*m.inner_instructions, *dictionary_), encoded_inner);

    EXPECT_EQ(c.slot_identifier, 321u);
    EXPECT_EQ(c.signatures, t.signatures);
    EXPECT_TRUE(c.is_vote);
    EXPECT_EQ(c.index, 17u);
    EXPECT_FALSE(c.is_batched_transaction);
    // Absent is not the same as an empty list: a transaction without steps must not gain one.
    EXPECT_FALSE(c.batched_steps_meta.has_value());
    EXPECT_EQ(m.error, t.transaction_meta.error);
    EXPECT_EQ(m.fee, 5000u);
    EXPECT_EQ(m.return_data, t.transaction_meta.return_data);
    EXPECT_EQ(m.compute_units_consumed, std::optional<uint64_t>(1400));

    // The order is fixed, message before inner instructions, and the samples are the encoded bytes
    // before compression. Draining here also leaves the queue empty for the second pass.
    EXPECT_EQ(drain(queue_.second),
              (std::vector<Sample>{{DictionaryType::TransactionMessage, encoded_message},
                                   {DictionaryType::TransactionInnerInstructions, encoded_inner}}));
  }
}

// A default transaction has neither message nor inner instructions, yet both payloads are present,
// each holding the one zero byte that encodes an absent optional. These one-byte encodings are
// sampled too.
TEST_F(MessageCompressionTest, AbsentMessageAndInnerInstructionsAreOneZeroByte) {
  Transaction t;
  auto out = compress_message(make_message(Box<Transaction>(t)), all_dictionaries(2), sender_);
  ASSERT_TRUE(out.has_value());
  const CompressedTransaction& c = std::get<wire::TransactionMsg>(out->value).transaction;
  ASSERT_TRUE(c.message.has_value());
  EXPECT_EQ(c.message->uncompressed_size, 1u);
  ASSERT_TRUE(c.transaction_meta.inner_instructions.has_value());
  EXPECT_EQ(c.transaction_meta.inner_instructions->uncompressed_size, 1u);
  EXPECT_EQ(restore(*c.message, *dictionary_), std::vector<uint8_t>{0});
  EXPECT_EQ(drain(queue_.second), (std::vector<Sample>{{DictionaryType::TransactionMessage, {0}},
                                                        {DictionaryType::TransactionInnerInstructions, {0}}}));
}

// Signature, fee and instruction bytes all depend on the step number, so steps that were swapped,
// or given the transaction's own instructions, would not match.
TEST_F(MessageCompressionTest, BatchedStepsInOrderWithTheirOwnInstructions) {
  Transaction t = full_legacy_transaction();
  t.is_batched_transaction = true;
  t.batched_steps_meta.emplace();
  for (uint8_t s = 0; s < 3; ++s) {
    BatchedStepMeta step;
    step.signatures = {filled_signature(static_cast<uint8_t>(0x60 + s))};
    step.meta.fee = 100u + s;
    step.meta.inner_instructions = std::vector<kelnor::InnerInstructions>{inner(s, static_cast<uint8_t>(0x70 + s))};
    t.batched_steps_meta->push_back(std::move(step));
  }
  auto out = compress_message(make_message(Box<Transaction>(t)), all_dictionaries(8), sender_);
  ASSERT_TRUE(out.has_value());
  const CompressedTransaction& c = std::get<wire::TransactionMsg>(out->value).transaction;
  EXPECT_TRUE(c.is_batched_transaction);
  ASSERT_TRUE(c.batched_steps_meta.has_value());
  ASSERT_EQ(c.batched_steps_meta->size(), 3u);
  auto samples = drain(queue_.second);
  ASSERT_EQ(samples.size(), 5u);  // message, own inner instructions, one per step
  for (std::size_t s = 0; s < 3; ++s) {
    const auto& step = (*c.batched_steps_meta)[s];
    const auto& source = (*t.batched_steps_meta)[s];
    EXPECT_EQ(step.signatures, source.signatures);
    EXPECT_EQ(step.meta.fee, source.meta.fee);
    const auto encoded = *kelnor::codec::encode_to_vec(source.meta.inner_instructions);
    EXPECT_EQ(restore(*step.meta.inner_instructions, *dictionary_), encoded) << "step " << s;
    // The first two samples belong to the transaction itself, so step 1 is found at index 3.
    EXPECT_EQ(samples[2 + s], (Sample{DictionaryType::TransactionInnerInstructions, encoded})) << "step " << s;
  }

  // A present but empty step list stays present and empty.
  t.batched_steps_meta->clear();
  auto empty = compress_message(make_message(Box<Transaction>(t)), all_dictionaries(8), sender_);
  ASSERT_TRUE(empty.has_value());
  const auto& steps = std::get<wire::TransactionMsg>(empty->value).transaction.batched_steps_meta;
  ASSERT_TRUE(steps.has_value());
  EXPECT_TRUE(steps->empty());
}

// Sampling is a side effect that must not change the result, whether there is no handle or nobody
// is left to receive.
TEST_F(MessageCompressionTest, SameResultWithoutSampleHandleOrWithAClosedQueue) {
  Transaction batched = full_legacy_transaction();
  // The steps are default ones and is_batched_transaction stays unset: the presence of the list is
  // what gets the steps compressed.
  batched.batched_steps_meta = std::vector<BatchedStepMeta>(2);
  const MessagePtr messages[] = {
      make_message(Box<Transaction>(batched)),
      account_message(ORDER_BOOK_PROGRAM_ID, compression_test::token_account_records(1, 9, 4)[0]),
  };
  const PreparedDictionaries prepared = prepared_with(4, {DictionaryType::UserAccounts});
  for (const MessagePtr& message : messages) {
    auto with = compress_message(message, prepared, sender_);
    auto without = compress_message(message, prepared);
    ASSERT_TRUE(with.has_value());
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(*with, *without);
  }
  // Four from the transaction (message, own inner instructions, two steps) and one from the
  // account. The calls without a handle add none.
  EXPECT_EQ(drain(queue_.second).size(), 5u);

  // Moving the receiver into an inner scope destroys it at the closing brace, which leaves the
  // sender with a closed queue.
  auto [closed_sender, receiver] = make_sample_queue();
  { SampleReceiver gone = std::move(receiver); }
  for (const MessagePtr& message : messages) {
    auto out = compress_message(message, prepared, std::optional<SampleSender>(closed_sender));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, *compress_message(message, prepared));
  }
}

// Slot and block metadata has no payload to compress, so it comes out unchanged and is not
// sampled.
TEST_F(MessageCompressionTest, SlotAndBlockMetaPassThrough) {
  const PreparedDictionaries prepared = all_dictionaries(1);
  SlotMeta slot{10, 9, SlotStatus::Confirmed};
  auto s = compress_message(make_message(slot), prepared, sender_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, CompressedMessage{wire::SlotMsg{slot}});

  BlockMeta block{9, 10, "parent", "hash", 55, 3, 4, 1700000000};
  auto b = compress_message(make_message(block), prepared, sender_);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, CompressedMessage{wire::BlockMetaMsg{block}});
  EXPECT_TRUE(drain(queue_.second).empty());
}

// Compressors write into a per-thread scratch buffer up to a limit and into
// one of their own beyond it; either way the payload decompresses to its
// input, with no capacity beyond its bytes, and a payload after a larger one
// is not mixed with its leftovers.
TEST_F(MessageCompressionTest, PayloadsOnEitherSideOfTheScratchLimitRoundTripExactlySized) {
  const PreparedDictionaries prepared = all_dictionaries(1);
  const std::size_t limit = CompressorOutput::kKeptScratchBytes;
  struct Case {
    const char* name;
    std::size_t size;
  };
  // The order matters: the small and the empty payload come after the large ones, so leftovers in
  // the scratch buffer would show up in them.
  const std::vector<Case> cases = {
      {"a large payload", 3 * limit},  {"one at the limit", limit - 64}, {"a small one after them", 300},
      {"an empty one", 0},
  };
  const std::vector<CompressionType> kinds = {lz4_fast(8), ZstdDictionary{1, DictionaryType::Books}};
  for (const CompressionType& kind : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind.index() == 1 ? " (LZ4)" : " (zstd)"));
      std::vector<uint8_t> data(c.size);
      // The pattern repeats every 251 bytes and changes every 4096, so it compresses well while
      // blocks put in the wrong place still differ. Byte 40 is 280 % 251 = 29; byte 4096 is 58 ^ 1
      // = 59.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7) % 251 ^ (i >> 12));
      auto out = compress(data, kind, prepared);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->capacity(), out->size());
      CompressedPayload payload{kind, *out, static_cast<uint32_t>(c.size)};
      EXPECT_TRUE(restore(payload, *dictionary_) == data);
    }
  }
}

TEST_F(MessageCompressionTest, EncoderRefusalIsASerializationError) {
  const PreparedDictionaries prepared = all_dictionaries(1);
  // One more than 65535, the largest length that fits in the encoder's u16.
  const std::vector<uint8_t> too_long(65536, 1);

  Transaction bad_message = full_legacy_transaction();
  std::get<kelnor::legacy::Message>(bad_message.message->value).instructions[0].data = too_long;
  auto out = compress_message(make_message(Box<Transaction>(bad_message)), prepared, sender_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), CompressionError(compression_error::SerializationError{"length larger than u16"}));
  // Encoding comes before sampling, so a message that cannot be encoded leaves nothing in the
  // queue.
  EXPECT_TRUE(drain(queue_.second).empty());

  // The message encodes; its inner instructions do not. The message's sample stays queued.
  Transaction bad_inner = full_legacy_transaction();
  (*bad_inner.transaction_meta.inner_instructions)[0].instructions[0].instruction.data = too_long;
  auto inner_out = compress_message(make_message(Box<Transaction>(bad_inner)), prepared, sender_);
  ASSERT_FALSE(inner_out.has_value());
  EXPECT_EQ(inner_out.error(), CompressionError(compression_error::SerializationError{"length larger than u16"}));
  auto samples = drain(queue_.second);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].first, DictionaryType::TransactionMessage);

  // A failing step ends the list: no partial result.
  Transaction bad_step = full_legacy_transaction();
  bad_step.batched_steps_meta = std::vector<BatchedStepMeta>(3);
  (*bad_step.batched_steps_meta)[1].meta.inner_instructions = bad_inner.transaction_meta.inner_instructions;
  // Called directly, so the queue holds samples of steps alone. Step 0 encodes to one byte and is
  // sampled, step 1 fails, and step 2, which would encode as well, is not reached.
  auto steps = compress_batched_steps_meta(*bad_step.batched_steps_meta, prepared, sender_);
  ASSERT_FALSE(steps.has_value());
  EXPECT_EQ(drain(queue_.second).size(), 1u);  // step 0 only
}

}  // namespace
}  // namespace zov_geyser_common
