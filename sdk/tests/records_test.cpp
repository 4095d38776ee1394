// The chain records: addresses, typed signatures, messages, errors, inner
// instructions and return data, with their exact encodings.

#include <gtest/gtest.h>

#include <numeric>

#include "sdk/message.hpp"
#include "sdk/pubkey.hpp"
#include "sdk/signature.hpp"
#include "sdk/transaction.hpp"
#include "sdk/transaction_error.hpp"
#include "test_util.hpp"

namespace {

using namespace kelnor;
using codec::decode;
using sdk_test::encode_checked;
using sdk_test::hex;
using sdk_test::to_hex;
using IK = InstructionErrorKind;
using TK = TransactionErrorKind;

// Nothing here checks that a payload fits its kind. The defaults let a case name only what its
// kind carries, and PayloadsOfOtherVariantsAreNotWritten uses the same freedom to set fields that
// must not reach the wire.
InstructionError ix_error(IK kind, uint32_t custom = 0, std::string text = {}) {
  return {.kind = kind, .custom = custom, .borsh_io_error = std::move(text)};
}
// Both index and instruction_error are set whatever the kind is; which of them is written is the
// encoder's decision, so a test may pass either one with a kind that has no such payload.
TransactionError tx_error(TK kind, uint8_t index = 0, InstructionError ie = {}) {
  return {.kind = kind, .index = index, .instruction_error = std::move(ie)};
}

// The bytes count up by one from first, so a key shifted, reversed or cut short no longer matches.
// Seeds are spaced at least 16 apart inside the sample messages, so swapped keys and hashes differ
// from their first byte on. The tag changes only the type: a hash and a key with the same seed
// hold the same bytes.
template <class Tag>
Bytes32<Tag> filled(uint8_t first) {
  Bytes32<Tag> k;
  std::iota(k.bytes.begin(), k.bytes.end(), first);
  return k;
}

std::string repeat(const char* byte_hex, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The separator goes before every element except the first, so the text ends without a space,
    // like the output of to_hex. Callers add the space themselves when joining pieces.
    if (i) out += ' ';
    out += byte_hex;
  }
  return out;
}

// ---- addresses -------------------------------------------------------------

