// The generic encoding rules: integers, bool, optionals, lists, strings, sets,
// tuples, variants, records with short vectors, and the entry points.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "sdk/codec.hpp"
#include "sdk/message.hpp"
#include "sdk/pubkey.hpp"
#include "sdk/transaction.hpp"
#include "sdk/transaction_error.hpp"
#include "test_util.hpp"

namespace codec_sample {
// A record mixing the rules, for testing the mechanism apart from the chain records.
struct Sample {
  uint8_t tag = 0;
  std::vector<uint16_t> shorts;  // short vector
  std::vector<uint8_t> bytes;    // u64 count
  std::optional<uint32_t> maybe;
  std::string text;
  bool operator==(const Sample&) const = default;
};
// Lists the fields in encoding order; short_vec marks the one whose count takes the short form
// instead of u64.
constexpr auto codec_fields(const Sample*) {
  return std::tuple{&Sample::tag, kelnor::codec::short_vec(&Sample::shorts), &Sample::bytes, &Sample::maybe,
                    &Sample::text};
}

// Isolates the short vector rule, so that its length prefix and limit can be tested without other
// bytes around them.
struct ShortBytes {
  std::vector<uint8_t> v;  // short vector
};
constexpr auto codec_fields(const ShortBytes*) { return std::tuple{kelnor::codec::short_vec(&ShortBytes::v)}; }
}  // namespace codec_sample

