/*
 * Checks that events survive the trip to a line of JSON and back, that the written text has an
 * exact form, and that bad input is refused with an error naming the field. The builders at the
 * top make events full of boundary values: largest integers, empty lists, absent optionals. The
 * round-trip tests compare whole messages, while the error tests take a valid line, change one
 * value and look for its path in the error. The builders are shared, so changing a list in one of
 * them can break the indexes that the error tests use. Base64, which carries the binary data, is
 * tested on its own at the end.
 */
#include "client/event_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zov::client {
namespace {

using kelnor::InstructionErrorKind;
using kelnor::TransactionErrorKind;
using kelnor::TypedSignature;
using zov_geyser_common::AccountData;
using zov_geyser_common::BatchedStepMeta;
using zov_geyser_common::BlockMeta;
using zov_geyser_common::Message;
using zov_geyser_common::SlotMeta;
using zov_geyser_common::SlotStatus;
using zov_geyser_common::Transaction;
using zov_geyser_common::TransactionMeta;
using Bytes = std::vector<uint8_t>;

// Above 2^53, so a number that passed through a double on its way would come back changed.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Fills the 32 bytes with a run that starts at seed * 7, wrapping at 256: key(1) holds 7, 8, up to
// 38. Unequal bytes make a reversed or shifted key show up. The template argument gives the same
// pattern as another type, such as a Hash.
template <class K = kelnor::Pubkey>
K key(uint8_t seed) {
  K k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(seed * 7 + i);
  return k;
}

// The first byte is the type and overwrites the pattern there: signature(0, 65, 1) holds 0, 4, 7,
// 10 and so on. With length 0 there is no type byte, and the signature is empty.
TypedSignature signature(uint8_t type, std::size_t length, uint8_t seed) {
  Bytes b(length);
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
  if (length > 0) b[0] = type;
  return TypedSignature(b);
}

kelnor::CompiledInstruction instruction(uint8_t program, Bytes accounts, Bytes data) {
  return {program, std::move(accounts), std::move(data)};
}

// Sets the kind and the instruction index; a caller that picks Custom or BorshIoError fills in the
// payload itself.
kelnor::TransactionError instruction_error(uint8_t index, InstructionErrorKind kind) {
  kelnor::TransactionError e;
  e.kind = TransactionErrorKind::InstructionError;
  e.index = index;
  e.instruction_error.kind = kind;
  return e;
}

// A meta with its optional parts present, as opposed to the bare TransactionMeta{}.
// WritesTheDocumentedForms and DecodingErrorsNameTheField refer to its entries by index, so new
// inner instructions belong at the end.
TransactionMeta rich_meta() {
  TransactionMeta m;
  auto e = instruction_error(2, InstructionErrorKind::Custom);
  e.instruction_error.custom = 0xffffffff;
  m.error = e;
  m.fee = 5000;
  // Covers an inner instruction with a stack height, one without, and an entry at the largest byte
  // index, 255, whose list is empty.
  m.inner_instructions = std::vector<kelnor::InnerInstructions>{
      {0, {{instruction(3, {0, 1, 2}, {9, 8, 7}), 2}, {instruction(4, {}, {}), std::nullopt}}},
      {255, {}},
  };
  m.return_data = kelnor::TransactionReturnData{key(9), {1, 2, 3, 0, 255}};
  m.compute_units_consumed = kMax64;
  return m;
}

// The rent epoch is left at its default because the JSON does not carry it, so another value could
// not come back.
Message account_event(Bytes data, uint64_t lamports, bool executable) {
  AccountData a;
  a.pubkey = key(1);
  a.account.owner = key(2);
  a.account.lamports = lamports;
  a.account.executable = executable;
  a.account.data = std::move(data);
  a.write_version = 77;
  a.slot = kMax64;
  return Message{a};
}

Message legacy_transaction(TransactionMeta meta) {
  kelnor::legacy::Message l;
  l.header = {2, 1, 255};
  l.account_keys = {key(3), key(4), key(5)};
  l.recent_blockhash = key<kelnor::Hash>(6);
  // The second instruction has the largest byte value as program and account index, and more data
  // than a byte could count. The error tests edit its first account, so it needs at least one.
  l.instructions = {instruction(2, {0, 1}, {1, 2, 3, 4}), instruction(255, {255}, Bytes(300, 0xab))};
  Transaction t;
  t.slot_identifier = 123456789;
  t.signatures = {signature(0, 65, 1), signature(0, 65, 2)};
  t.message = kelnor::VersionedMessage{l};
  t.is_vote = true;
  t.transaction_meta = std::move(meta);
  t.index = 42;
  return Message{t};
}

Message batched_transaction() {
  kelnor::BatchedTransactionMessages b;
  // These header counts go beyond a byte: 65535 is the largest 16-bit value, and 300 would become
  // 44 if cut to 8 bits.
  b.header = {65535, 1, 300};
  b.recent_blockhash = key<kelnor::Hash>(10);
  b.compute_unit_price = kMax64;
  b.batch_signer_indexes = {0, 65535};
  b.account_keys = {key(11), key(12)};
  kelnor::CompiledBatchStep s1;
  s1.source = kelnor::BatchStepSource::Action;
  s1.header = {1, 0, 1};
  s1.compute_unit_limit = 0xffffffff;
  s1.recent_blockhash = key<kelnor::Hash>(13);
  s1.account_indexes = {0, 1, 65535};
  s1.inner_signer_indexes = {1};
  s1.instructions = {instruction(1, {0}, {5})};
  s1.original_hash = key<kelnor::Hash>(14);
  kelnor::CompiledBatchStep s2;  // all defaults, empty lists
  b.steps = {s1, s2};
  b.ordering_id = 9;
  Transaction t;
  t.slot_identifier = 5;
  // Typed signatures of other kinds and lengths: empty, short, longer than the inline capacity.
  t.signatures = {signature(16, 100, 3), TypedSignature()};
  t.message = kelnor::VersionedMessage{b};
  t.transaction_meta.fee = 1;
  t.transaction_meta.compute_units_consumed = 0;
  t.index = 0;
  t.is_batched_transaction = true;
  TransactionMeta step_meta;
  step_meta.error = instruction_error(0, InstructionErrorKind::BorshIoError);
  // The quote, the line break and the non-ASCII letter must be escaped or kept such that the event
  // still fits on one line and reads back the same.
  step_meta.error->instruction_error.borsh_io_error = "bad \"borsh\" \n ü";
  // One meta for each of the two steps, the second with no signatures and a default meta.
  t.batched_steps_meta = std::vector<BatchedStepMeta>{{{signature(32, 1, 4)}, step_meta}, {{}, {}}};
  return Message{t};
}

struct RoundTripCase {
  const char* name;
  Message message;
};

// Collects the messages for RoundTripsEveryKind. The last two start from a full transaction and
// take one part away, which keeps the rest of the message realistic.
std::vector<RoundTripCase> round_trip_cases() {
  std::vector<RoundTripCase> cases;
  cases.push_back({"account", account_event({2, 0, 1, 255, 7}, kMax64, true)});
  cases.push_back({"account with empty data", account_event({}, 0, false)});
  cases.push_back({"account with 165 bytes", account_event(Bytes(165, 0x5a), 2039280, false)});
  for (SlotStatus s : {SlotStatus::Processed, SlotStatus::Confirmed, SlotStatus::Finalized,
                       SlotStatus::FirstShredReceived, SlotStatus::LastShredReceived, SlotStatus::Dead})
    cases.push_back({"slot", Message{SlotMeta{kMax64, 0, s}}});
  cases.push_back({"block meta", Message{BlockMeta{9, 10, "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi", "abc",
                                                   kMax64, 100, 7, 1700000000}}});
  // The time field is unsigned, so -5 is held as 2^64 - 5, or 18446744073709551611, and has to
  // come back with the same bits.
  cases.push_back({"block meta without height, negative time",
                   Message{BlockMeta{0, 1, "", "", std::nullopt, 0, 0, static_cast<uint64_t>(int64_t{-5})}}});
  cases.push_back({"legacy transaction, rich meta", legacy_transaction(rich_meta())});
  cases.push_back({"legacy transaction, bare meta", legacy_transaction(TransactionMeta{})});
  cases.push_back({"batched transaction", batched_transaction()});
  Message stripped = legacy_transaction(rich_meta());
  std::get<zov_geyser_common::Box<Transaction>>(stripped.value)->message.reset();
  cases.push_back({"transaction without message", stripped});
  Message no_steps = batched_transaction();
  // Leaves a list that is present but empty. Decoding must not turn it into an absent one, or the
  // messages would differ.
  std::get<zov_geyser_common::Box<Transaction>>(no_steps.value)->batched_steps_meta->clear();
  cases.push_back({"batched transaction, no step metas", no_steps});
  return cases;
}

TEST(EventJsonTest, RoundTripsEveryKind) {
  for (const auto& c : round_trip_cases()) {
    SCOPED_TRACE(c.name);
    std::string line = event_to_json_line(c.message);
    // One event takes one line, so a raw line break in the output would split it in two for a
    // reader that goes line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = event_from_json_line(line);
    ASSERT_TRUE(back) << back.error() << "\n" << line;
    EXPECT_EQ(*back, c.message) << line;
    EXPECT_EQ(event_to_json_line(*back), line);  // a re-encoded file is byte for byte the same
  }
}

// Walks the transaction error kinds by number and, under InstructionError, the instruction error
// kinds as well. This relies on both enums running from 0 up to their count without gaps.
TEST(EventJsonTest, RoundTripsEveryTransactionError) {
  for (std::size_t i = 0; i < kelnor::kTransactionErrorCount; ++i) {
    kelnor::TransactionError e;
    e.kind = static_cast<TransactionErrorKind>(i);
    // The index is set just for kinds that carry one; for the others it would not be written, and
    // the message read back would differ.
    if (kelnor::TransactionError::has_index(e.kind) || e.kind == TransactionErrorKind::InstructionError)
      e.index = 3;
    for (std::size_t k = 0; k < kelnor::kInstructionErrorCount; ++k) {
      // The inner loop matters to InstructionError alone, so the other kinds go through it once.
      if (e.kind != TransactionErrorKind::InstructionError && k > 0) break;
      if (e.kind == TransactionErrorKind::InstructionError) {
        // Clears the payload of the previous kind. Without this the 7 set for Custom would stay in
        // the kinds after it, which do not write it.
        e.instruction_error = {};
        e.instruction_error.kind = static_cast<InstructionErrorKind>(k);
        if (e.instruction_error.kind == InstructionErrorKind::Custom) e.instruction_error.custom = 7;
        if (e.instruction_error.kind == InstructionErrorKind::BorshIoError) e.instruction_error.borsh_io_error = "x";
      }
      TransactionMeta meta;
      meta.error = e;
      Message m = legacy_transaction(meta);
      auto back = event_from_json_line(event_to_json_line(m));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, m) << kelnor::name_of(e.kind) << " / " << kelnor::name_of(e.instruction_error.kind);
    }
  }
}

