/*
 * Checks how filter settings turn into typed filters, both from option fields and from JSON text,
 * and how host:port strings and base58 keys and signatures are parsed. Each parser returns either
 * a value or an error text; where the wording matters, a test searches that text for the part that
 * points at the bad input. Several tests loop over small tables and parse afresh for each row, so
 * one row cannot influence the next.
 */
#include "client/filter_options.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include "sdk/pubkey.hpp"

namespace zov::client {
namespace {

namespace common = zov_geyser_common;
const std::string kOwner = "Vote111111111111111111111111111111111111111";

TEST(FilterOptionsTest, OptionsBuildTheFiltersTheyName) {
  FilterOptions o;
  o.slots = true;
  o.owners = {kOwner};
  o.datasize = 165;
  o.memcmp = {"4:2"};  // base58 "2" is the byte 0x01
  o.tx_accounts = {kOwner};
  o.details = "message,steps";
  auto f = filters_from_options(o);
  ASSERT_TRUE(f) << f.error();
  // Owner, datasize and memcmp merge into one account filter, so the six settings above give three
  // filters, in the order slot, account, transaction.
  ASSERT_EQ(f->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<common::filter_kind::Slot>((*f)[0].value));
  const auto& acc = std::get<common::filter_kind::Account>((*f)[1].value).filter;
  EXPECT_EQ(acc.owner->to_base58(), kOwner);
  // The datasize condition takes index 0 and the memcmp index 1, whatever their kinds; the lookup
  // below relies on that order.
  ASSERT_EQ(acc.filters->size(), 2u);
  const auto& memcmp = std::get<common::account_filter_type::Memcmp>((*acc.filters)[1]).filter;
  EXPECT_EQ(memcmp.offset, 4u);
  EXPECT_EQ(memcmp.data.bytes(), std::vector<uint8_t>{1});
  const auto& tx = std::get<common::filter_kind::FilterTransaction>((*f)[2].value).filter;
  // A details list switches on just the parts it names: message is the first flag, steps the
  // fourth, and the two between stay false.
  EXPECT_EQ(tx.output_type, (common::TransactionDetails{true, false, false, true}));

  // Resetting drops the settings above, so the filter checked at index 0 can come only from
  // addresses combined with exclude.
  o = {};
  o.addresses = {kOwner};
  o.exclude = true;
  f = filters_from_options(o);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::holds_alternative<common::filter_kind::AccountsExcluding>((*f)[0].value));
}

TEST(FilterOptionsTest, BadOptionsAreClearErrors) {
  struct Case {
    FilterOptions options;
    std::string error_part;
  };
  // Each row is valid except for one thing. bad_memcmp has an owner, so the error must come from
  // the offset "x" and not from a missing owner; orphan_datasize fails precisely because its size
  // condition has no owner to attach to.
  FilterOptions none, bad_owner, orphan_datasize, bad_memcmp, bad_details;
  bad_owner.owners = {"not-base58-0OIl"};
  orphan_datasize.datasize = 3;
  bad_memcmp.owners = {kOwner};
  bad_memcmp.memcmp = {"x:2"};
  bad_details.all_transactions = true;
  bad_details.details = "message,bogus";
  for (const auto& c : {Case{none, "no filter given"}, Case{bad_owner, "--owner"},
                        Case{orphan_datasize, "--owner"}, Case{bad_memcmp, "memcmp"},
                        Case{bad_details, "bogus"}}) {
    auto f = filters_from_options(c.options);
    ASSERT_FALSE(f) << c.error_part;
    EXPECT_NE(f.error().find(c.error_part), std::string::npos) << f.error();
  }
}

TEST(FilterOptionsTest, JsonFileForm) {
  // The quote just before each )" belongs to the JSON, opening the string that kOwner fills; the
  // next raw literal starts with the closing quote. A datasize of 0 is accepted.
  auto f = filters_from_json(R"([{"slot": {}}, {"accounts_excluding": {"owner": ")" + kOwner +
                             R"(", "filters": [{"datasize": 0}]}},
      {"transaction": {"account": ")" + kOwner + R"(", "details": {"inner_instructions": false}}}])");
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->size(), 3u);
  const auto& tx = std::get<common::filter_kind::FilterTransaction>((*f)[2].value).filter;
  // Unlike the option list, JSON details start with every part on: naming inner_instructions as
  // false clears the second flag alone.
  EXPECT_EQ(tx.output_type, (common::TransactionDetails{true, false, true, true}));
  for (std::string bad : {"{}", "[{\"nope\": {}}]", "[{\"account\": {\"owner\": 5}}]", "[1]", "not json"})
    EXPECT_FALSE(filters_from_json(bad)) << bad;
}

