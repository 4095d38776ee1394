/*
 * Checks the binary framing of CompressedMessage in both directions. Builder functions make
 * messages with many optional parts filled in, and small byte helpers assemble expected or
 * deliberately broken streams by hand. The tests pass these through to_binary_stream and
 * from_binary_stream, then look at which of three results comes back: a decoded message with its
 * consumed byte count, an incomplete frame, or a malformed one. A frame here is an 8-byte
 * little-endian payload length followed by the payload, which starts with a 4-byte variant index.
 * The builders share no mutable state, so the tests can run in any order.
 */
#include "common/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zov_geyser_common {
namespace {

using Bytes = std::vector<uint8_t>;
using kelnor::TypedSignature;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the bytes out by shifting, so the result does not depend on the byte order of the host.
// For example, 24 becomes 0x18 followed by seven zero bytes.
Bytes u64_le(uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// A frame: the little-endian length of `payload`, then `payload`.
Bytes frame_of(const Bytes& payload) { return concat({u64_le(payload.size()), payload}); }

// Consecutive byte values make a shifted or reversed key compare unequal, which a key of one
// repeated byte would not. key(0x20) holds 0x20 to 0x3f; a seed above 224 wraps past 255 to 0.
Pubkey key(uint8_t seed) {
  Pubkey k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(seed + i);
  return k;
}

Bytes key_bytes(uint8_t seed) {
  Pubkey k = key(seed);
  return Bytes(k.bytes.begin(), k.bytes.end());
}

// Byte i is the seed xor i, cut to eight bits, so the pattern repeats after 256 bytes. Tests pass
// their own length to go past the default of 65 and to reach the encoder's limit.
TypedSignature signature(uint8_t seed, std::size_t len = 65) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed ^ i);
  return TypedSignature(b);
}

CompressedMessage filters_message(std::vector<Filter> filters) {
  return CompressedMessage{wire::Filters{std::move(filters)}};
}

// ---- one message of every variant, every optional part present -------------

CompressedMessage full_account() {
  Account a;
  a.slot_identifier = 77;
  a.pubkey = key(1);
  a.owner = key(2);
  a.lamports = 1'000'000;
  a.executable = true;
  a.write_version = 9;
  // Five bytes are stored while data_length below says 40. A codec that derived one from the other
  // would not give back an equal account.
  a.data = {1, 2, 3, 4, 5};
  a.compression_type = lz4_fast(8);
  a.data_length = 40;
  return CompressedMessage{wire::AccountMsg{a}};
}

CompressedMessage full_block_meta() {
  BlockMeta b;
  b.parent_slot = 99;
  b.slot = 100;
  b.parent_blockhash = "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi";
  b.blockhash = "h\xc3\xa9llo";  // non-ASCII UTF-8
  b.block_height = 12345;
  b.executed_transaction_count = 7;
  b.entries_count = 3;
  // The cast gives 2^64 - 5, so the high bytes of the value are set too and a field cut to fewer
  // bytes would not survive the round trip.
  b.block_time = static_cast<uint64_t>(-5);
  return CompressedMessage{wire::BlockMetaMsg{b}};
}

// The seed changes the fee and the key in the return data, so the two metas placed in one
// transaction differ (fees 5001 and 5002) and swapping them would be noticed.
CompressedTransactionMeta full_compressed_meta(uint8_t seed) {
  CompressedTransactionMeta m;
  kelnor::TransactionError error;
  error.kind = kelnor::TransactionErrorKind::InstructionError;
  error.index = 2;
  error.instruction_error.kind = kelnor::InstructionErrorKind::BorshIoError;
  error.instruction_error.borsh_io_error = "bad";
  m.error = error;
  m.fee = 5000 + seed;
  m.inner_instructions =
      CompressedPayload{compression_kind::ZstdDictionary{3, DictionaryType::TransactionInnerInstructions},
                        {9, 8, 7}, 300};
  m.return_data = kelnor::TransactionReturnData{key(seed), {1, 1, 2, 3}};
  m.compute_units_consumed = 200'000;
  return m;
}