TEST(Pubkey, KnownBase58Addresses) {
  struct Case {
    const char* text;
    const char* first8;
    const char* last8;
  };
  // The last row is the all-zero key: in base58 each leading '1' stands for one zero byte, so 32
  // of them spell exactly 32 bytes. The other two rows contain ordinary digits as well, so they
  // also exercise the base conversion.
  const Case cases[] = {
      {"Vote111111111111111111111111111111111111111", "07 61 48 1d 35 74 74 bb", "0d a3 53 80 00 00 00 00"},
      {"Stake11111111111111111111111111111111111111", "06 a1 d8 17 91 37 54 2a", "68 a4 9d c0 00 00 00 00"},
      {"11111111111111111111111111111111", "00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = Pubkey::from_base58(c.text);
    // This must stop the test on a failed parse, because the span below is taken straight from the
    // parsed key.
    ASSERT_TRUE(k.has_value());
    std::span<const uint8_t> b(k->bytes);
    EXPECT_EQ(to_hex(b.first(8)), c.first8);
    EXPECT_EQ(to_hex(b.last(8)), c.last8);
    EXPECT_EQ(k->to_base58(), c.text);
    EXPECT_EQ(to_hex(encode_checked(*k)), to_hex(b)) << "a key encodes as its 32 bytes";
  }
}

TEST(Pubkey, Base58RoundTrip) {
  // The key becomes 00 00 03 04 and so on. Leading zeros vanish in a plain base conversion, so
  // each must be written as its own '1' or the decoded key would come back short.
  Pubkey leading_zeros = filled<PubkeyTag>(1);
  leading_zeros.bytes[0] = leading_zeros.bytes[1] = 0;
  Pubkey all_ff;
  all_ff.bytes.fill(0xff);
  for (const Pubkey& k : {filled<PubkeyTag>(0), filled<PubkeyTag>(200), leading_zeros, all_ff}) {
    auto text = k.to_base58();
    SCOPED_TRACE(text);
    // The parse result is compared directly with the key, so a parse that yields no value counts
    // as unequal and needs no separate check.
    EXPECT_EQ(Pubkey::from_base58(text), k);
  }
  // Two zero bytes must give exactly two ones. The third character is the top digit of a nonzero
  // number, and that digit can't be '1', which is base58's zero.
  EXPECT_TRUE(leading_zeros.to_base58().starts_with("11"));
  EXPECT_FALSE(leading_zeros.to_base58().starts_with("111"));
}

TEST(Pubkey, RejectsTextThatIsNotThirtyTwoBytesOfBase58) {
  // The texts fail for different reasons: the empty and short ones yield too few bytes, the digit
  // 0 and the letters I, l and O are not in the base58 alphabet, the run of ones gives one zero
  // byte per character and so is not 32 bytes, and the last one is too long.
  for (const char* text : {"", "Vote111", "Vote1111111111111111111111111111111111111110",
                           "VoteIlO11111111111111111111111111111111111", "111111111111111111111111111111111",
                           "Vote11111111111111111111111111111111111111111111"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Pubkey::from_base58(text).has_value());
  }
}

// ---- typed signatures ------------------------------------------------------

TEST(TypedSignature, RoundTripsInlineAndLongForms) {
  struct Case {
    std::size_t len;
    const char* prefix;  // the ShortU16 length
  };
  // The lengths step across 65, the size InlineFormNeedsNoAllocation shows to fit without the
  // heap. 300 is the one case with a two-byte prefix: its low seven bits are 0x2c, which with the
  // continue bit is ac, and 300 >> 7 leaves 02.
  const Case cases[] = {{0, "00"}, {1, "01"}, {64, "40"}, {65, "41"}, {66, "42"}, {100, "64"}, {300, "ac 02"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<uint8_t> raw(c.len);
    // The counter is a uint8_t, so in the 300-byte case it wraps: element 254 is 255, element 255
    // is 0, and counting goes on from there.
    std::iota(raw.begin(), raw.end(), uint8_t{1});
    TypedSignature sig(raw);
    EXPECT_EQ(sig.size(), c.len);
    EXPECT_TRUE(std::ranges::equal(sig.typed_signature(), raw));

    auto bytes = encode_checked(sig);
    auto prefix = hex(c.prefix);
    // The size has to be settled before the two comparisons below, since they read prefix.size() +
    // c.len bytes from the buffer without a bound of their own.
    ASSERT_EQ(bytes.size(), prefix.size() + c.len);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), bytes.begin() + prefix.size()));

    std::size_t consumed = 0;
    auto back = decode<TypedSignature>(bytes, &consumed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, sig);
    EXPECT_EQ(consumed, bytes.size());

    // The copy is checked through operator== and again byte by byte, so a faulty comparison can't
    // hide a faulty copy. Lengths on both sides of 65 put each storage form through the copy.
    TypedSignature copy = sig;
    EXPECT_EQ(copy, sig);
    EXPECT_TRUE(std::ranges::equal(copy.typed_signature(), raw));
  }
}

TEST(TypedSignature, EqualityIsLengthAndBytes) {
  std::vector<uint8_t> a(100, 7);
  auto b = a;
  // Only the last of 100 bytes differs, so a comparison that stopped at the inline capacity would
  // wrongly find a and b equal.
  b[99] = 8;
  std::vector<uint8_t> shorter(a.begin(), a.begin() + 65);
  std::vector<uint8_t> shorter_zero_padded = shorter;
  // This makes 66 bytes whose first 65 match shorter, with a zero as the only addition. Length has
  // to take part in the comparison for the two to differ.
  shorter_zero_padded.push_back(0);
  EXPECT_EQ(TypedSignature(a), TypedSignature(a));
  EXPECT_NE(TypedSignature(a), TypedSignature(b));
  EXPECT_NE(TypedSignature(a), TypedSignature(shorter));
  EXPECT_NE(TypedSignature(shorter), TypedSignature(shorter_zero_padded));
  // Both values are all zeros, so length alone tells them apart. A comparison of zero-filled
  // storage that ignored the size would miss it.
  EXPECT_NE(TypedSignature(std::vector<uint8_t>(64)), TypedSignature(std::vector<uint8_t>(65)));
  EXPECT_EQ(TypedSignature(), TypedSignature(std::vector<uint8_t>{}));

  // Reassigning between the forms leaves no trace of the earlier value.
  TypedSignature s(a);
  // The value goes from 100 bytes to 65 and back to 100, so both directions of the switch are
  // covered. b differs from the first value a only at its end, which would show up old long data
  // being kept.
  s.assign(shorter);
  EXPECT_EQ(s, TypedSignature(shorter));
  s.assign(b);
  EXPECT_EQ(s, TypedSignature(b));
}

