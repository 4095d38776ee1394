/*
 * Checks compress and PreparedDictionaries against the zstd and LZ4 libraries called directly.
 * Payloads go through the code under test, are restored by the helpers here, and the compressed
 * bytes are also compared with those of a fresh context or a direct library call. The zstd fixture
 * trains two dictionaries once for the suite and shares them through static pointers, which the
 * tests only read. Other tests cover error texts, missing or refused dictionaries, concurrent
 * callers and a set that is replaced while still held.
 */
#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "common/compression.hpp"
#include "common/dictionary_trainer.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/message_compression.hpp"
#include "logger/testing.hpp"
#include "runtime/atomic_holder.hpp"
#include "synthetic_payloads.hpp"

namespace zov_geyser_common {
namespace {

using compression_error::CompressionFailed;
using compression_error::DictionaryNotFound;
using compression_kind::ZstdDictionary;

// The seed is explicit and the output of mt19937_64 is fixed by the standard, so the same n and
// seed give the same bytes in each run. Each byte is the low eight bits of one 64-bit draw.
std::vector<uint8_t> random_bytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Joins the records end to end in one buffer. first_byte is handed to token_account_records
// unchanged, -1 included.
std::vector<uint8_t> concatenated_records(std::size_t count, uint64_t seed, int first_byte = -1) {
  std::vector<uint8_t> out;
  for (const auto& r : compression_test::token_account_records(count, seed, first_byte))
    out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Payloads of very different sizes and shapes.
std::vector<std::vector<uint8_t>> sample_payloads() {
  // The empty payload and the single byte are the lower edge, the random bytes hardly compress,
  // the 200000 equal bytes compress very well, and the 2000 joined records are a long input of the
  // kind the dictionaries are trained on.
  return {
      {},
      {0x42},
      compression_test::token_account_records(1, 99, 2)[0],
      random_bytes(3000, 5),
      std::vector<uint8_t>(200000, 0x17),
      concatenated_records(2000, 11, 2),
  };
}

// Undoes the LZ4 payload layout: a four-byte length in host byte order, then one LZ4 block. Five
// bytes is the minimum, because even empty input gives a block of one byte. The decompressor must
// return exactly the announced length.
std::vector<uint8_t> lz4_restore(const std::vector<uint8_t>& payload) {
  EXPECT_GE(payload.size(), 5u);
  uint32_t length = 0;
  std::memcpy(&length, payload.data(), 4);
  std::vector<uint8_t> out(length);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + 4), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(payload.size() - 4), static_cast<int>(length));
  EXPECT_EQ(n, static_cast<int>(length));
  return out;
}

// Decompresses one frame with the raw dictionary bytes, independently of the prepared set. On
// failure zstd returns an error code in place of a size, so the result is then cut to empty
// instead of being resized to that code.
std::vector<uint8_t> zstd_restore(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& dictionary,
                                  std::size_t expected_size) {
  // The spare byte keeps the buffer non-empty for an empty payload, and lets a frame that decodes
  // to one byte too many show up as a wrong size.
  std::vector<uint8_t> out(expected_size + 1);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::size_t n = ZSTD_decompress_usingDict(dctx, out.data(), out.size(), frame.data(), frame.size(),
                                            dictionary.data(), dictionary.size());
  ZSTD_freeDCtx(dctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// What a brand-new context produces with a freshly digested copy of `dictionary`.
std::vector<uint8_t> fresh_context_frame(const std::vector<uint8_t>& data, const std::vector<uint8_t>& dictionary) {
  // Level 1 has to equal the level PreparedDictionaries digests with, otherwise the frames could
  // differ without any fault in the context handling.
  ZSTD_CDict* cdict = ZSTD_createCDict(dictionary.data(), dictionary.size(), 1);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // This stores only a reference, so cdict must live until ZSTD_compress2 has returned; both are
  // freed after that.
  ZSTD_CCtx_refCDict(cctx, cdict);
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  ZSTD_freeCDict(cdict);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// ---------------------------------------------------------------------------

TEST(CompressionErrorTest, DebugForm) {
  struct Case {
    CompressionError error;
    const char* text;
  };
  // Texts are printed quoted, with inner quotes and backslashes escaped as in the last row. A
  // missing dictionary prints its type name and the set id as a plain number, here up to the
  // largest uint64_t.
  const Case cases[] = {
      {CompressionFailed{"Compression failed"}, R"(CompressionFailed("Compression failed"))"},
      {compression_error::TrainingFailed{"No samples provided"}, R"(TrainingFailed("No samples provided"))"},
      {compression_error::SerializationError{"length larger than u16"},
       R"(SerializationError("length larger than u16"))"},
      {DictionaryNotFound{DictionaryType::Books, 7}, "DictionaryNotFound(Books, 7)"},
      {DictionaryNotFound{DictionaryType::TransactionInnerInstructions, 18446744073709551615ull},
       "DictionaryNotFound(TransactionInnerInstructions, 18446744073709551615)"},
      {CompressionFailed{"say \"no\"\\"}, R"(CompressionFailed("say \"no\"\\"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.error), c.text);
}

TEST(CompressTest, NoneIsACopy) {
  // An empty set is enough, since kind None needs no dictionary.
  const PreparedDictionaries empty(Dictionaries::create(0));
  for (const auto& payload : sample_payloads()) {
    auto out = compress(payload, compression_kind::None{}, empty);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, payload);
  }
}

TEST(CompressTest, EmptyLz4PayloadIsFiveBytes) {
  const PreparedDictionaries empty(Dictionaries::create(0));
  auto out = compress({}, lz4_fast(8), empty);
  ASSERT_TRUE(out.has_value());
  // Four zero bytes are the length; the fifth is the zero token that LZ4 writes for a block
  // without literals.
  EXPECT_EQ(*out, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

TEST(CompressTest, Lz4PayloadsRestoreExactly) {
  const PreparedDictionaries empty(Dictionaries::create(0));
  // Each payload is compressed twice in a row: the thread's LZ4 state keeps
  // the hash table of the one before, which the next must not refer to.
  for (int32_t acceleration : {8, 1, 65537}) {
    for (const auto& payload : sample_payloads()) {
      for (int twice = 0; twice < 2; ++twice) {
        SCOPED_TRACE(twice);
        auto out = compress(payload, lz4_fast(acceleration), empty);
        ASSERT_TRUE(out.has_value());
        uint32_t length = 0;
        std::memcpy(&length, out->data(), 4);
        EXPECT_EQ(length, payload.size());
        EXPECT_EQ(lz4_restore(*out), payload) << "size " << payload.size() << " acceleration " << acceleration;
        // Same bytes as the library's own call with that acceleration.
        std::vector<char> direct(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(payload.size()))));
        int n = LZ4_compress_fast(reinterpret_cast<const char*>(payload.data()), direct.data(),
                                  static_cast<int>(payload.size()), static_cast<int>(direct.size()), acceleration);
        // The size is the four-byte length plus the n bytes of the library's block, so the empty
        // payload gives 4 + 1 = 5.
        EXPECT_EQ(out->size(), 4u + static_cast<std::size_t>(n));
        EXPECT_EQ(std::memcmp(out->data() + 4, direct.data(), static_cast<std::size_t>(n)), 0);
      }
    }
  }
}

TEST(CompressTest, Lz4RefusesInputsAboveItsLimit) {
  const PreparedDictionaries empty(Dictionaries::create(0));
  uint8_t byte = 0;
  // Only the length is looked at before refusing; the bytes are never read.
  for (std::size_t length : {kLz4MaxInputSize + 1, std::size_t{1} << 31, std::size_t{1} << 33}) {
    // The lengths are one past the limit, then 2^31, which no longer fits in an int, then 2^33,
    // whose low 32 bits are zero: a limit check made after narrowing to 32 bits would see length 0
    // and let it through.
    auto out = compress(std::span<const uint8_t>(&byte, length), lz4_fast(8), empty);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), CompressionError(CompressionFailed{"Compression input too long."}));
  }
}

// A prepared set with trained dictionaries in the TransactionMessage and
// Books slots (the same bytes in both), id 4.
class ZstdCompressionTest : public ::testing::Test {
 protected:
  // Training runs once for the whole suite, since the tests only read the results. Suite-wide
  // state has to be static, hence the owning raw pointers. The two trainings differ in record
  // count, seed, first byte and size limit, to give distinct dictionaries.
  static void SetUpTestSuite() {
    auto trained = DictionaryTrainer::train_dictionary(compression_test::token_account_records(400, 3, 2), 16384);
    // A failed assertion returns from this function, leaving both pointers null.
    ASSERT_TRUE(trained.has_value()) << debug_string(trained.error());
    dictionary_ = new std::vector<uint8_t>(std::move(*trained));
    other_dictionary_ = new std::vector<uint8_t>(
        *DictionaryTrainer::train_dictionary(compression_test::token_account_records(300, 8, 4), 8192));
  }
  // Deleting a null pointer does nothing, so this also works when the setup stopped at its
  // assertion.
  static void TearDownTestSuite() {
    delete dictionary_;
    delete other_dictionary_;
  }