CompressedMessage full_compressed_transaction() {
  CompressedTransaction t;
  t.slot_identifier = 321;
  t.signatures = {signature(1), signature(2, 100)};  // the second one is held out of line
  t.message = CompressedPayload{compression_kind::None{}, {0x81, 1, 2}, 3};
  t.is_vote = true;
  t.transaction_meta = full_compressed_meta(1);
  t.index = 42;
  t.is_batched_transaction = true;
  // The second step has no signatures and a default meta, so empty lists and absent options are
  // encoded right after a step that has them filled.
  t.batched_steps_meta = std::vector<CompressedBatchedStepMeta>{{{signature(3)}, full_compressed_meta(2)},
                                                                {{}, CompressedTransactionMeta{}}};
  return CompressedMessage{wire::TransactionMsg{t}};
}

CompressedMessage full_filters() {
  AccountFilter by_owner;
  by_owner.owner = key(5);
  // The iteration order of an unordered set is unspecified, so the bytes of this message are not
  // fixed. Tests may compare it after decoding, but it does not belong among the exact frames.
  by_owner.accounts = std::unordered_set<Pubkey>{key(6), key(7)};
  by_owner.filters = std::vector<AccountFilterType>{
      account_filter_type::Datasize{165},
      account_filter_type::Memcmp{MemcmpFilter{32, MemcmpFilterData{MemcmpFilterData::Bytes{{0xde, 0xad}}}}}};
  TransactionFilter tx;
  tx.signature = signature(4);
  tx.filter_by_account = key(8);
  tx.output_type = {true, false, true, false};
  tx.merge_accounts = true;
  return filters_message({
      Filter{filter_kind::Account{by_owner}},
      Filter{filter_kind::AccountsAll{}},
      Filter{filter_kind::Slot{}},
      Filter{filter_kind::BlockMeta{}},
      Filter{filter_kind::FilterTransaction{tx}},
      Filter{filter_kind::DeletedAccounts{}},
      Filter{filter_kind::AccountsExcluding{AccountFilter{}}},
  });
}

// Several tests loop over this list, and nothing checks that it is complete: a new message variant
// is covered by them once it is added here by hand.
std::vector<CompressedMessage> one_of_each_variant() {
  return {full_account(),
          CompressedMessage{wire::SlotMsg{SlotMeta{10, 9, SlotStatus::Dead}}},
          full_block_meta(),
          full_compressed_transaction(),
          full_filters(),
          CompressedMessage{wire::Ping{}},
          CompressedMessage{wire::DictionaryUpdate{{0x10, 0, 0, 0, 0xf0, 0x01}}}};
}

// ---- exact frames ----------------------------------------------------------

struct ExactFrame {
  const char* name;
  CompressedMessage message;
  // The whole expected frame, length header included, written out by hand rather than produced by
  // the encoder.
  Bytes frame;
};

// Ping must stay first, because the test for incomplete frames takes element 0 as its sample. The
// lengths are sums of the parts. For the owner filter, 51 is 4 for the message index, 8 for the
// filter count, 4 for the filter kind, 1 for the option marker, 32 for the key and 1 each for the
// two absent options. For the transaction filter, 55 is 4 + 8 + 4, then 1 for the absent
// signature, 1 + 32 for the account, 4 output flags and 1 for the last bool.
std::vector<ExactFrame> exact_frames() {
  TransactionFilter by_account;
  by_account.filter_by_account = key(0x40);
  by_account.output_type = {true, true, true, true};
  AccountFilter by_owner;
  by_owner.owner = key(0x20);
  return {
      {"Ping", CompressedMessage{wire::Ping{}}, {0x04, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0}},
      {"SlotMsg", CompressedMessage{wire::SlotMsg{SlotMeta{10, 9, SlotStatus::Confirmed}}},
       concat({u64_le(24), {1, 0, 0, 0}, u64_le(10), u64_le(9), {1, 0, 0, 0}})},
      {"FiltersSlot", filters_message({Filter{filter_kind::Slot{}}}),
       concat({u64_le(16), {4, 0, 0, 0}, u64_le(1), {2, 0, 0, 0}})},
      {"FiltersAccountOwner", filters_message({Filter{filter_kind::Account{by_owner}}}),
       concat({u64_le(51), {4, 0, 0, 0}, u64_le(1), {0, 0, 0, 0}, {1}, key_bytes(0x20), {0}, {0}})},
      {"FiltersTransactionByAccount", filters_message({Filter{filter_kind::FilterTransaction{by_account}}}),
       concat({u64_le(55), {4, 0, 0, 0}, u64_le(1), {4, 0, 0, 0}, {0}, {1}, key_bytes(0x40), {1, 1, 1, 1}, {0}})},
  };
}