TEST(FilterOptionsTest, JsonSizesAndOffsetsAreWholeNonNegativeNumbers) {
  // Converted carelessly to an unsigned integer, -1 would become 18446744073709551615 and 1.5
  // would become 1, giving a filter that quietly matches something else.
  for (std::string condition : {R"({"datasize": -1})", R"({"datasize": 1.5})", R"({"memcmp": {"offset": -1, "bytes": "2"}})",
                                R"({"memcmp": {"offset": 2.5, "bytes": "2"}})"}) {
    SCOPED_TRACE(condition);
    const std::string text = R"([{"account": {"owner": ")" + kOwner + R"(", "filters": [)" + condition + "]}}]";
    auto f = filters_from_json(text);
    EXPECT_FALSE(f) << "accepted as " << (f ? "a filter" : "");
  }
}

TEST(FilterOptionsTest, SocketAddresses) {
  EXPECT_EQ(parse_socket_address("127.0.0.1:10800")->port(), 10800);
  EXPECT_TRUE(parse_socket_address("[::1]:1")->address().is_v6());
  // In turn: no port, a bracketed address without a port, a name under the reserved .invalid
  // domain, a port above 65535, text after the bracket, and an empty host.
  for (auto bad : {"127.0.0.1", "[::1]", "no-such-host.invalid:1", "1.2.3.4:99999", "[::1]x1", ":1"})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  // Host names go through the system's resolver, which a bare root may lack
  // an /etc/hosts for.
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, nullptr, &found) != 0) GTEST_SKIP() << "this machine cannot resolve localhost";
  ::freeaddrinfo(found);
  auto named = parse_socket_address("localhost:10800");
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(named->address().is_loopback());
  EXPECT_EQ(named->port(), 10800);
}

TEST(FilterOptionsTest, KeysAndSignaturesAreCheckedForAlphabetAndLength) {
  // A typed Ed25519 signature: the kind byte 0, then 64 bytes.
  const std::string typed_ed25519 = kelnor::base58_encode(std::vector<uint8_t>(65, 0).data(), 65);
  std::vector<uint8_t> bare(64, 7);
  std::vector<uint8_t> unknown_kind(65, 9);
  // The kind byte is part of the length: 65 bytes would suit kind 0 but are one short for kind 16,
  // so this reaches the length check and not the unknown-kind one.
  std::vector<uint8_t> short_eth(65, 0);
  short_eth[0] = 16;  // Secp256k1ETH is 66 bytes
  struct Case {
    const char* name;
    std::string signature;
    std::string error_part;  // empty: accepted
  };
  const Case cases[] = {
      {"typed Ed25519", typed_ed25519, ""},
      {"bare 64 bytes", kelnor::base58_encode(bare.data(), bare.size()), "64 bytes, a bare Ed25519 signature"},
      {"unknown kind", kelnor::base58_encode(unknown_kind.data(), unknown_kind.size()), "no signature kind"},
      {"wrong length for its kind", kelnor::base58_encode(short_eth.data(), short_eth.size()),
       "of kind 16 is 66 bytes"},
      {"outside the alphabet", "3l5", "'l' at position 2 of 3l5 is not a base58 character"},
      {"empty", "", "signature: empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterOptions o;
    o.tx_signatures = {c.signature};
    auto f = filters_from_options(o);
    // An empty string is found in any text, so accepted rows need their own branch instead of the
    // search below.
    if (c.error_part.empty()) {
      EXPECT_TRUE(f) << f.error();
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().find(c.error_part), std::string::npos) << f.error();
  }

  EXPECT_TRUE(parse_public_key(kOwner, "--server-key"));
  // These seven characters are all in the alphabet but decode to 5 bytes, so the length check must
  // answer. The second argument is the label that opens the error text.
  auto short_key = parse_public_key("Vote111", "--server-key");
  ASSERT_FALSE(short_key);
  EXPECT_NE(short_key.error().find("--server-key: Vote111 is 5 bytes; a public key is 32"), std::string::npos)
      << short_key.error();
  // Positions in the message count from 1: the '0' follows the four letters of "Vote".
  auto bad_char = parse_public_key("Vote0111", "--owner");
  ASSERT_FALSE(bad_char);
  EXPECT_NE(bad_char.error().find("'0' at position 5"), std::string::npos) << bad_char.error();
}

}  // namespace
}  // namespace zov::client