// Compares the text itself, so renaming or reordering a field fails here even when a round trip
// would still succeed.
TEST(EventJsonTest, WritesTheDocumentedForms) {
  EXPECT_EQ(event_to_json_line(Message{SlotMeta{7, 6, SlotStatus::LastShredReceived}}),
            R"({"type":"slot","slot":7,"parent":6,"slot_status":"LastShredReceived"})");

  AccountData a;
  a.pubkey = kelnor::Pubkey::from_base58("Vote111111111111111111111111111111111111111").value();
  a.account.owner = kelnor::Pubkey{};
  a.account.lamports = 1;
  a.account.rent_epoch = 99;  // not carried
  // Four bytes make one full base64 group and one left-over byte, so the expected text ends in two
  // padding characters.
  a.account.data = {'f', 'o', 'o', 'b'};
  a.write_version = 2;
  a.slot = 3;
  EXPECT_EQ(event_to_json_line(Message{a}),
            R"({"type":"account","pubkey":"Vote111111111111111111111111111111111111111",)"
            R"("owner":"11111111111111111111111111111111","lamports":1,"executable":false,)"
            R"("write_version":2,"slot":3,"data":"Zm9vYg=="})");

  Json meta = event_to_json(legacy_transaction(rich_meta()))["transaction_meta"];
  EXPECT_EQ(meta["error"].dump(), R"({"InstructionError":[2,{"Custom":4294967295}]})");
  EXPECT_EQ(meta["inner_instructions"][0]["instructions"][1].dump(),
            R"({"instruction":{"program_id_index":4,"accounts":[],"data":""},"stack_height":null})");

  struct ErrorForm {
    kelnor::TransactionError error;
    const char* json;
  };
  // The same index member means an account, a signature or an instruction depending on the kind,
  // and the JSON differs with it: an object with a named key for the first two, a bare number for
  // DuplicateInstruction. AccountInUse has no index and is written as a plain string.
  kelnor::TransactionError rent{TransactionErrorKind::InsufficientFundsForRent, 3, {}};
  kelnor::TransactionError svm{TransactionErrorKind::SignatureFailureInSvm, 1, {}};
  kelnor::TransactionError dup{TransactionErrorKind::DuplicateInstruction, 4, {}};
  kelnor::TransactionError in_use{TransactionErrorKind::AccountInUse, 0, {}};
  auto borsh = instruction_error(0, InstructionErrorKind::BorshIoError);
  borsh.instruction_error.borsh_io_error = "x";
  for (const auto& f : std::vector<ErrorForm>{
           {rent, R"({"InsufficientFundsForRent":{"account_index":3}})"},
           {svm, R"({"SignatureFailureInSvm":{"signature_index":1}})"},
           {dup, R"({"DuplicateInstruction":4})"},
           {in_use, R"("AccountInUse")"},
           {instruction_error(1, InstructionErrorKind::InvalidArgument), R"({"InstructionError":[1,"InvalidArgument"]})"},
           {borsh, R"({"InstructionError":[0,{"BorshIoError":"x"}]})"},
       }) {
    TransactionMeta m;
    m.error = f.error;
    EXPECT_EQ(event_to_json(legacy_transaction(m))["transaction_meta"]["error"].dump(), f.json);
  }
}