TEST(TypedSignature, InlineFormNeedsNoAllocation) {
  std::vector<uint8_t> raw(65, 3);
  // Declared outside the block so that the count outlives the probe. raw is built before the probe
  // starts, and count() is read before EXPECT_EQ runs, so neither the vector's own allocation nor
  // any made by the test framework gets into the number.
  std::size_t allocations;
  {
    sdk_test::AllocationProbe probe;
    TypedSignature sig(raw);
    TypedSignature copy = sig;
    allocations = probe.count();
  }
  EXPECT_EQ(allocations, 0u);
}

TEST(TypedSignature, LongerThanAShortVectorFailsToEncode) {
  // 65536 is one more than the largest u16. Building such a signature is allowed; the limit
  // applies at encoding, and the size calculation must refuse it with the same message as the
  // encoder itself.
  TypedSignature sig(std::vector<uint8_t>(65536, 1));
  EXPECT_EQ(codec::encoded_size(sig).error().message, "length larger than u16");
  EXPECT_EQ(codec::encode_to_vec(sig).error().message, "length larger than u16");
}

TEST(TypedSignature, TruncatedInputFails) {
  // The prefix promises three bytes and only two follow.
  EXPECT_EQ(decode<TypedSignature>(hex("03 01 02")).error().message, "unexpected end of input");
  // Here the input ends inside the prefix: 0x80 has its continue bit set, so the length itself is
  // unfinished. The caller sees the same message in both situations.
  EXPECT_EQ(decode<TypedSignature>(hex("80")).error().message, "unexpected end of input");
}

// ---- messages --------------------------------------------------------------

CompiledInstruction instruction(uint8_t program, std::vector<uint8_t> accounts, std::vector<uint8_t> data) {
  return {.program_id_index = program, .accounts = std::move(accounts), .data = std::move(data)};
}

legacy::Message sample_legacy() {
  legacy::Message m;
  m.header = {.num_required_signatures = 2, .num_readonly_signed_accounts = 1, .num_readonly_unsigned_accounts = 1};
  m.account_keys = {filled<PubkeyTag>(0x10), filled<PubkeyTag>(0x20), filled<PubkeyTag>(0x30)};
  m.recent_blockhash = filled<HashTag>(0x40);
  // The indexes point into the three keys above, so 2 is the last of them. The second instruction
  // has no accounts and 200 data bytes, a length above 127 that needs a two-byte ShortU16 prefix.
  m.instructions = {instruction(2, {0, 1}, {0xde, 0xad}), instruction(1, {}, std::vector<uint8_t>(200, 0x33))};
  return m;
}

BatchedTransactionMessages sample_batched() {
  BatchedTransactionMessages b;
  // 0x0102 does not fit in one byte, so a header count narrowed to eight bits would fail the round
  // trip.
  b.header = {.num_signed_accounts = 0x0102, .num_readonly_signed_accounts = 3, .num_readonly_unsigned_accounts = 4};
  b.recent_blockhash = filled<HashTag>(0x50);
  b.compute_unit_price = 0x1122334455667788;
  b.batch_signer_indexes = {0, 1};
  b.account_keys = {filled<PubkeyTag>(0x60), filled<PubkeyTag>(0x70)};
  // This step fills every field. The account index 300 is past the range of a byte, so it survives
  // only if account indexes are kept as 16-bit values.
  b.steps.push_back({.source = BatchStepSource::LegacyMessage,
                     .header = {1, 0, 1},
                     .compute_unit_limit = 200000,
                     .recent_blockhash = filled<HashTag>(0x80),
                     .account_indexes = {0, 1, 300},
                     .inner_signer_indexes = {0},
                     .instructions = {instruction(1, {0}, {1, 2, 3})},
                     .original_hash = filled<HashTag>(0x90)});
  // The counterpart of the step above: its lists are empty, so the decoder must take several zero
  // counts in a row and still find original_hash at the right place.
  b.steps.push_back({.source = BatchStepSource::Action,
                     .header = {},
                     .compute_unit_limit = 5,
                     .recent_blockhash = {},
                     .account_indexes = {},
                     .inner_signer_indexes = {},
                     .instructions = {},
                     .original_hash = filled<HashTag>(0xa0)});
  b.ordering_id = 42;
  return b;
}