TEST(WireFrameTest, EncodesAndDecodesTheDocumentedFrames) {
  for (const ExactFrame& c : exact_frames()) {
    SCOPED_TRACE(c.name);
    auto frame = c.message.to_binary_stream();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, c.frame);

    // Decodes the handwritten bytes, not the encoder's output, so a mistake made alike in encoding
    // and decoding cannot cancel itself out.
    auto result = CompressedMessage::from_binary_stream(c.frame);
    auto* decoded = std::get_if<FrameDecoded>(&result);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->message, c.message);
    EXPECT_EQ(decoded->consumed, c.frame.size());
  }
}

TEST(WireFrameTest, EveryVariantRoundTripsThroughOneExactlySizedFrame) {
  for (const CompressedMessage& message : one_of_each_variant()) {
    SCOPED_TRACE(message.value.index());
    auto frame = message.to_binary_stream();
    ASSERT_TRUE(frame.has_value());
    auto payload_size = kelnor::codec::encoded_size(message);
    ASSERT_TRUE(payload_size.has_value());
    ASSERT_EQ(frame->size(), kFrameHeaderSize + *payload_size);
    EXPECT_EQ(frame->capacity(), frame->size()) << "the frame was not built in one exact allocation";
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 8), u64_le(*payload_size));
    // Byte 8 is the low byte of the little-endian variant index. Comparing that byte alone is
    // enough while there are fewer than 256 variants.
    EXPECT_EQ(frame->at(8), message.value.index());

    auto result = CompressedMessage::from_binary_stream(*frame);
    auto* decoded = std::get_if<FrameDecoded>(&result);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->message, message);
    EXPECT_EQ(decoded->consumed, frame->size());
  }
}

TEST(WireFrameTest, SignatureTooLongForAShortVectorProducesNoFrame) {
  CompressedTransaction t;
  t.signatures = {signature(1, 65536)};
  auto frame = CompressedMessage{wire::TransactionMsg{t}}.to_binary_stream();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message, "length larger than u16");

  // 65535 is the largest length a u16 can hold, so this pair of lengths pins the limit from both
  // sides.
  t.signatures = {signature(1, 65535)};
  EXPECT_TRUE(CompressedMessage{wire::TransactionMsg{t}}.to_binary_stream().has_value());
}

// ---- reading frames from the front of a stream -----------------------------