// The encoder writes null for an absent optional, but the decoder must also accept a line without
// the key and give the same message.
TEST(EventJsonTest, AbsentOptionalsMayBeNullOrLeftOut) {
  Json j = event_to_json(legacy_transaction(TransactionMeta{}));
  // Makes sure the key is there as null first, so that erasing it really changes the input.
  ASSERT_TRUE(j["transaction_meta"]["return_data"].is_null());
  j["transaction_meta"].erase("return_data");
  j["transaction_meta"].erase("error");
  j.erase("batched_steps_meta");
  auto back = event_from_json(j);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, legacy_transaction(TransactionMeta{}));
}

TEST(EventJsonTest, DecodingErrorsNameTheField) {
  const std::string tx = event_to_json_line(legacy_transaction(rich_meta()));
  const std::string account = event_to_json_line(account_event({1}, 1, false));
  // Parses a valid line, applies one change and writes it out again, so the error can come from
  // that change alone.
  auto edit = [](const std::string& line, auto&& change) {
    Json j = Json::parse(line);
    change(j);
    return j.dump();
  };
  struct Case {
    std::string line;
    std::string error;
  };
  // Paths use dots for members and brackets for list positions. The values sit just outside what
  // is allowed: 256 for a byte, characters that base58 leaves out, "111" which decodes to 3 bytes
  // instead of 32, and base64 lacking one padding character.
  const std::vector<Case> cases = {
      {"{\"type\":\"slot\"", "invalid JSON"},
      {"[1,2]", "expected a JSON object"},
      {R"({"slot":1})", "type: missing"},
      {R"({"type":"entry"})", "type: unknown event type `entry`"},
      {R"({"type":"slot","slot":1,"parent":0,"slot_status":"Rooted"})", "slot_status: unknown slot status `Rooted`"},
      {R"({"type":"slot","slot":-1,"parent":0,"slot_status":"Dead"})", "slot: expected an integer in 0.."},
      {R"({"type":"slot","slot":"1","parent":0,"slot_status":"Dead"})", "slot: expected an integer"},
      {R"({"type":"slot","slot":1.5,"parent":0,"slot_status":"Dead"})", "slot: expected an integer"},
      {edit(account, [](Json& j) { j.erase("write_version"); }), "write_version: missing"},
      {edit(account, [](Json& j) { j["pubkey"] = "0OIl"; }), "pubkey: expected base58 text of 32 bytes"},
      {edit(account, [](Json& j) { j["owner"] = "111"; }), "owner: expected base58 text of 32 bytes"},
      {edit(account, [](Json& j) { j["data"] = "Zg="; }), "data: expected base64 text"},
      {edit(account, [](Json& j) { j["executable"] = 1; }), "executable: expected true or false"},
      {edit(tx, [](Json& j) { j["message"]["instructions"][1]["accounts"][0] = 256; }),
       "message.instructions[1].accounts[0]: expected an integer in 0..255"},
      {edit(tx, [](Json& j) { j["message"]["version"] = "v0"; }), "message.version: unknown message version `v0`"},
      {edit(tx, [](Json& j) { j["message"]["header"] = 3; }), "message.header: expected an object"},
      {edit(tx, [](Json& j) { j["signatures"][1] = "not base58!"; }), "signatures[1]: expected base58 text"},
      {edit(tx, [](Json& j) { j["transaction_meta"]["inner_instructions"][0]["index"] = 300; }),
       "transaction_meta.inner_instructions[0].index: expected an integer in 0..255"},
      {edit(tx, [](Json& j) { j["transaction_meta"]["inner_instructions"][0]["instructions"][0]["stack_height"] = -1; }),
       "transaction_meta.inner_instructions[0].instructions[0].stack_height: expected an integer in 0..4294967295"},
      {edit(tx, [](Json& j) { j["transaction_meta"]["error"] = "NoSuchError"; }),
       "transaction_meta.error: unknown transaction error `NoSuchError`"},
      {edit(tx, [](Json& j) { j["transaction_meta"]["error"] = "InstructionError"; }),
       "transaction_meta.error: `InstructionError` needs its payload"},
      {edit(tx, [](Json& j) { j["transaction_meta"]["error"] = Json::parse(R"({"AccountInUse":null})"); }),
       "transaction_meta.error: `AccountInUse` carries no payload"},
      {edit(tx, [](Json& j) { j["transaction_meta"]["error"] = Json::parse(R"({"InstructionError":[1]})"); }),
       "transaction_meta.error.InstructionError: expected [instruction index, instruction error]"},
      {edit(tx, [](Json& j) { j["transaction_meta"]["error"] = Json::parse(R"({"InstructionError":[1,"Custom"]})"); }),
       "transaction_meta.error.InstructionError[1]: `Custom` needs its payload"},
      {edit(tx, [](Json& j) {
         // This kind keeps its number under account_index, so an object that has just index counts
         // as lacking the field.
         j["transaction_meta"]["error"] = Json::parse(R"({"InsufficientFundsForRent":{"index":1}})");
       }),
       "transaction_meta.error.InsufficientFundsForRent.account_index: missing"},
      {edit(tx, [](Json& j) { j["transaction_meta"]["return_data"]["data"] = 5; }),
       "transaction_meta.return_data.data: expected a string"},
  };
  for (const auto& c : cases) {
    auto r = event_from_json_line(c.line);
    ASSERT_FALSE(r) << c.line;
    // Matches part of the message, so an expected text may stop before the allowed range or the
    // parser's own details.
    EXPECT_THAT(r.error(), ::testing::HasSubstr(c.error)) << c.line;
  }
}