// Also serves for hashes in the expected texts, because filled gives the same bytes for either
// tag. The result has no trailing space.
std::string key_hex(uint8_t first) { return to_hex(filled<PubkeyTag>(first).bytes); }

TEST(Message, LegacyEncodingIsItsFieldsWithNoPrefix) {
  legacy::Message m;
  // The first header byte doubles as the form marker. At 3 it is below 0x80, which is how a
  // decoder can recognise a legacy message although no prefix is written.
  m.header = {3, 1, 2};
  m.account_keys = {filled<PubkeyTag>(1)};
  m.recent_blockhash = filled<HashTag>(2);
  m.instructions = {instruction(0, {0}, {0xff})};
  EXPECT_EQ(to_hex(encode_checked(VersionedMessage{m})),
            "03 01 02 "                    // header; the first byte is num_required_signatures
            "01 " + key_hex(1) + " " +     // account keys
                key_hex(2) + " "           // recent blockhash
                "01 00 01 00 01 ff");      // one instruction: program 0, accounts [0], data [ff]
  // Wrapping a legacy message in VersionedMessage must add no bytes at all.
  EXPECT_EQ(encode_checked(VersionedMessage{m}), encode_checked(m));
}

TEST(Message, BatchedEncodingStartsWith0x81) {
  BatchedTransactionMessages b;
  b.header = {1, 2, 3};
  b.compute_unit_price = 9;
  b.batch_signer_indexes = {5};
  b.account_keys = {filled<PubkeyTag>(1)};
  b.steps = {{.source = BatchStepSource::Action,
              .header = {1, 0, 0},
              .compute_unit_limit = 7,
              .recent_blockhash = {},
              .account_indexes = {0x0102},
              .inner_signer_indexes = {4},
              .instructions = {},
              .original_hash = {}}};
  b.ordering_id = 0x0a;
  const std::string zeros32 = repeat("00", 32);
  // Integers are written low byte first and at their own width. The account index 0x0102 appears
  // as 01 02 01, a count of one and then 02 01, while the inner signer index 4 takes a single
  // byte, 01 04. In the step line the source takes four bytes, the step header three and the
  // compute unit limit four; the batch header, by contrast, spends two bytes on each count.
  EXPECT_EQ(to_hex(encode_checked(VersionedMessage{b})),
            "81 "
            "01 00 02 00 03 00 " +            // large header
                zeros32 + " " +               // recent blockhash
                "09 00 00 00 00 00 00 00 "    // compute unit price
                "01 05 00 "                   // batch signer indexes
                "01 " + key_hex(1) + " " +    // account keys
                "01 "                         // one step:
                "01 00 00 00 01 00 00 07 00 00 00 " +  // source Action, header, compute unit limit
                zeros32 + " " +
                "01 02 01 01 04 00 " +        // account indexes, inner signer indexes, no instructions
                zeros32 + " " +
                "0a 00 00 00 00 00 00 00");   // ordering id
}

TEST(Message, RoundTripsBothForms) {
  for (const VersionedMessage& m : {VersionedMessage{sample_legacy()}, VersionedMessage{sample_batched()},
                                    VersionedMessage{}}) {
    SCOPED_TRACE(m.is_batched() ? "batched" : "legacy");
    auto bytes = encode_checked(m);
    bytes.push_back(0xee);  // trailing byte, ignored
    std::size_t consumed = 0;
    auto back = decode<VersionedMessage>(bytes, &consumed);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->is_batched(), m.is_batched());
    // The extra 0xee is in bytes but must not be counted, so decoding has to stop exactly where
    // the encoding ended.
    EXPECT_EQ(consumed, bytes.size() - 1);

    std::optional<VersionedMessage> present = m;
    auto opt = encode_checked(present);
    // An optional puts its own presence byte first, ahead of the message and of any 0x81 that
    // belongs to it. An absent message is the single byte 00.
    EXPECT_EQ(opt[0], 0x01);
    auto opt_back = decode<std::optional<VersionedMessage>>(opt);
    ASSERT_TRUE(opt_back.has_value());
    // There are two layers here: the outer result says whether decoding worked, and the value
    // inside it is itself an optional, which is compared with present.
    EXPECT_EQ(*opt_back, present);
  }
  EXPECT_EQ(to_hex(encode_checked(std::optional<VersionedMessage>{})), "00");
}

