// The compact count of short vectors: 1 to 3 bytes, seven bits per byte, and only
// the shortest form accepted.

#include <gtest/gtest.h>

#include "sdk/codec.hpp"
#include "test_util.hpp"

namespace {

using kelnor::codec::decode_short_u16;
using kelnor::codec::encode_short_u16;
using kelnor::codec::Reader;
using kelnor::codec::VectorSink;
using kelnor::codec::visit_byte;
using kelnor::codec::VisitError;
using kelnor::codec::VisitStatus;
using sdk_test::hex;
using sdk_test::to_hex;

// value means something only when ok is true, and error is empty unless the reader recorded one.
struct Decoded {
  bool ok;
  uint16_t value;
  std::size_t consumed;
  std::string error;
};

Decoded read_short_u16(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  uint16_t v = 0;
  bool ok = decode_short_u16(r, v);
  // The consumed count is measured from the start of the caller's bytes, so it tells how far the
  // reader moved, whether or not decoding succeeded.
  return {ok, v, r.consumed_from(bytes.data()), r.error() ? r.error()->message : ""};
}

// Feeds the bytes to visit_byte the way a reader does; the first error or Done ends it.
std::expected<VisitStatus, VisitError> visit_all(std::span<const uint8_t> bytes) {
  // Carries the bits gathered so far from one call to the next, because visit_byte keeps no state
  // and is told both the partial value and the position.
  uint16_t value = 0;
  // With empty input the loop never runs, and this starting state, More with value 0, is what the
  // caller gets.
  std::expected<VisitStatus, VisitError> st = VisitStatus{VisitStatus::Kind::More, 0};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    st = visit_byte(bytes[i], value, i);
    if (!st || st->kind == VisitStatus::Kind::Done) return st;
    value = st->value;
  }
  return st;
}

struct Canonical {
  uint16_t value;
  const char* bytes;
};
// The rows sit on the edges where the length changes: 127 and 128, 16383 and 16384. The maximum
// adds up as 0x7f + (0x7f << 7) + (3 << 14) = 127 + 16256 + 49152 = 65535.
constexpr Canonical kCanonical[] = {
    {0, "00"},       {1, "01"},       {127, "7f"},        {128, "80 01"},     {300, "ac 02"},
    {16383, "ff 7f"}, {16384, "80 80 01"}, {65535, "ff ff 03"},
};

TEST(ShortU16, CanonicalFormsBothWays) {
  for (const auto& c : kCanonical) {
    SCOPED_TRACE(c.value);
    std::vector<uint8_t> out;
    VectorSink sink(out);
    encode_short_u16(sink, c.value);
    EXPECT_EQ(to_hex(out), c.bytes);

    auto bytes = hex(c.bytes);
    auto d = read_short_u16(bytes);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.consumed, bytes.size());

    // The same bytes also go through visit_byte directly, so the reader and the step function have
    // to agree on each value.
    auto st = visit_all(bytes);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, (VisitStatus{VisitStatus::Kind::Done, c.value}));
  }
}

TEST(ShortU16, VisitByteReportsMoreWithTheValueSoFar) {
  EXPECT_EQ(visit_byte(0xac, 0, 0), (VisitStatus{VisitStatus::Kind::More, 0x2c}));
  EXPECT_EQ(visit_byte(0x02, 0x2c, 1), (VisitStatus{VisitStatus::Kind::Done, 300}));
  EXPECT_EQ(visit_byte(0xff, 0x7f, 1), (VisitStatus{VisitStatus::Kind::More, 0x3fff}));
}

TEST(ShortU16, ReadingStopsAfterTheFinalByte) {
  // 01 has no continue bit and ends the number, so the two ff bytes must stay unread for whatever
  // follows in the stream.
  auto bytes = hex("80 01 ff ff");
  auto d = read_short_u16(bytes);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.value, 128);
  EXPECT_EQ(d.consumed, 2u);
}