TEST(EventJsonTest, BatchedStepErrorsNameTheStep) {
  Json j = event_to_json(batched_transaction());
  j["message"]["steps"][0]["source"] = "Program";
  auto r = event_from_json(j);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("message.steps[0].source: unknown step source `Program`"));

  // Starts again from an undamaged event; otherwise the bad step source could be reported in place
  // of the missing fee.
  j = event_to_json(batched_transaction());
  j["batched_steps_meta"][1]["meta"].erase("fee");
  r = event_from_json(j);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("batched_steps_meta[1].meta.fee: missing"));
}

// A JSON string must be valid Unicode, so this is a case where the text does not come back as it
// went in. Each of the two bad bytes becomes U+FFFD, which is EF BF BD in UTF-8: 2 bytes go in and
// 6 come out.
TEST(EventJsonTest, InvalidUtf8TextIsReplacedNotThrown) {
  Message m{BlockMeta{0, 1, std::string("\xff\xfe"), "ok", std::nullopt, 0, 0, 0}};
  std::string line = event_to_json_line(m);
  auto back = event_from_json_line(line);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->block_meta()->parent_blockhash, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Base64Test, EncodesAndDecodesStandardVectors) {
  // The inputs grow from 0 to 6 bytes, which covers each padding length. The last one gives its
  // length of 3 explicitly, since its zero byte would otherwise end the string; its text also uses
  // the slash of the standard alphabet.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, coded] : vectors) {
    Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), coded);
    EXPECT_EQ(base64_decode(coded), bytes) << coded;
  }
  // Each byte value once. 256 is 85 groups of three and one byte over, so the padded ending is
  // covered as well.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

// Each byte sequence has one accepted spelling. "Zh==" would give the same byte as "Zg==" but has
// a bit set among the four unused ones, and "Zm9=" likewise among its two. The others have
// missing, misplaced or excess padding, white space, or a dash from the URL alphabet.
TEST(Base64Test, RejectsNonCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "=Zm9"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace zov::client