namespace {

using namespace kelnor;
using codec::decode;
using codec::encode;
using codec::encode_to_vec;
using codec::encoded_size;
using codec_sample::Sample;
using codec_sample::ShortBytes;
using sdk_test::encode_checked;
using sdk_test::hex;
using sdk_test::to_hex;

// Hex text of an encoding, so that expectations read as the bytes in order.
template <class T>
std::string enc_hex(const T& v) {
  return to_hex(encode_checked(v));
}

TEST(Codec, FixedWidthValues) {
  EXPECT_EQ(enc_hex(uint8_t{0xab}), "ab");
  // Integers are little-endian, and two's complement when signed, as -2 shows below.
  EXPECT_EQ(enc_hex(uint16_t{0x0102}), "02 01");
  EXPECT_EQ(enc_hex(uint32_t{7}), "07 00 00 00");
  EXPECT_EQ(enc_hex(uint64_t{0x0102030405060708}), "08 07 06 05 04 03 02 01");
  EXPECT_EQ(enc_hex(int32_t{-2}), "fe ff ff ff");
  EXPECT_EQ(enc_hex(false), "00");
  EXPECT_EQ(enc_hex(true), "01");
  // The length of an array is part of its type, so no count is written. A tuple has no padding
  // either: u8 and u16 take three bytes.
  EXPECT_EQ(enc_hex(std::array<uint8_t, 3>{1, 2, 3}), "01 02 03");
  EXPECT_EQ(enc_hex(std::tuple<uint8_t, uint16_t>{1, 2}), "01 02 00");
}

// An absent optional is its marker alone, while an empty list or string still carries its
// eight-byte count and an empty short vector one zero byte.
TEST(Codec, OptionalsAndEmptySequences) {
  EXPECT_EQ(enc_hex(std::optional<uint32_t>{}), "00");
  EXPECT_EQ(enc_hex(std::optional<uint32_t>{0x11223344}), "01 44 33 22 11");
  EXPECT_EQ(enc_hex(std::vector<uint64_t>{}), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(enc_hex(std::vector<uint8_t>{}), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(enc_hex(std::string{}), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(enc_hex(ShortBytes{}), "00");
  EXPECT_EQ(enc_hex(std::string("ab")), "02 00 00 00 00 00 00 00 61 62");
  EXPECT_EQ(enc_hex(std::vector<uint16_t>{1, 2}), "02 00 00 00 00 00 00 00 01 00 02 00");
}

TEST(Codec, RecordIsItsFieldsBackToBack) {
  Sample s{.tag = 9, .shorts = {1, 0x0203}, .bytes = {0xee}, .maybe = 5, .text = "x"};
  EXPECT_EQ(enc_hex(s),
            "09"                                  // tag
            " 02 01 00 03 02"                     // short vector of two u16
            " 01 00 00 00 00 00 00 00 ee"         // byte list
            " 01 05 00 00 00"                     // optional u32
            " 01 00 00 00 00 00 00 00 78");       // text
  auto bytes = encode_checked(s);
  // A failed decode compares unequal to a value, so this checks success too.
  EXPECT_EQ(decode<Sample>(bytes), s);
}

// The index is the position in the variant's type list, four bytes wide, so reordering the
// alternatives would change the encoding.
TEST(Codec, VariantIsIndexThenAlternative) {
  using V = std::variant<uint8_t, std::string>;
  EXPECT_EQ(enc_hex(V{uint8_t{5}}), "00 00 00 00 05");
  EXPECT_EQ(enc_hex(V{std::string("x")}), "01 00 00 00 01 00 00 00 00 00 00 00 78");
  auto bytes = hex("01 00 00 00 01 00 00 00 00 00 00 00 78");
  EXPECT_EQ(decode<V>(bytes), V{std::string("x")});
  // The input ends after the index, so the message also shows that the index is checked before a
  // payload is looked for.
  EXPECT_EQ(decode<V>(hex("02 00 00 00")).error().message,
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// 65535 is the largest count a u16 holds and takes three prefix bytes, FF FF 03. One element more
// has to fail in the size calculation and in both encoders, with the same message.
TEST(Codec, ShortVectorLimit) {
  ShortBytes at_limit{std::vector<uint8_t>(65535, 0x5a)};
  auto bytes = encode_to_vec(at_limit);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 3u + 65535u);
  EXPECT_EQ(to_hex(std::span(*bytes).first(4)), "ff ff 03 5a");
  auto back = decode<ShortBytes>(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->v, at_limit.v);

  ShortBytes over{std::vector<uint8_t>(65536)};
  const std::string message = "length larger than u16";
  EXPECT_EQ(encoded_size(over).error().message, message);
  EXPECT_EQ(encode_to_vec(over).error().message, message);
  std::vector<uint8_t> out;
  EXPECT_EQ(encode(over, out).error().message, message);
  EXPECT_TRUE(out.empty()) << "nothing of the over-long vector is written";

  // The same limit holds for short vectors nested in a record, and for every element type.
  legacy::Message m;
  // The limit counts elements, not bytes: these are 65536 keys of 32 bytes.
  m.account_keys.resize(65536);
  EXPECT_EQ(encoded_size(m).error().message, message);
  EXPECT_EQ(encode_to_vec(VersionedMessage{m}).error().message, message);
}

// encode adds to the vector it is given: AA stays in front, followed by 01 00 and the marker 00.
TEST(Codec, EncodeAppends) {
  std::vector<uint8_t> out = {0xaa};
  ASSERT_TRUE(encode(uint16_t{1}, out).has_value());
  ASSERT_TRUE(encode(std::optional<uint8_t>{}, out).has_value());
  EXPECT_EQ(to_hex(out), "aa 01 00 00");
}

// The encoding is 1 + 7 + 1008 + 1 + 13 = 1030 bytes, so with 8 bytes of headroom the result has
// 1038, obtained in a single allocation.
TEST(Codec, EncodeToVecAllocatesOnceWithHeadroom) {
  Sample s{.tag = 1, .shorts = {1, 2, 3}, .bytes = std::vector<uint8_t>(1000, 7), .maybe = {}, .text = "hello"};
  auto size = encoded_size(s);
  ASSERT_TRUE(size.has_value());
  // Declared outside the block, so that the probe covers the encoding and not the assertions,
  // which may allocate themselves.
  std::expected<std::vector<uint8_t>, codec::EncodeError> out;
  std::size_t allocations;
  {
    sdk_test::AllocationProbe probe;
    out = encode_to_vec(s, 8);
    allocations = probe.count();
  }
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(allocations, 1u);
  ASSERT_EQ(out->size(), 8 + *size);
  // The headroom comes first and is zeroed; the ninth byte is the tag.
  EXPECT_EQ(to_hex(std::span(*out).first(9)), "00 00 00 00 00 00 00 00 01");
  EXPECT_EQ(decode<Sample>(std::span(*out).subspan(8)), s);
}

// decode reads a value from the front of the input; consumed tells the caller where it ended and
// where more data may start.
TEST(Codec, DecodingIgnoresTrailingBytesAndReportsTheValueLength) {
  auto bytes = hex("01 00 00 00 ff ff");
  std::size_t consumed = 0;
  EXPECT_EQ(decode<uint32_t>(bytes, &consumed), 1u);
  EXPECT_EQ(consumed, 4u);

  Sample s{.tag = 3, .shorts = {300}, .bytes = {1, 2}, .maybe = 1, .text = "tail"};
  auto enc = encode_checked(s);
  auto with_tail = enc;
  with_tail.insert(with_tail.end(), {0x01, 0x02, 0x03});
  // The record takes 1 + 3 + 10 + 5 + 12 = 31 of the 34 bytes given.
  EXPECT_EQ(decode<Sample>(with_tail, &consumed), s);
  EXPECT_EQ(consumed, enc.size());
}

struct BadInput {
  const char* name;
  std::function<std::optional<std::string>(std::span<const uint8_t>)> decode;  // the error, if any
  const char* bytes;
  // Exact error text, or null where any error will do.
  const char* message;
};

// Hides the decoded type behind one function signature, so that a table can mix types; success
// becomes nullopt.
template <class T>
std::function<std::optional<std::string>(std::span<const uint8_t>)> decoder() {
  return [](std::span<const uint8_t> in) -> std::optional<std::string> {
    auto r = decode<T>(in);
    if (r) return std::nullopt;
    return r.error().message;
  };
}

constexpr const char* kEnd = "unexpected end of input";

// The index cases probe the first number past the last variant, 27 hex being 39 and 36 hex 54, and
// the largest u32. The cut Sample spends its 11 bytes on the tag, an empty short vector, an empty
// byte list and an absent optional, which leaves nothing for the text.
TEST(Codec, MalformedInputIsRejected) {
  const BadInput cases[] = {
      {"bool 2", decoder<bool>(), "02", "invalid value: integer `2`, expected a boolean"},
      {"bool ff", decoder<bool>(), "ff", "invalid value: integer `255`, expected a boolean"},
      {"option marker 2", decoder<std::optional<uint8_t>>(), "02 00", nullptr},
      {"short u32", decoder<uint32_t>(), "01 02 03", kEnd},
      {"empty input", decoder<uint8_t>(), "", kEnd},
      {"present option without value", decoder<std::optional<uint32_t>>(), "01 00", kEnd},
      {"byte list short", decoder<std::vector<uint8_t>>(), "03 00 00 00 00 00 00 00 01 02", kEnd},
      {"string short", decoder<std::string>(), "03 00 00 00 00 00 00 00 61 62", kEnd},
      {"short vector short", decoder<ShortBytes>(), "02 01", kEnd},
      {"short vector alias count", decoder<ShortBytes>(), "80 00",
       "invalid value: alias encoding, expected strict form encoding"},
      {"record cut in last field", decoder<Sample>(), "01 00 00 00 00 00 00 00 00 00 00", kEnd},
      {"TransactionError index 39", decoder<TransactionError>(), "27 00 00 00",
       "invalid value: integer `39`, expected variant index 0 <= i < 39"},
      {"InstructionError index 54", decoder<InstructionError>(), "36 00 00 00",
       "invalid value: integer `54`, expected variant index 0 <= i < 54"},
      {"InstructionError index 2^32-1", decoder<InstructionError>(), "ff ff ff ff",
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 54"},
      {"nested InstructionError index 54", decoder<TransactionError>(), "08 00 00 00 00 36 00 00 00",
       "invalid value: integer `54`, expected variant index 0 <= i < 54"},
      {"BatchStepSource index 2", decoder<BatchStepSource>(), "02 00 00 00",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = c.decode(hex(c.bytes));
    // Leaves the whole test at the first input that decodes, as there is no error text to compare
    // then.
    ASSERT_TRUE(error.has_value()) << "decoded";
    if (c.message) {
      EXPECT_EQ(*error, c.message);
    }
  }
}

TEST(Codec, StringsMustBeUtf8) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that the case with an embedded nul keeps all three
    // bytes.
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "abc", true},
      {"two, three and four byte forms", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"embedded nul", std::string("a\0b", 3), true},
      {"lone continuation byte", "\x80", false},
      {"invalid lead byte", "a\xff", false},
      {"overlong two-byte nul", "\xc0\x80", false},
      {"overlong three-byte form", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated sequence", "\xe2\x82", false},
      {"bad continuation", "\xe2\x28\xa1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding does not check the text, which lets invalid bytes reach the decoder behind a
    // correct count.
    auto bytes = encode_checked(c.bytes);
    auto back = decode<std::string>(bytes);
    EXPECT_EQ(back.has_value(), c.valid);
    if (back) {
      EXPECT_EQ(*back, c.bytes);
    }
  }
  // Also inside an error record.
  InstructionError e{.kind = InstructionErrorKind::BorshIoError, .custom = 0, .borsh_io_error = "\xc0\x80"};
  EXPECT_FALSE(decode<InstructionError>(encode_checked(e)).has_value());
}

// A count of 2^40 followed by a few bytes: fails at the end of the input, and the
// decoder reserves no more than 1 MiB on the strength of the count.
TEST(Codec, ForgedCountsDoNotReserveMemory) {
  // The 01 is the sixth byte of a little-endian u64, hence 2^40. The nine bytes after it hold one
  // u64 and a rest; in the nested lists they supply an inner count that is huge as well, so both
  // levels are tried.
  const auto forged = hex("00 00 00 00 00 01 00 00  01 02 03 04 05 06 07 08 09");
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(std::span<const uint8_t>)> decode;
  };
  const Case cases[] = {
      {"list of u64", decoder<std::vector<uint64_t>>()},
      {"byte string", decoder<std::vector<uint8_t>>()},
      {"text", decoder<std::string>()},
      {"list of Pubkey", decoder<std::vector<Pubkey>>()},
      {"set of Pubkey", decoder<std::unordered_set<Pubkey>>()},
      {"list of InnerInstructions", decoder<std::vector<InnerInstructions>>()},
      {"list of lists", decoder<std::vector<std::vector<uint32_t>>>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> error;
    std::size_t largest;
    {
      sdk_test::AllocationProbe probe;
      error = c.decode(forged);
      largest = probe.largest();
    }
    EXPECT_EQ(error, kEnd);
    // Bounds the largest single allocation, not the sum, with 4096 bytes of slack.
    EXPECT_LE(largest, codec::kMaxReserveBytes + 4096);
  }
}

// Counts of 200, 130 and 128 are past 127, the largest a one-byte short length holds, so two-byte
// prefixes enter the sums.
TEST(Codec, EncodedSizeIsExact) {
  BatchedTransactionMessages b;
  b.batch_signer_indexes.assign(200, 1);
  b.account_keys.resize(130);
  CompiledBatchStep step;
  step.account_indexes = {1, 2, 3};
  step.instructions.push_back({.program_id_index = 1, .accounts = std::vector<uint8_t>(128, 1), .data = {}});
  b.steps.assign(3, step);

  InnerInstructions inner{.index = 1, .instructions = {{{.program_id_index = 2, .accounts = {0}, .data = {9}}, 3},
                                                       {{}, std::nullopt}}};
  std::unordered_set<Pubkey> keys;
  // Five distinct keys, since a set would drop duplicates and the expected size counts all five.
  for (uint8_t i = 0; i < 5; ++i) keys.insert(Pubkey{{i}});

  // Compares both the computed size and the real encoding with a sum worked out by hand, so an
  // error common to the two would still show.
  auto check = [](const auto& v, std::size_t expected) {
    auto size = encoded_size(v);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, expected);
    EXPECT_EQ(encode_to_vec(v)->size(), expected);
  };
  // 1 prefix + 6 header + 32 blockhash + 8 price + (2 + 400) signers + (2 + 130 * 32) keys
  // + 1 step count + 3 * (4 + 3 + 4 + 32 + (1 + 6) + 1 + (1 + 1 + (2 + 128) + 1) + 32) + 8 ordering id
  check(VersionedMessage{b}, 1 + 6 + 32 + 8 + 402 + 2 + 130 * 32 + 1 + 3 * 216 + 8);
  // 1 index + 8 count + (1 + 2 + 2 + 5) + (1 + 1 + 1 + 1)
  check(inner, 1 + 8 + 10 + 4);
  check(keys, 8 + 5 * 32);
  check(std::optional<std::vector<InnerInstructions>>{std::vector{inner, inner}}, 1 + 8 + 2 * 23);
}

}  // namespace