struct Malformed {
  const char* bytes;
  VisitError error;
  const char* message;
};
// An alias is a final zero byte that adds nothing: 81 00 would mean 1, which is written 01. An
// overflow reports the full sum, which no longer fits in 16 bits: ff ff 04 is 16383 + (4 << 14) =
// 81919. When the third byte has its continue bit set, that is reported instead of any sum.
const Malformed kMalformed[] = {
    {"80 00", {VisitError::Kind::Alias}, "invalid value: alias encoding, expected strict form encoding"},
    {"81 00", {VisitError::Kind::Alias}, "invalid value: alias encoding, expected strict form encoding"},
    {"80 80 00", {VisitError::Kind::Alias}, "invalid value: alias encoding, expected strict form encoding"},
    {"80 80 80",
     {VisitError::Kind::ByteThreeContinues},
     "invalid value: continue signal on byte-three, expected a terminal signal on or before byte-three"},
    {"ff ff 80",
     {VisitError::Kind::ByteThreeContinues},
     "invalid value: continue signal on byte-three, expected a terminal signal on or before byte-three"},
    {"ff ff 04",
     {VisitError::Kind::Overflow, 81919},
     "invalid value: integer `81919`, expected a value in the range [0, 65535]"},
    {"80 80 04",
     {VisitError::Kind::Overflow, 65536},
     "invalid value: integer `65536`, expected a value in the range [0, 65535]"},
    {"80 80 7f",
     {VisitError::Kind::Overflow, 0x7f << 14},
     "invalid value: integer `2080768`, expected a value in the range [0, 65535]"},
};

TEST(ShortU16, MalformedFormsAreRejectedWithTheirMessage) {
  for (const auto& m : kMalformed) {
    SCOPED_TRACE(m.bytes);
    auto bytes = hex(m.bytes);
    auto st = visit_all(bytes);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), m.error);

    auto d = read_short_u16(bytes);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, m.message);
  }
}

TEST(ShortU16, VisitByteChecksInOrder) {
  // A zero continuation byte is an alias before anything else, even past byte three.
  EXPECT_EQ(visit_byte(0x00, 0x3fff, 3).error(), VisitError{VisitError::Kind::Alias});
  // Position 3 is a fourth byte, and the error gives the resulting length, 4.
  EXPECT_EQ(visit_byte(0x01, 0x3fff, 3).error(), (VisitError{VisitError::Kind::TooLong, 4}));
  // Zero is an alias only after an earlier byte; at position 0 it is the proper form of the value
  // 0.
  EXPECT_EQ(visit_byte(0x00, 0, 0), (VisitStatus{VisitStatus::Kind::Done, 0}));
}

TEST(ShortU16, ErrorMessages) {
  struct Case {
    VisitError error;
    const char* message;
  };
  // The errors are built by hand so that each text can be checked alone. TooShort in particular
  // does not come out of the reader for cut-off input, which reports the end of input instead.
  const Case cases[] = {
      {{VisitError::Kind::TooLong, 4}, "invalid length 4, expected three or fewer bytes"},
      {{VisitError::Kind::TooShort, 2}, "invalid length 2, expected more bytes"},
      {{VisitError::Kind::Overflow, 65536}, "invalid value: integer `65536`, expected a value in the range [0, 65535]"},
      {{VisitError::Kind::Alias}, "invalid value: alias encoding, expected strict form encoding"},
      {{VisitError::Kind::ByteThreeContinues},
       "invalid value: continue signal on byte-three, expected a terminal signal on or before byte-three"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(ShortU16, InputEndingBeforeTheFinalByteIsEndOfInput) {
  // The input stops before the first, second and third byte in turn. Every byte that is present
  // asks for another, so the reader runs dry before any rule about the form can fail.
  for (const char* text : {"", "80", "ff ff"}) {
    SCOPED_TRACE(text);
    auto bytes = hex(text);
    auto d = read_short_u16(bytes);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "unexpected end of input");
  }
}

}  // namespace