  // Builds a set in which each listed type gets the same bytes. Dictionary ids count up from id +
  // 1, so set 4 with two types holds dictionaries 5 and 6, and a set id cannot be mistaken for the
  // id of one of its dictionaries.
  static Dictionaries set_with(uint64_t id, std::initializer_list<DictionaryType> types,
                               const std::vector<uint8_t>& bytes) {
    Dictionaries set = Dictionaries::create(id);
    uint64_t dict_id = id + 1;
    for (DictionaryType t : types) set.insert(t, CompressionDictionary::create(dict_id++, t, bytes));
    return set;
  }

  static std::vector<uint8_t>* dictionary_;
  static std::vector<uint8_t>* other_dictionary_;
};
std::vector<uint8_t>* ZstdCompressionTest::dictionary_ = nullptr;
std::vector<uint8_t>* ZstdCompressionTest::other_dictionary_ = nullptr;

TEST_F(ZstdCompressionTest, FramesDecompressWithTheSetsDictionaryAndMatchAFreshContext) {
  // The two sets differ in id, slot and bytes, so anything one of them left behind in the shared
  // context would show in the frames of the other.
  const PreparedDictionaries prepared(set_with(4, {DictionaryType::TransactionMessage}, *dictionary_));
  const PreparedDictionaries other(set_with(9, {DictionaryType::UserAccounts}, *other_dictionary_));
  // Alternating sets and sizes on this thread's reused context: every frame is
  // still exactly what a fresh context makes.
  for (int round = 0; round < 2; ++round) {
    for (const auto& payload : sample_payloads()) {
      auto frame = compress(payload, ZstdDictionary{4, DictionaryType::TransactionMessage}, prepared);
      ASSERT_TRUE(frame.has_value()) << debug_string(frame.error());
      EXPECT_EQ(zstd_restore(*frame, *dictionary_, payload.size()), payload);
      EXPECT_EQ(*frame, fresh_context_frame(payload, *dictionary_)) << "size " << payload.size();

      // Goes to the other set directly, without compress, right after the first set has used this
      // thread's context.
      auto other_frame = other.zstd_compress(payload, DictionaryType::UserAccounts);
      ASSERT_TRUE(other_frame.has_value());
      EXPECT_EQ(*other_frame, fresh_context_frame(payload, *other_dictionary_)) << "size " << payload.size();
    }
  }
}

TEST_F(ZstdCompressionTest, DictionaryHelpsOnRecordsOfItsKind) {
  const PreparedDictionaries prepared(set_with(4, {DictionaryType::Books}, *dictionary_));
  // Seed 1234 differs from the training seed 3, so the record is drawn separately from the
  // samples, while first byte 2 matches them.
  const auto record = compression_test::token_account_records(1, 1234, 2)[0];
  auto with_dict = prepared.zstd_compress(record, DictionaryType::Books);
  ASSERT_TRUE(with_dict.has_value());
  // The comparison frame is made at the same level 1, but without a dictionary.
  std::vector<uint8_t> plain(ZSTD_compressBound(record.size()));
  plain.resize(ZSTD_compress(plain.data(), plain.size(), record.data(), record.size(), 1));
  EXPECT_LT(with_dict->size(), plain.size());
}

TEST_F(ZstdCompressionTest, ConcurrentCallersGetIdenticalFrames) {
  const PreparedDictionaries prepared(set_with(4, {DictionaryType::Books}, *dictionary_));
  const auto payloads = sample_payloads();
  std::vector<std::vector<uint8_t>> expected;
  // The expected frames are finished before the threads start, so the workers only read them.
  for (const auto& p : payloads) expected.push_back(fresh_context_frame(p, *dictionary_));
  // One counter for each thread: a worker writes only its own element, so no lock is needed, and
  // the totals are read after the joins.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Shifts the starting payload for each thread, so that different sizes are compressed at
        // the same time. With six payloads, thread 3 starts at index 3 and is back at 0 on its
        // fourth call.
        std::size_t k = static_cast<std::size_t>(i + t) % payloads.size();
        auto frame = prepared.zstd_compress(payloads[k], DictionaryType::Books);
        if (!frame || *frame != expected[k]) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST_F(ZstdCompressionTest, SlotsFollowTheSet) {
  const PreparedDictionaries prepared(
      set_with(4, {DictionaryType::TransactionInnerInstructions, DictionaryType::EventHeap}, *dictionary_));
  EXPECT_EQ(prepared.get_id(), 4u);
  const std::vector<uint8_t> payload = {1, 2, 3};
  // Goes through the type indexes rather than named types, so the slots left out of the set are
  // checked along with the two filled ones. has_dict and zstd_compress must give the same answer
  // for each.
  for (std::size_t n = 0; n < kDictionaryTypeCount; ++n) {
    DictionaryType t = dictionary_type_from_index(n);
    bool expected = t == DictionaryType::TransactionInnerInstructions || t == DictionaryType::EventHeap;
    EXPECT_EQ(prepared.has_dict(t), expected) << to_string(t);
    auto frame = prepared.zstd_compress(payload, t);
    EXPECT_EQ(frame.has_value(), expected) << to_string(t);
  }
}

TEST_F(ZstdCompressionTest, MissingDictionaryNamesThePreparedSetsId) {
  // The set has id 4 while the kinds passed below say 99, which shows whose id ends up in the
  // error.
  const PreparedDictionaries prepared(set_with(4, {DictionaryType::Books}, *dictionary_));
  const std::vector<uint8_t> payload = {1, 2, 3};
  // The id inside the type is not consulted, neither to fail nor to succeed.
  auto missing = compress(payload, ZstdDictionary{99, DictionaryType::EventHeap}, prepared);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CompressionError(DictionaryNotFound{DictionaryType::EventHeap, 4}));

  auto found = compress(payload, ZstdDictionary{99, DictionaryType::Books}, prepared);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(zstd_restore(*found, *dictionary_, payload.size()), payload);
}

TEST(PreparedDictionariesTest, EmptySetHasNoDictionary) {
  const PreparedDictionaries prepared(Dictionaries::create(0));
  // Each slot must report its own type together with the set's id 0.
  for (std::size_t n = 0; n < kDictionaryTypeCount; ++n) {
    DictionaryType t = dictionary_type_from_index(n);
    EXPECT_FALSE(prepared.has_dict(t));
    auto frame = prepared.zstd_compress(std::vector<uint8_t>{1}, t);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), CompressionError(DictionaryNotFound{t, 0}));
  }
}