TEST(WireFrameTest, IncompleteUntilTheWholeFrameIsPresent) {
  const Bytes ping = exact_frames()[0].frame;
  // The Ping frame has 12 bytes, so this is 4, the payload length its header announces.
  const uint64_t ping_length = ping.size() - 8;
  struct Case {
    const char* name;
    Bytes stream;
    uint64_t announced;  // what the reader is told the frame will hold
  };
  // With fewer than eight bytes the length cannot be read yet, so 0 is announced. The huge lengths
  // guard the size comparison against overflow: 8 + (2^64 - 1) wraps to 7, which is less than the
  // 12 bytes present, and 8 + (2^64 - 8) wraps to 0. A reader that compared the wrapped sum would
  // take either frame for complete.
  const Case cases[] = {
      {"empty", {}, 0},
      {"seven header bytes", Bytes(ping.begin(), ping.begin() + 7), 0},
      {"header without payload", Bytes(ping.begin(), ping.begin() + 8), ping_length},
      {"payload one byte short", Bytes(ping.begin(), ping.end() - 1), ping_length},
      {"length 2^64-1", concat({u64_le(UINT64_MAX), {5, 0, 0, 0}}), UINT64_MAX},
      {"length 2^64-8", concat({u64_le(UINT64_MAX - 7), Bytes(16, 0)}), UINT64_MAX - 7},
      {"length 2^63", concat({u64_le(uint64_t{1} << 63), Bytes(16, 0)}), uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = CompressedMessage::from_binary_stream(c.stream);
    ASSERT_TRUE(std::holds_alternative<FrameIncomplete>(frame));
    EXPECT_EQ(std::get<FrameIncomplete>(frame).announced, c.announced);
  }
}

TEST(WireFrameTest, EveryTruncationOfAFrameIsIncompleteAndOfAPayloadMalformed) {
  for (const CompressedMessage& message : one_of_each_variant()) {
    SCOPED_TRACE(message.value.index());
    const Bytes frame = *message.to_binary_stream();
    const Bytes payload(frame.begin() + 8, frame.end());
    for (std::size_t n = 0; n < frame.size(); ++n) {
      Bytes prefix(frame.begin(), frame.begin() + n);
      ASSERT_TRUE(std::holds_alternative<FrameIncomplete>(CompressedMessage::from_binary_stream(prefix))) << n;
    }
    // A complete frame around a cut payload: the message itself is short.
    for (std::size_t n = 0; n < payload.size(); ++n) {
      // frame_of writes a new header that matches the cut payload, so the frame is complete and
      // waiting for more bytes could not help. That is why the result must be malformed here and
      // incomplete in the loop above.
      Bytes cut = frame_of(Bytes(payload.begin(), payload.begin() + n));
      ASSERT_TRUE(std::holds_alternative<FrameMalformed>(CompressedMessage::from_binary_stream(cut))) << n;
    }
  }
}

TEST(WireFrameTest, MalformedPayloadsReportTheDecodingError) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;
  };
  // Each payload is well formed up to the part its name mentions. In the alias case, 0x80 0x00
  // spells zero in two bytes where the strict form is a single 0x00. In the UTF-8 case, 0xc3 opens
  // a two-byte sequence, but 0x28 is not a continuation byte. In the last case, three bytes remain
  // where an eight-byte slot number should be.
  const Case cases[] = {
      {"empty payload", {}, "unexpected end of input"},
      {"message index 7", {7, 0, 0, 0}, "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"message index 2^32-1", {0xff, 0xff, 0xff, 0xff}, "variant index 0 <= i < 7"},
      {"slot status 6", concat({{1, 0, 0, 0}, u64_le(1), u64_le(0), {6, 0, 0, 0}}), "variant index 0 <= i < 6"},
      {"filter kind 7", concat({{4, 0, 0, 0}, u64_le(1), {7, 0, 0, 0}}), "variant index 0 <= i < 7"},
      {"account filter type 2", concat({{4, 0, 0, 0}, u64_le(1), {0, 0, 0, 0}, {0, 0, 1}, u64_le(1), {2, 0, 0, 0}}),
       "variant index 0 <= i < 2"},
      {"option marker 2", concat({{4, 0, 0, 0}, u64_le(1), {0, 0, 0, 0}, {2}}), "option marker"},
      {"bool 2", concat({{4, 0, 0, 0}, u64_le(1), {4, 0, 0, 0}, {0, 0}, {1, 1, 1, 1}, {2}}), "a boolean"},
      {"signature ShortU16 alias", concat({{4, 0, 0, 0}, u64_le(1), {4, 0, 0, 0}, {1, 0x80, 0x00}}),
       "invalid value: alias encoding, expected strict form encoding"},
      {"block hash not UTF-8",
       concat({{2, 0, 0, 0}, u64_le(1), u64_le(2), u64_le(1), {'a'}, u64_le(2), {0xc3, 0x28}}), "utf-8"},
      {"message shorter than its content", {1, 0, 0, 0, 10, 0, 0}, "unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = CompressedMessage::from_binary_stream(frame_of(c.payload));
    auto* malformed = std::get_if<FrameMalformed>(&result);
    ASSERT_NE(malformed, nullptr);
    EXPECT_THAT(malformed->error.message, testing::HasSubstr(c.error));
  }
}

// A subscriber's frame is outside input: counts it forges must fail as soon as
// the bytes run out, not make the reader reserve room for them.
TEST(WireFrameTest, ForgedCountsFailAtTheEndOfInput) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  // Each count or length is far larger than the bytes behind it. In the first case two filters of
  // four bytes each can be read, and the third of the claimed 2^40 meets the end of the payload.
  const Case cases[] = {
      {"filter list", concat({{4, 0, 0, 0}, u64_le(uint64_t{1} << 40), {2, 0, 0, 0}, {1, 0, 0, 0}})},
      {"filter list 2^64-1", concat({{4, 0, 0, 0}, u64_le(UINT64_MAX), {2, 0, 0, 0}})},
      {"account set", concat({{4, 0, 0, 0}, u64_le(1), {0, 0, 0, 0}, {0}, {1}, u64_le(uint64_t{1} << 40),
                              key_bytes(1)})},
      {"condition list", concat({{4, 0, 0, 0}, u64_le(1), {0, 0, 0, 0}, {0}, {0}, {1}, u64_le(uint64_t{1} << 40),
                                 {0, 0, 0, 0}, u64_le(3)})},
      {"memcmp bytes", concat({{4, 0, 0, 0}, u64_le(1), {0, 0, 0, 0}, {0}, {0}, {1}, u64_le(1), {1, 0, 0, 0},
                               u64_le(0), {0, 0, 0, 0}, u64_le(UINT64_MAX), {1, 2, 3}})},
      {"dictionary bytes", concat({{6, 0, 0, 0}, u64_le(uint64_t{1} << 62), {1, 2, 3}})},
      {"block hash text", concat({{2, 0, 0, 0}, u64_le(1), u64_le(2), u64_le(UINT64_MAX), {'a'}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = CompressedMessage::from_binary_stream(frame_of(c.payload));
    auto* malformed = std::get_if<FrameMalformed>(&result);
    ASSERT_NE(malformed, nullptr);
    // Compared in full, so a different failure, such as a refused allocation or a length limit,
    // does not pass for running out of input.
    EXPECT_EQ(malformed->error.message, "unexpected end of input");
  }
}

TEST(WireFrameTest, NoSingleByteCorruptionOfAPayloadCrashesTheReader) {
  for (const CompressedMessage& message : one_of_each_variant()) {
    SCOPED_TRACE(message.value.index());
    const Bytes frame = *message.to_binary_stream();
    // Starts after the header, because a changed length could rightly make the frame incomplete.
    for (std::size_t i = kFrameHeaderSize; i < frame.size(); ++i) {
      // Flips the lowest bit, the highest bit and then all eight, which turns a small index or
      // count into a neighbouring, a large and a mostly-ones value.
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
        Bytes corrupt = frame;
        corrupt[i] ^= flip;
        auto result = CompressedMessage::from_binary_stream(corrupt);
        ASSERT_FALSE(std::holds_alternative<FrameIncomplete>(result)) << i;
        // Some changes, such as one inside a key, still give a valid message, so both decoded and
        // malformed are accepted. The consumed count must still cover the whole frame, or the next
        // read would start in the wrong place.
        if (auto* decoded = std::get_if<FrameDecoded>(&result)) {
          ASSERT_EQ(decoded->consumed, frame.size()) << i;
        }
      }
    }
  }
}

TEST(WireFrameTest, FramesBackToBackDecodeOneAtATime) {
  const CompressedMessage first = full_compressed_transaction();
  const CompressedMessage second{wire::SlotMsg{SlotMeta{10, 9, SlotStatus::Confirmed}}};
  const Bytes first_frame = *first.to_binary_stream();
  const Bytes stream = concat({first_frame, *second.to_binary_stream()});

  auto r1 = CompressedMessage::from_binary_stream(stream);
  auto* d1 = std::get_if<FrameDecoded>(&r1);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->message, first);
  EXPECT_EQ(d1->consumed, first_frame.size());

  // The consumed count is relative to the span passed in. The second read therefore starts at the
  // first one's count, and the two counts add up to the stream's size.
  auto r2 = CompressedMessage::from_binary_stream(std::span(stream).subspan(d1->consumed));
  auto* d2 = std::get_if<FrameDecoded>(&r2);
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(d2->message, second);
  EXPECT_EQ(d1->consumed + d2->consumed, stream.size());
}

TEST(WireFrameTest, BytesAfterTheMessageInsideThePayloadAreSkipped) {
  // A Ping with two extra payload bytes, followed by the start of another frame.
  const Bytes stream = concat({u64_le(6), {5, 0, 0, 0}, {0xaa, 0xbb}, {0x04, 0x00}});
  auto result = CompressedMessage::from_binary_stream(stream);
  auto* decoded = std::get_if<FrameDecoded>(&result);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->message, CompressedMessage{wire::Ping{}});
  // 14 is the 8-byte header plus the announced 6 bytes, although the Ping itself needs 4.
  // Returning 12 would make the next read begin at 0xaa, inside this payload.
  EXPECT_EQ(decoded->consumed, 14u);
}

}  // namespace
}  // namespace zov_geyser_common