TEST(Message, DecodingRejectsOtherVersionPrefixesAndTruncation) {
  // Only 0x81 announces the batched form; other versioned prefixes are refused.
  auto batched = encode_checked(VersionedMessage{sample_batched()});
  for (uint8_t prefix : {0x80, 0x82, 0xff}) {
    SCOPED_TRACE(int(prefix));
    auto other = batched;
    // Only the first byte changes and the rest stays a valid batched body, so a refusal can come
    // from the prefix alone.
    other[0] = prefix;
    EXPECT_FALSE(decode<VersionedMessage>(other).has_value());
  }
  EXPECT_EQ(decode<VersionedMessage>(hex("")).error().message, "unexpected end of input");
  EXPECT_EQ(decode<VersionedMessage>(hex("81")).error().message, "unexpected end of input");
  auto bytes = encode_checked(VersionedMessage{sample_batched()});
  // The cuts fall in different places. One byte leaves only the prefix. Fifty bytes hold the
  // prefix (1), header (6), blockhash (32), price (8), the signer count (1) and the first signer
  // index (2), so the second index is missing. The last cut takes one byte off the ordering id.
  for (std::size_t cut : {std::size_t{1}, std::size_t{50}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(decode<VersionedMessage>(std::span(bytes).first(cut)).error().message, "unexpected end of input");
  }
}

TEST(Message, PrefixClassification) {
  struct Case {
    uint8_t byte;
    MessagePrefix::Kind kind;
  };
  // The top bit decides: 0x7f is the last legacy byte and 0x80 the first versioned one.
  // Classification is broader than decoding, since 0x80 and 0xff count as versioned here although
  // the decoder refuses them.
  const Case cases[] = {{0x00, MessagePrefix::Kind::Legacy},
                        {0x7f, MessagePrefix::Kind::Legacy},
                        {0x80, MessagePrefix::Kind::Versioned},
                        {0x81, MessagePrefix::Kind::Versioned},
                        {0xff, MessagePrefix::Kind::Versioned}};
  for (const auto& c : cases) {
    auto p = MessagePrefix::classify(c.byte);
    EXPECT_EQ(p.kind, c.kind) << int(c.byte);
    // The byte is kept whole, with the top bit still set, so 0x81 comes back as 0x81 and not as 1.
    EXPECT_EQ(p.byte, c.byte);
  }
}

TEST(Message, StaticAccountKeysOfBothForms) {
  auto legacy = sample_legacy();
  auto batched = sample_batched();
  VersionedMessage lm{legacy};
  VersionedMessage bm{batched};
  EXPECT_TRUE(std::ranges::equal(lm.static_account_keys(), legacy.account_keys));
  EXPECT_TRUE(std::ranges::equal(bm.static_account_keys(), batched.account_keys));
  EXPECT_TRUE(VersionedMessage{}.static_account_keys().empty());
  // The accessor of the form being held returns a pointer, and the accessor of the other form
  // returns null.
  ASSERT_NE(bm.batched(), nullptr);
  EXPECT_EQ(bm.legacy(), nullptr);
}

// ---- errors ----------------------------------------------------------------

TEST(TransactionError, Encodings) {
  struct Case {
    TransactionError value;
    std::string bytes;
  };
  // Each error starts with its variant number as four bytes, low byte first, followed by what that
  // variant carries. For InstructionError at index 2 with Custom 7 that is 08 00 00 00, then 02,
  // then the nested error: 19 00 00 00 (25) and 07 00 00 00. The text of BorshIoError has an
  // eight-byte length in front, so "x" becomes 01, seven zeros and 78.
  const Case cases[] = {
      {tx_error(TK::AccountInUse), "00 00 00 00"},
      {tx_error(TK::InstructionError, 2, ix_error(IK::Custom, 7)), "08 00 00 00 02 19 00 00 00 07 00 00 00"},
      {tx_error(TK::InstructionError, 0, ix_error(IK::BorshIoError, 0, "x")),
       "08 00 00 00 00 2c 00 00 00 01 00 00 00 00 00 00 00 78"},
      {tx_error(TK::InstructionError, 255, ix_error(IK::MissingAccount)), "08 00 00 00 ff 20 00 00 00"},
      {tx_error(TK::DuplicateInstruction, 1), "1a 00 00 00 01"},
      {tx_error(TK::InsufficientFundsForRent, 3), "1b 00 00 00 03"},
      {tx_error(TK::ProgramExecutionTemporarilyRestricted, 9), "1f 00 00 00 09"},
      {tx_error(TK::SignatureFailureInSvm, 4), "26 00 00 00 04"},
      {tx_error(TK::UnbalancedTransaction), "20 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.value.kind));
    auto bytes = encode_checked(c.value);
    EXPECT_EQ(to_hex(bytes), c.bytes);
    EXPECT_EQ(decode<TransactionError>(bytes), c.value);
  }
}

TEST(TransactionError, PayloadsOfOtherVariantsAreNotWritten) {
  // The struct has room for every payload at once, and the kind alone selects what is written. The
  // index 9 and the nested error are therefore dropped, leaving only variant 7.
  auto e = tx_error(TK::BlockhashNotFound, 9, ix_error(IK::Custom, 1));
  EXPECT_EQ(to_hex(encode_checked(e)), "07 00 00 00");
  auto ie = ix_error(IK::GenericError, 5, "y");
  EXPECT_EQ(to_hex(encode_checked(ie)), "00 00 00 00");
}

TEST(InstructionError, Encodings) {
  struct Case {
    InstructionError value;
    const char* bytes;
  };
  // 0xdeadbeef has four different bytes, so any mistake in byte order shows. A BorshIoError
  // without text still writes its eight-byte zero length, which makes it 12 bytes long and not 4.
  const Case cases[] = {
      {ix_error(IK::GenericError), "00 00 00 00"},
      {ix_error(IK::Custom, 0xdeadbeef), "19 00 00 00 ef be ad de"},
      {ix_error(IK::BorshIoError, 0, "x"), "2c 00 00 00 01 00 00 00 00 00 00 00 78"},
      {ix_error(IK::BorshIoError), "2c 00 00 00 00 00 00 00 00 00 00 00"},
      {ix_error(IK::BuiltinProgramsMustConsumeComputeUnits), "35 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.value.kind));
    auto bytes = encode_checked(c.value);
    EXPECT_EQ(to_hex(bytes), c.bytes);
    EXPECT_EQ(decode<InstructionError>(bytes), c.value);
  }
  // Custom needs four bytes for its value and the input holds two.
  EXPECT_EQ(decode<InstructionError>(hex("19 00 00 00 07 00")).error().message, "unexpected end of input");
}

// Every variant: its index, its name, and a round trip with its payload.
TEST(TransactionError, EveryVariantRoundTrips) {
  for (uint32_t i = 0; i < kTransactionErrorCount; ++i) {
    // Casting the loop counter relies on the variants being numbered from 0 without gaps up to the
    // count. A new variant therefore has to keep the numbering dense and be known to the name
    // lookup in both directions.
    auto kind = static_cast<TransactionErrorKind>(i);
    SCOPED_TRACE(name_of(kind));
    EXPECT_EQ(transaction_error_kind_from_name(name_of(kind)), kind);
    auto e = tx_error(kind);
    // Adds up the size from the kind: four bytes for the variant, one more for an index, and eight
    // for a nested Custom error (its variant and its value). InstructionError thus comes to 4 + 1
    // + 8 = 13.
    std::size_t expected = 4;
    if (TransactionError::has_index(kind)) {
      e.index = 0x5c;
      expected += 1;
    }
    if (kind == TransactionErrorKind::InstructionError) {
      e.instruction_error = ix_error(IK::Custom, 1);
      expected += 8;
    }
    auto bytes = encode_checked(e);
    ASSERT_EQ(bytes.size(), expected);
    // Comparing one byte is enough only while there are no more than 256 variants; beyond that the
    // number would spill into the second byte.
    EXPECT_EQ(bytes[0], i);
    EXPECT_EQ(decode<TransactionError>(bytes), e);
  }
  for (uint32_t i = 0; i < kInstructionErrorCount; ++i) {
    auto kind = static_cast<InstructionErrorKind>(i);
    SCOPED_TRACE(name_of(kind));
    EXPECT_EQ(instruction_error_kind_from_name(name_of(kind)), kind);
    auto e = ix_error(kind);
    // Custom and BorshIoError get a non-default payload, so a decoder that skipped it would return
    // an unequal value. The other kinds keep their defaults.
    if (kind == InstructionErrorKind::Custom) e.custom = 77;
    if (kind == InstructionErrorKind::BorshIoError) e.borsh_io_error = "io";
    auto bytes = encode_checked(e);
    EXPECT_EQ(bytes[0], i);
    EXPECT_EQ(decode<InstructionError>(bytes), e);
  }
}

TEST(TransactionError, VariantIndexesByName) {
  struct T {
    const char* name;
    uint32_t index;
  };
  // The numbers are spelled out because the round trip above would still pass if two variants
  // traded places. Inserting or reordering a variant ahead of a listed one breaks these rows, and
  // that would also change the encoded bytes.
  const T tx[] = {{"AccountInUse", 0},           {"BlockhashNotFound", 7},
                  {"InstructionError", 8},       {"SanitizeFailure", 14},
                  {"UnsupportedVersion", 18},    {"DuplicateInstruction", 26},
                  {"InsufficientFundsForRent", 27}, {"ProgramExecutionTemporarilyRestricted", 31},
                  {"InvalidOpenIdZKSignature", 35}, {"UnsupportedProgramUpdateInBatchedTransaction", 37},
                  {"SignatureFailureInSvm", 38}};
  for (const auto& t : tx) {
    auto k = transaction_error_kind_from_name(t.name);
    ASSERT_TRUE(k.has_value()) << t.name;
    EXPECT_EQ(static_cast<uint32_t>(*k), t.index) << t.name;
  }
  const T ix[] = {{"GenericError", 0},       {"AccountBorrowOutstanding", 23},
                  {"Custom", 25},            {"InvalidError", 26},
                  {"CallDepth", 31},         {"ProgramEnvironmentSetupFailure", 39},
                  {"BorshIoError", 44},      {"IllegalOwner", 49},
                  {"BuiltinProgramsMustConsumeComputeUnits", 53}};
  for (const auto& t : ix) {
    auto k = instruction_error_kind_from_name(t.name);
    ASSERT_TRUE(k.has_value()) << t.name;
    EXPECT_EQ(static_cast<uint32_t>(*k), t.index) << t.name;
  }
  // A name that matches nothing, including the empty one, gives no value and does not fall back to
  // some default kind.
  EXPECT_FALSE(transaction_error_kind_from_name("NoSuchError").has_value());
  EXPECT_FALSE(instruction_error_kind_from_name("").has_value());
}

// ---- inner instructions and return data ------------------------------------

TEST(InnerInstructions, Encoding) {
  // The first instruction carries a stack height and the second does not, so both marker values
  // appear. The outer list is counted with eight bytes, while accounts and data inside an
  // instruction keep their one-byte short counts: 01 01 02 01 03 is program 1, accounts [2], data
  // [3].
  InnerInstructions inner{.index = 4,
                          .instructions = {{instruction(1, {2}, {3}), 5}, {instruction(0, {}, {}), std::nullopt}}};
  auto bytes = encode_checked(inner);
  EXPECT_EQ(to_hex(bytes),
            "04 02 00 00 00 00 00 00 00 "  // index, u64 count
            "01 01 02 01 03 01 05 00 00 00 "  // instruction in place, stack height present
            "00 00 00 00");                   // empty instruction, stack height absent
  EXPECT_EQ(decode<InnerInstructions>(bytes), inner);
  // The input is complete up to the last byte: index 4, a count of one, an instruction of three
  // zeros, then the marker. Only 00 and 01 are valid there, so 2 must be refused and not read as
  // present.
  EXPECT_FALSE(decode<InnerInstructions>(hex("04 01 00 00 00 00 00 00 00 00 00 00 02")).has_value())
      << "stack height marker 2";
}

TEST(TransactionReturnData, Encoding) {
  TransactionReturnData d{.program_id = filled<PubkeyTag>(1), .data = {0xaa, 0xbb}};
  auto bytes = encode_checked(d);
  // The program id has a fixed size and so no length, while the data is preceded by an eight-byte
  // count.
  EXPECT_EQ(to_hex(bytes), key_hex(1) + " 02 00 00 00 00 00 00 00 aa bb");
  EXPECT_EQ(decode<TransactionReturnData>(bytes), d);
}

}  // namespace