TEST(PreparedDictionariesTest, ShortAndLongDecodedSets) {
  // A decoded set may have fewer than five slots, or more; the sixth is ignored.
  Dictionaries short_set;
  // Filled by hand rather than through Dictionaries::create, so the list has a single entry and
  // the later slots do not exist at all.
  short_set.id = 2;
  // Four arbitrary bytes do for a dictionary: without the zstd magic number in front they are
  // taken as raw content.
  short_set.dictionaries.push_back(CompressionDictionary{1, DictionaryType::TransactionMessage, {1, 2, 3, 4}, 0});
  const PreparedDictionaries short_prepared(std::move(short_set));
  EXPECT_TRUE(short_prepared.has_dict(DictionaryType::TransactionMessage));
  EXPECT_FALSE(short_prepared.has_dict(DictionaryType::EventHeap));

  Dictionaries long_set = Dictionaries::create(3);
  // Lands behind the slots that create has made. The Books type inside the entry must not bring it
  // into the Books slot, because slots go by position.
  long_set.dictionaries.push_back(CompressionDictionary{1, DictionaryType::Books, {1, 2, 3, 4}, 0});
  const PreparedDictionaries long_prepared(std::move(long_set));
  for (std::size_t n = 0; n < kDictionaryTypeCount; ++n)
    EXPECT_FALSE(long_prepared.has_dict(dictionary_type_from_index(n)));
}

TEST(PreparedDictionariesTest, RefusedDictionaryLeavesItsSlotEmptyAndIsLogged) {
  // The zstd dictionary magic number followed by garbage entropy tables.
  std::vector<uint8_t> damaged = {0x37, 0xA4, 0x30, 0xEC};
  std::vector<uint8_t> noise = random_bytes(300, 1);
  damaged.insert(damaged.end(), noise.begin(), noise.end());
  Dictionaries set = Dictionaries::create(6);
  // The damaged dictionary goes in together with a usable raw one, so the test also shows that the
  // constructor carries on after a refusal.
  set.insert(DictionaryType::Books, CompressionDictionary{7, DictionaryType::Books, damaged, 0});
  set.insert(DictionaryType::EventHeap, CompressionDictionary{8, DictionaryType::EventHeap, {9, 9, 9, 9}, 0});

  // The capture has to exist before the constructor runs, since that is where the refusal is
  // logged.
  zov::logger::ScopedLogCapture capture;
  const PreparedDictionaries prepared(std::move(set));
  EXPECT_FALSE(prepared.has_dict(DictionaryType::Books));
  EXPECT_TRUE(prepared.has_dict(DictionaryType::EventHeap));
  EXPECT_NE(prepared.dictionaries().get(DictionaryType::Books), nullptr);  // the set itself is kept whole
  auto records = capture.records();
  // Slots without a dictionary are passed over silently and the usable one logs nothing, which
  // leaves the one record of the refusal.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, zov::logger::Level::Error);
  EXPECT_EQ(records[0].target, "zov_geyser_common::prepared_dictionaries");
  EXPECT_EQ(records[0].message, "zstd refused the Books dictionary id=7 of set 6; its payloads use LZ4");
}

TEST_F(ZstdCompressionTest, ReplacedSetStaysUsableByItsHolders) {
  zov::runtime::AtomicHolder<PreparedDictionaries> holder(
      make_prepared_dictionaries(set_with(1, {DictionaryType::Books}, *dictionary_)));
  // Taken before the store, so it must go on naming set 1 and compressing with that set's
  // dictionary after the holder has moved on to set 2.
  auto snapshot = holder.load();
  holder.store(make_prepared_dictionaries(set_with(2, {DictionaryType::Books}, *other_dictionary_)));

  const auto payload = concatenated_records(20, 77, 2);
  auto old_frame = snapshot->zstd_compress(payload, DictionaryType::Books);
  ASSERT_TRUE(old_frame.has_value());
  EXPECT_EQ(snapshot->get_id(), 1u);
  EXPECT_EQ(*old_frame, fresh_context_frame(payload, *dictionary_));
  EXPECT_EQ(holder.load()->get_id(), 2u);
}

}  // namespace
}  // namespace zov_geyser_common
