/*
 * Checks that configuration text is read into a Config with the right defaults, or refused with an
 * exact message. load_from_str is run over tables of accepted and rejected JSON; an accepted case
 * starts from defaults(), applies its own change and compares the whole Config, so a stray change
 * in another field fails too. load_from_file covers what needs a real file: paths resolved beside
 * it, open errors, the UTF-8 check, the path in messages and the warnings about skipped keys. Its
 * tests write into a temporary directory that lives as long as the fixture.
 */
#include "common/config_loader.hpp"
#include "sdk/pubkey.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testkit/temp_dir.hpp"

namespace geyser {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of the
// error type. Failed comparisons then show the error's text.
void PrintTo(const GeyserPluginError& error, std::ostream* os) { *os << error.to_string(); }
}  // namespace geyser

namespace zov_geyser_common {
namespace {

using geyser::GeyserPluginError;

// A minimal accepted file whose `quic_plugin` object holds `body`.
std::string with_plugin(const std::string& body) { return R"({"libpath": "lib.so", "quic_plugin": {)" + body + "}}"; }
// 43 characters of base58 that decode to 32 bytes, so it is accepted as a subscriber key. Its
// length enters an expected column: in SubscriberKeyTwice the second quoted copy ends at 62 + 45 +
// 2 + 45 = 154.
const std::string kVoteProgram = "Vote111111111111111111111111111111111111111";

// What with_plugin("") should load as: the libpath is the one in the wrapper and the rest comes
// from the member defaults of Config. Changing the path in one place means changing it in the
// other.
Config defaults() {
  Config config;
  config.libpath = "lib.so";
  return config;
}

// Spells the defaults out as literals, because the tests built on defaults() take them from Config
// itself and would go along with a changed value.
TEST(ConfigLoaderTest, EmptyPluginObjectYieldsEveryDefault) {
  auto config = load_from_str(with_plugin(""));
  // Has to be an ASSERT: the lines below read through config, which holds no value after a failed
  // load. The detail tells why the load failed.
  ASSERT_TRUE(config) << config.error().detail;
  const ConfigQuicPlugin& p = config->quic_plugin;
  EXPECT_EQ(config->libpath, "lib.so");
  EXPECT_EQ(p.log_level, "info");
  EXPECT_EQ(p.address, asio::ip::udp::endpoint(asio::ip::address_v6::any(), 10800));
  EXPECT_FALSE(p.metrics_address);
  EXPECT_EQ(p.quic_parameters.max_number_of_streams_per_client, 32u);
  // 25165824 is 24 * 1024 * 1024.
  EXPECT_EQ(p.quic_parameters.recieve_window_size, 25165824u);
  EXPECT_EQ(p.quic_parameters.connection_timeout, 10u);
  EXPECT_EQ(p.quic_parameters.max_number_of_connections, 10u);
  EXPECT_EQ(p.quic_parameters.max_ack_delay, 25u);
  EXPECT_EQ(p.quic_parameters.ack_exponent, 3u);
  EXPECT_EQ(p.quic_parameters.cc_algorithm, "cubic");
  // One expectation covers five flags, so a failure here does not tell which of them is off.
  EXPECT_TRUE(p.quic_parameters.enable_pacing && p.quic_parameters.incremental_priority &&
              p.quic_parameters.enable_gso && p.quic_parameters.discover_pmtu &&
              p.quic_parameters.disconnect_laggy_client);
  EXPECT_EQ(p.compression_parameters.compression_type, CompressionType(compression_kind::Lz4Fast{8}));
  EXPECT_EQ(p.number_of_retries, 100u);
  EXPECT_TRUE(p.allow_accounts);
  EXPECT_FALSE(p.allow_accounts_at_startup);
  EXPECT_TRUE(p.build_blocks_with_accounts);
  EXPECT_FALSE(p.dictionary_compression_config.disable_dictionary);
  EXPECT_EQ(p.dictionary_compression_config.update_interval_secs, 60u);
  EXPECT_EQ(p.dictionary_compression_config.min_samples_for_training, 125u);
  EXPECT_EQ(p.dictionary_compression_config.max_dictionary_size, 65536u);
  EXPECT_EQ(p.dictionary_compression_config.training_window_size, 10000u);
  EXPECT_EQ(p.dictionary_load_path, "dictionaries.bin");
}

// Each key in this text gets a value other than its default, and the numbers within a record
// differ from each other, so a key that is ignored or stored in the wrong member shows up in the
// comparison.
TEST(ConfigLoaderTest, EveryKeyIsRead) {
  auto config = load_from_str(R"({
    "libpath": "/opt/plugin.so",
    "quic_plugin": {
      "log_level": "debug",
      "address": "127.0.0.1:9000",
      "quic_parameters": {
        "max_number_of_streams_per_client": 4, "recieve_window_size": 1000, "connection_timeout": 3,
        "max_number_of_connections": 7, "max_ack_delay": 9, "ack_exponent": 2, "enable_pacing": false,
        "cc_algorithm": "bbr", "incremental_priority": false, "enable_gso": false, "discover_pmtu": false,
        "disconnect_laggy_client": false
      },
      "compression_parameters": {"compression_type": "None"},
      "number_of_retries": 18446744073709551615,
      "allow_accounts": false,
      "allow_accounts_at_startup": true,
      "build_blocks_with_accounts": false,
      "dictionary_compression_config": {
        "disable_dictionary": true, "update_interval_secs": 5, "min_samples_for_training": 6,
        "max_dictionary_size": 7, "training_window_size": 8
      },
      "dictionary_load_path": "d.bin"
    }
  })");
  ASSERT_TRUE(config) << config.error().detail;
  Config expected = defaults();
  expected.libpath = "/opt/plugin.so";
  ConfigQuicPlugin& p = expected.quic_plugin;
  p.log_level = "debug";
  p.address = {asio::ip::make_address("127.0.0.1"), 9000};
  // The values are positional and follow the order of the members, with enable_pacing seventh and
  // cc_algorithm eighth. Neighbouring flags have the same type, so a reordering among them would
  // not be caught by the compiler.
  p.quic_parameters = {4, 1000, 3, 7, 9, 2, false, "bbr", false, false, false, false};
  p.compression_parameters.compression_type = compression_kind::None{};
  // The largest 64-bit value shows that the number does not pass through a double, which cannot
  // hold it exactly.
  p.number_of_retries = UINT64_MAX;
  p.allow_accounts = false;
  p.allow_accounts_at_startup = true;
  p.build_blocks_with_accounts = false;
  p.dictionary_compression_config = {true, 5, 6, 7, 8};
  // Stays as written, because load_from_str has no file whose directory it could be resolved
  // against; load_from_file does that step.
  p.dictionary_load_path = "d.bin";
  EXPECT_EQ(*config, expected);
}

// One accepted text and the way its result differs from defaults(). The name becomes part of the
// GoogleTest name, so it must be unique within its table and consist of letters, digits and
// underscores.
struct AcceptCase {
  std::string name;
  std::string text;
  std::function<void(Config&)> change;  // applied to defaults() to get the expected value
};
// Test names and failure messages show the case by its name.
void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.name; }

// Has no members of its own; it ties the parameter type to the suite name that TEST_P and the
// instantiation share.
class ConfigAcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(ConfigAcceptTest, Parses) {
  auto config = load_from_str(GetParam().text);
  ASSERT_TRUE(config) << config.error().detail;
  Config expected = defaults();
  // A change that does nothing means the text must give exactly the defaults, as in TopLevelArray
  // and TrailingWhitespace.
  GetParam().change(expected);
  EXPECT_EQ(*config, expected);
}

// Spares the case lambdas the long member path.
void set_compression(Config& c, CompressionType type) { c.quic_plugin.compression_parameters.compression_type = type; }

// Other spellings that must load. A record may be an object or an array of its fields in order,
// and the arrays for quic_plugin, quic_parameters and dictionary_compression_config may stop
// early, the rest keeping defaults. Parameter records skip unknown keys. A variant without a
// payload may be a string or an object holding null. A CPU list comes out ascending without
// repeats: 8,0-3,2,5-5 gives 0, 1, 2, 3, 5, 8. The function at the end names the tests; without it
// they would be numbered.
INSTANTIATE_TEST_SUITE_P(
    Forms, ConfigAcceptTest,
    testing::Values(
        AcceptCase{"TopLevelArray", R"(["lib.so", {}])", [](Config&) {}},
        AcceptCase{"PluginArrayWithTrailingDefaults", R"({"libpath": "lib.so", "quic_plugin": ["warn", "[::1]:1"]})",
                   [](Config& c) {
                     // Elements fill the fields in order, so the first is log_level and the second
                     // is address.
                     c.quic_plugin.log_level = "warn";
                     c.quic_plugin.address = {asio::ip::make_address("::1"), 1};
                   }},
        AcceptCase{"EmptyPluginArray", R"(["lib.so", []])", [](Config&) {}},
        AcceptCase{"IdentityAndSubscribers",
                   with_plugin(R"("identity_key_path": "id.pem", "allowed_subscribers": [")" + kVoteProgram + R"("])"),
                   [](Config& c) {
                     // A relative path is kept as given here, since no file location is known.
                     c.quic_plugin.identity_key_path = "id.pem";
                     // The config holds the decoded key bytes and not the base58 text, so the
                     // expected value is decoded as well.
                     c.quic_plugin.allowed_subscribers = {kelnor::Pubkey::from_base58(kVoteProgram)->bytes};
                   }},
        AcceptCase{"NestedArrays", with_plugin(R"("quic_parameters": [1, 2], "dictionary_compression_config": [true],
                                                  "compression_parameters": ["None"])"),
                   [](Config& c) {
                     // [1, 2] reaches only the first two of the twelve fields and [true] only the
                     // first of its record; the fields after them must keep their defaults.
                     c.quic_plugin.quic_parameters.max_number_of_streams_per_client = 1;
                     c.quic_plugin.quic_parameters.recieve_window_size = 2;
                     c.quic_plugin.dictionary_compression_config.disable_dictionary = true;
                     set_compression(c, compression_kind::None{});
                   }},
        AcceptCase{"PartialNestedObjectKeepsOtherDefaults", with_plugin(R"("quic_parameters": {"enable_gso": false})"),
                   [](Config& c) { c.quic_plugin.quic_parameters.enable_gso = false; }},
        AcceptCase{"UnknownKeysSkippedInParameterRecords",
                   with_plugin(R"("quic_parameters": {"future": [1, {"a": null}], "future": "again", "ack_exponent": 4},
                                  "compression_parameters": {"x": 1, "compression_type": "None"},
                                  "dictionary_compression_config": {"y": {"z": []}})"),
                   [](Config& c) {
                     // Only ack_exponent takes effect here. The unknown key future may even appear
                     // twice, whereas repeating a known key is a fault, as
                     // DuplicateInSkippingRecord shows.
                     c.quic_plugin.quic_parameters.ack_exponent = 4;
                     set_compression(c, compression_kind::None{});
                   }},
        AcceptCase{"NoneAsObject", with_plugin(R"("compression_parameters": {"compression_type": {"None": null}})"),
                   [](Config& c) { set_compression(c, compression_kind::None{}); }},
        AcceptCase{"Lz4FastNegative", with_plugin(R"("compression_parameters": {"compression_type": {"Lz4Fast": -2147483648}})"),
                   [](Config& c) { set_compression(c, compression_kind::Lz4Fast{INT32_MIN}); }},
        AcceptCase{"ZstdWithNameString",
                   with_plugin(R"("compression_parameters": {"compression_type": {"ZstdDictionary": [7, "Books"]}})"),
                   [](Config& c) { set_compression(c, compression_kind::ZstdDictionary{7, DictionaryType::Books}); }},
        AcceptCase{"ZstdWithNameObject",
                   with_plugin(R"("compression_parameters": {"compression_type": {"ZstdDictionary": [0, {"EventHeap": null}]}})"),
                   [](Config& c) { set_compression(c, compression_kind::ZstdDictionary{0, DictionaryType::EventHeap}); }},
        AcceptCase{"AddressForms", with_plugin(R"("address": "[fe80::1%3]:65535")"),
                   [](Config& c) {
                     // The address is parsed without its zone and the scope id is set separately:
                     // the number after the percent sign, 3, must arrive there. Zones given by
                     // name are refused, see SocketAddressSyntax. 65535 is the highest port that
                     // loads.
                     asio::ip::address_v6 address = asio::ip::make_address_v6("fe80::1");
                     address.scope_id(3);
                     c.quic_plugin.address = {address, 65535};
                   }},
        AcceptCase{"MetricsAddress", with_plugin(R"("metrics_address": "0.0.0.0:9100")"),
                   [](Config& c) {
                     // This is a TCP endpoint, unlike the UDP one in address, and it has to be
                     // IPv4; the IPv6 form is in the table of rejected texts.
                     c.quic_plugin.metrics_address = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 9100);
                   }},
        AcceptCase{"CpuList", with_plugin(R"("cpu_affinity": "8,0-3,2,5-5")"),
                   [](Config& c) { c.quic_plugin.cpu_affinity = {0, 1, 2, 3, 5, 8}; }},
        AcceptCase{"TrailingWhitespace", with_plugin("") + " \n\t\r\n", [](Config&) {}}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

// One refused text and the complete detail expected for it, position included. The name follows
// the same rules as in AcceptCase.
struct RejectCase {
  std::string name;
  std::string text;
  std::string message;  // the ConfigFileReadError detail
};
// GoogleTest prints the parameter along with a failure; showing the name alone keeps the JSON text
// and the long message out of that line.
void PrintTo(const RejectCase& c, std::ostream* out) { *out << c.name; }

class ConfigRejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(ConfigRejectTest, ReportsFaultWithPosition) {
  auto config = load_from_str(GetParam().text);
  // Must stop the test, because after a successful load there is no error for the next lines to
  // read.
  ASSERT_FALSE(config);
  // The kind is checked apart from the text: faults in the content are read errors, while a file
  // that cannot be opened has a kind of its own.
  EXPECT_EQ(config.error().kind, GeyserPluginError::Kind::ConfigFileReadError);
  EXPECT_EQ(config.error().detail, GetParam().message);
}

// Each text must fail with exactly this message. Columns count from 1, and a wrong value is placed
// at its last character. with_plugin puts 38 characters before the body, so in BoolFromNull the
// key, colon and space end at column 56 and the four letters of null at 60. What only shows once a
// record is complete, such as a missing field or a wrong array length, is placed at its closing
// brace or bracket. Changing the wrapper or the spacing of a body therefore shifts these numbers.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigRejectTest,
    testing::Values(
        // Required keys, unknown and repeated keys.
        RejectCase{"MissingLibpath", "{}", "missing field `libpath` at line 1 column 2"},
        RejectCase{"MissingPlugin", R"({"libpath": "x"})", "missing field `quic_plugin` at line 1 column 16"},
        RejectCase{"UnknownTopLevelKey", R"({"libpath": "x", "quic_plugin": {}, "extra": 1})",
                   "unknown field `extra`, expected `libpath`, `quic_plugin` at line 1 column 43"},
        RejectCase{"UnknownPluginKey", with_plugin(R"("enable_gso": true)"),
                   "unknown field `enable_gso`, expected `log_level`, `address`, `quic_parameters`, "
                   "`compression_parameters`, `number_of_retries`, `allow_accounts`, `allow_accounts_at_startup`, "
                   "`build_blocks_with_accounts`, `dictionary_compression_config`, `dictionary_load_path`, "
                   "`max_backlog_bytes`, `metrics_address`, `identity_key_path`, `allowed_subscribers`, "
                   "`max_subscribers`, `max_filters_per_subscriber`, `max_filter_bytes_per_subscriber`, `cpu_affinity` at line 1 "
                   "column 50"},
        // Subscriber keys: base58 text for 32 bytes, each once, at least one.
        RejectCase{"SubscriberKeyNotBase58", with_plugin(R"("allowed_subscribers": ["Vote0"])"),
                   R"(invalid public key "Vote0": expected base58 text for 32 bytes at line 1 column 69)"},
        RejectCase{"SubscriberKeyTooShort", with_plugin(R"("allowed_subscribers": ["Vote111"])"),
                   R"(invalid public key "Vote111": expected base58 text for 32 bytes at line 1 column 71)"},
        RejectCase{"SubscriberKeyTwice",
                   with_plugin(R"("allowed_subscribers": [")" + kVoteProgram + R"(", ")" + kVoteProgram + R"("])"),
                   R"(public key ")" + kVoteProgram + R"(" given twice at line 1 column 154)"},
        RejectCase{"SubscriberKeyNumber", with_plugin(R"("allowed_subscribers": [5])"),
                   "invalid type: integer `5`, expected a base58 public key at line 1 column 63"},
        RejectCase{"SubscriberKeysNotArray", with_plugin(R"("allowed_subscribers": "x")"),
                   R"(invalid type: string "x", expected a non-empty array of base58 Ed25519 public keys at line 1 )"
                   "column 64"},
        // CPU lists: numbers and ascending ranges below 1024, comma-separated.
        RejectCase{"CpuListEmpty", with_plugin(R"("cpu_affinity": "")"), R"(invalid CPU list "": expected a list of CPUs such as "0-3,8" at line 1 column 56)"},
        RejectCase{"CpuListOpenRange", with_plugin(R"("cpu_affinity": "0-")"), R"(invalid CPU list "0-": expected a list of CPUs such as "0-3,8" at line 1 column 58)"},
        RejectCase{"CpuListTrailingComma", with_plugin(R"("cpu_affinity": "1,")"), R"(invalid CPU list "1,": expected a list of CPUs such as "0-3,8" at line 1 column 58)"},
        RejectCase{"CpuListSpace", with_plugin(R"("cpu_affinity": "1, 2")"), R"(invalid CPU list "1, 2": expected a list of CPUs such as "0-3,8" at line 1 column 60)"},
        RejectCase{"CpuListBackwards", with_plugin(R"("cpu_affinity": "3-1")"), R"(invalid CPU list "3-1": the range 3-1 runs backwards at line 1 column 59)"},
        RejectCase{"CpuListBeyondTheLast", with_plugin(R"("cpu_affinity": "2-1024")"), R"(invalid CPU list "2-1024": CPU 1024 is beyond the last, 1023 at line 1 column 62)"},
        RejectCase{"CpuListNumber", with_plugin(R"("cpu_affinity": 4)"), R"(invalid type: integer `4`, expected a list of CPUs such as "0-3,8" at line 1 column 55)"},
        RejectCase{"EmptyIdentityKeyPath", with_plugin(R"("identity_key_path": "")"),
                   "invalid value: empty string, expected a file path at line 1 column 61"},
        RejectCase{"NoSubscriberKeys", with_plugin(R"("allowed_subscribers": [])"),
                   "invalid length 0, expected a non-empty array of base58 Ed25519 public keys (leave the key out to "
                   "accept any subscriber) at line 1 column 63"},
        RejectCase{"DuplicateTopLevelKey", R"({"libpath": "x", "libpath": "y", "quic_plugin": {}})",
                   "duplicate field `libpath` at line 1 column 26"},
        RejectCase{"DuplicateInSkippingRecord",
                   with_plugin(R"("quic_parameters": {"enable_gso": true, "enable_gso": false})"),
                   "duplicate field `enable_gso` at line 1 column 90"},
        RejectCase{"EmptyCompressionParameters", with_plugin(R"("compression_parameters": {})"),
                   "missing field `compression_type` at line 1 column 66"},
        // Wrong JSON types.
        RejectCase{"LibpathNumber", R"({"libpath": 5, "quic_plugin": {}})",
                   "invalid type: integer `5`, expected a string at line 1 column 13"},
        RejectCase{"PluginNumber", R"({"libpath": "x", "quic_plugin": 5})",
                   "invalid type: integer `5`, expected struct ConfigQuicPlugin at line 1 column 33"},
        RejectCase{"RootString", R"("config")", R"(invalid type: string "config", expected struct Config at line 1 column 8)"},
        RejectCase{"BoolFromString", with_plugin(R"("allow_accounts": "yes\"")"),
                   R"(invalid type: string "yes\"", expected a boolean at line 1 column 63)"},
        RejectCase{"BoolFromNull", with_plugin(R"("allow_accounts": null)"),
                   "invalid type: null, expected a boolean at line 1 column 60"},
        RejectCase{"U64FromMap", with_plugin(R"("number_of_retries": {"a": 1})"),
                   "invalid type: map, expected u64 at line 1 column 60"},
        RejectCase{"U64FromFloat", with_plugin(R"("number_of_retries": 1.5)"),
                   "invalid type: floating point `1.5`, expected u64 at line 1 column 62"},
        RejectCase{"U64FromWholeFloat", with_plugin(R"("number_of_retries": 2.0)"),
                   "invalid type: floating point `2.0`, expected u64 at line 1 column 62"},
        RejectCase{"U64Negative", with_plugin(R"("number_of_retries": -1)"),
                   "invalid value: integer `-1`, expected u64 at line 1 column 61"},
        RejectCase{"StringFromBool", with_plugin(R"("log_level": true)"),
                   "invalid type: boolean `true`, expected a string at line 1 column 55"},
        RejectCase{"RecordFromSequenceOfWrongType", with_plugin(R"("quic_parameters": [true])"),
                   "invalid type: boolean `true`, expected u64 at line 1 column 62"},
        // Array forms.
        RejectCase{"TopLevelArrayTooShort", R"(["x"])",
                   "invalid length 1, expected struct Config with 2 elements at line 1 column 5"},
        RejectCase{"TopLevelArrayTooLong", R"(["x", {}, 3])",
                   "invalid length 3, expected struct Config with 2 elements at line 1 column 12"},
        RejectCase{"EmptyCompressionArray", with_plugin(R"("compression_parameters": [])"),
                   "invalid length 0, expected struct CompressionParameters with 1 element at line 1 column 66"},
        RejectCase{"QuicParametersTooLong", with_plugin(R"("quic_parameters": [1,2,3,4,5,6,true,"c",true,true,true,true,0])"),
                   "invalid length 13, expected struct QuicParameters with 12 elements at line 1 column 101"},
        // Enumerations.
        RejectCase{"UnknownCompression", with_plugin(R"("compression_parameters": {"compression_type": "Zstd"})"),
                   "unknown variant `Zstd`, expected one of `None`, `Lz4Fast`, `ZstdDictionary` at line 1 column 91"},
        RejectCase{"UnknownCompressionKey", with_plugin(R"("compression_parameters": {"compression_type": {"Lz4": 1}})"),
                   "unknown variant `Lz4`, expected one of `None`, `Lz4Fast`, `ZstdDictionary` at line 1 column 91"},
        RejectCase{"PayloadVariantAsString", with_plugin(R"("compression_parameters": {"compression_type": "Lz4Fast"})"),
                   "invalid type: unit variant, expected newtype variant at line 1 column 94"},
        RejectCase{"TupleVariantAsString",
                   with_plugin(R"("compression_parameters": {"compression_type": "ZstdDictionary"})"),
                   "invalid type: unit variant, expected tuple variant at line 1 column 101"},
        RejectCase{"Lz4FastOutOfRange",
                   with_plugin(R"("compression_parameters": {"compression_type": {"Lz4Fast": 2147483648}})"),
                   "invalid value: integer `2147483648`, expected i32 at line 1 column 107"},
        RejectCase{"NoneWithValue", with_plugin(R"("compression_parameters": {"compression_type": {"None": 0}})"),
                   "invalid type: integer `0`, expected unit at line 1 column 95"},
        RejectCase{"ZstdTooShort",
                   with_plugin(R"("compression_parameters": {"compression_type": {"ZstdDictionary": [1]}})"),
                   "invalid length 1, expected tuple variant CompressionType::ZstdDictionary with 2 elements "
                   "at line 1 column 107"},
        RejectCase{"ZstdNotArray",
                   with_plugin(R"("compression_parameters": {"compression_type": {"ZstdDictionary": 1}})"),
                   "invalid type: integer `1`, expected tuple variant CompressionType::ZstdDictionary "
                   "at line 1 column 105"},
        RejectCase{"UnknownDictionaryType",
                   with_plugin(R"("compression_parameters": {"compression_type": {"ZstdDictionary": [1, "Bookz"]}})"),
                   "unknown variant `Bookz`, expected one of `TransactionMessage`, `TransactionInnerInstructions`, "
                   "`UserAccounts`, `Books`, `EventHeap` at line 1 column 115"},
        RejectCase{"DictionaryTypeNumber",
                   with_plugin(R"("compression_parameters": {"compression_type": {"ZstdDictionary": [1, 3]}})"),
                   "invalid type: integer `3`, expected enum DictionaryType at line 1 column 109"},
        RejectCase{"VariantObjectWithTwoKeys",
                   with_plugin(R"("compression_parameters": {"compression_type": {"None": null, "Lz4Fast": 1}})"),
                   "invalid length 2, expected map with a single key at line 1 column 113"},
        // Socket address.
        RejectCase{"AddressNumber", with_plugin(R"("address": 10800)"),
                   "invalid type: integer `10800`, expected socket address at line 1 column 54"},
        RejectCase{"AddressWithoutPort", with_plugin(R"("address": "127.0.0.1")"),
                   "invalid socket address syntax at line 1 column 60"},
        RejectCase{"MetricsAddressNumber", with_plugin(R"("metrics_address": 9100)"),
                   "invalid type: integer `9100`, expected socket address at line 1 column 61"},
        RejectCase{"MetricsAddressHostName", with_plugin(R"("metrics_address": "localhost:9100")"),
                   "invalid socket address syntax at line 1 column 73"},
        RejectCase{"MetricsAddressIpv6", with_plugin(R"("metrics_address": "[::1]:9100")"),
                   "invalid value: an IPv6 address, expected an IPv4 socket address at line 1 column 69"},
        // Syntax and what follows the document.
        RejectCase{"SecondDocument", with_plugin("") + " {}", "trailing characters at line 1 column 42"},
        RejectCase{"TrailingGarbage", with_plugin("") + "\n x", "trailing characters at line 2 column 2"},
        RejectCase{"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
        RejectCase{"MissingComma", R"({"libpath": "x" "quic_plugin": {}})", "expected `,` or `}` at line 1 column 17"},
        RejectCase{"Truncated", "{\"libpath\": \"x\",\n \"quic_plugin\": {", "EOF while parsing an object at line 2 column 17"},
        // A fault before a syntax error is reported first; position counts lines.
        RejectCase{"TypeFaultBeforeTruncation", "{\"libpath\": \"x\",\n \"quic_plugin\": {\n  \"log_level\": 3,",
                   "invalid type: integer `3`, expected a string at line 3 column 16"},
        RejectCase{"UnknownKeyBeforeSyntaxError", R"({"libpath": "x", "bogus": })",
                   "unknown field `bogus`, expected `libpath`, `quic_plugin` at line 1 column 24"},
        RejectCase{"SyntaxErrorInsideSkippedValue", with_plugin(R"("quic_parameters": {"future": [1,,]})"),
                   "expected value at line 1 column 72"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// An address text and the endpoint it stands for; an empty optional means the text must be
// refused.
struct AddressCase {
  std::string text;
  std::optional<asio::ip::udp::endpoint> expected;
};

TEST(ConfigLoaderTest, SocketAddressSyntax) {
  // Accepted are port 0 and bracketed IPv6, the IPv4-mapped form included. Each refused row breaks
  // one rule: a port above 65535, missing, signed or followed by a space; an octet with a leading
  // zero; only three octets; a host name; IPv6 without brackets; brackets with no port or no colon
  // after them; IPv4 in brackets; a zone given by name; no text at all.
  const AddressCase cases[] = {
      {"0.0.0.0:0", asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0)},
      {"192.168.1.20:10800", asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.20"), 10800)},
      {"[::]:10800", asio::ip::udp::endpoint(asio::ip::address_v6::any(), 10800)},
      {"[::ffff:10.0.0.1]:5", asio::ip::udp::endpoint(asio::ip::make_address("::ffff:10.0.0.1"), 5)},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"localhost:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const AddressCase& c : cases) {
    // The text is put between the quotes without escaping, which works as long as no row contains
    // a quote or a backslash.
    auto config = load_from_str(with_plugin("\"address\": \"" + c.text + "\""));
    if (c.expected) {
      ASSERT_TRUE(config) << c.text << ": " << config.error().detail;
      EXPECT_EQ(config->quic_plugin.address, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(config) << c.text;
      // Only the start is compared, because the column that follows depends on the length of the
      // text.
      EXPECT_TRUE(config.error().detail.starts_with("invalid socket address syntax at line 1 column "))
          << c.text << ": " << config.error().detail;
    }
  }
}

TEST(ConfigLoaderTest, ReadErrorDisplayText) {
  auto config = load_from_str("{}");
  ASSERT_FALSE(config);
  // Covers the fixed words that to_string puts around the detail; the tables above compare the
  // detail alone and would not notice a change in them.
  EXPECT_EQ(config.error().to_string(),
            "Error reading config file. Error message: (missing field `libpath` at line 1 column 2)");
}

TEST(ResolveDictionaryPathTest, Table) {
  struct Case {
    const char* config_path;
    const char* dictionary_path;
    const char* expected;
  };
  // A relative path is joined to the directory of the config file, and a leading ./ of that
  // directory is kept. A bare config.json has no directory, so the path stays as it is. A doubled
  // slash before the file name comes out as a single one, and an absolute dictionary path is used
  // unchanged.
  const Case cases[] = {
      {"/etc/zov/config.json", "dictionaries.bin", "/etc/zov/dictionaries.bin"},
      {"conf/config.json", "dictionaries.bin", "conf/dictionaries.bin"},
      {"conf/config.json", "sub/d.bin", "conf/sub/d.bin"},
      {"./config.json", "d.bin", "./d.bin"},
      {"/config.json", "d.bin", "/d.bin"},
      {"config.json", "d.bin", "d.bin"},
      {"conf//config.json", "d.bin", "conf/d.bin"},
      {"/etc/zov/config.json", "/var/lib/d.bin", "/var/lib/d.bin"},
      {"config.json", "/var/lib/d.bin", "/var/lib/d.bin"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_dictionary_path(c.config_path, c.dictionary_path), c.expected)
        << c.config_path << " + " << c.dictionary_path;
}

// A fresh directory for files, removed afterwards.
class ConfigFileTest : public testing::Test {
 protected:
  // Writes a file in the temporary directory and returns its path, so a call can be passed
  // straight to load_from_file.
  std::string write(const std::string& name, const std::string& content) { return temp_.write(name, content); }
  // Has to be declared before dir_: members are initialized in the order of declaration, and dir_
  // is computed from this one.
  zov::testkit::TempDir temp_{"zov_config_test"};
  const std::string dir_ = temp_.path().string();
};

TEST_F(ConfigFileTest, DefaultDictionaryPathIsBesideTheFile) {
  std::string path = write("config.json", with_plugin(""));
  auto config = load_from_file(path);
  ASSERT_TRUE(config) << config.error().detail;
  // The file does not name a dictionary path, so this shows that the built-in default is resolved
  // as well, not only a path that was given.
  EXPECT_EQ(config->quic_plugin.dictionary_load_path, dir_ + "/dictionaries.bin");
}

TEST_F(ConfigFileTest, RelativeAndAbsoluteDictionaryPaths) {
  // The relative path counts from the directory of the config file, not from the working directory
  // of the process, and its own subdirectory is kept.
  auto relative = load_from_file(write("a.json", with_plugin(R"("dictionary_load_path": "data/d.bin")")));
  ASSERT_TRUE(relative) << relative.error().detail;
  EXPECT_EQ(relative->quic_plugin.dictionary_load_path, dir_ + "/data/d.bin");
  // An absolute path must come through without the directory in front.
  auto absolute = load_from_file(write("b.json", with_plugin(R"("dictionary_load_path": "/srv/d.bin")")));
  ASSERT_TRUE(absolute) << absolute.error().detail;
  EXPECT_EQ(absolute->quic_plugin.dictionary_load_path, "/srv/d.bin");
}

TEST_F(ConfigFileTest, IdentityKeyPathIsResolvedLikeTheDictionaryPath) {
  auto relative = load_from_file(write("a.json", with_plugin(R"("identity_key_path": "keys/id.pem")")));
  ASSERT_TRUE(relative) << relative.error().detail;
  EXPECT_EQ(relative->quic_plugin.identity_key_path, dir_ + "/keys/id.pem");
  // Without the key the path must remain empty. Joining it to the directory like any relative path
  // would turn it into the directory itself, and the setting would then look as if it had been
  // given.
  auto absent = load_from_file(write("b.json", with_plugin("")));
  ASSERT_TRUE(absent) << absent.error().detail;
  EXPECT_EQ(absent->quic_plugin.identity_key_path, "") << "no key file: a fresh identity per load";
}

TEST_F(ConfigFileTest, OpenErrors) {
  // The detail is the path followed by the system's text and number for the error, as Linux
  // reports them: 2 for a file that does not exist and 21 for a directory.
  auto missing = load_from_file(dir_ + "/absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            GeyserPluginError::config_file_open(dir_ + "/absent.json: No such file or directory (os error 2)"));
  // The text around the detail differs from that of a read error in its wording and in the full
  // stop after the bracket.
  EXPECT_EQ(missing.error().to_string(), "Error opening config file. Error detail: (" + dir_ +
                                             "/absent.json: No such file or directory (os error 2)).");

  // On Linux a directory can be opened for reading, and it is the first read that fails. The
  // result must still be reported as an open error with the path in front.
  auto directory = load_from_file(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), GeyserPluginError::config_file_open(dir_ + ": Is a directory (os error 21)"));
}

TEST_F(ConfigFileTest, InvalidUtf8IsAnOpenError) {
  // Each entry breaks UTF-8 in its own way: a byte that cannot occur, an overlong form of the
  // slash, the surrogate U+D800, a three-byte character cut short, and a code point above
  // U+10FFFF.
  const std::string bad_sequences[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"};
  for (const std::string& bad : bad_sequences) {
    // The same file is written anew for each entry. The text around the inserted bytes is plain
    // ASCII, so only those bytes can be the reason for the refusal.
    auto config = load_from_file(write("bad.json", with_plugin("\"log_level\": \"" + bad + "\"")));
    ASSERT_FALSE(config);
    // The message has the path but no line or column, since the fault counts as an open error and
    // not as one in the JSON.
    EXPECT_EQ(config.error(), GeyserPluginError::config_file_open(dir_ + "/bad.json: stream did not contain valid UTF-8"));
  }
  // Characters of two, three and four bytes must be accepted and reach the config byte for byte.
  auto fine = load_from_file(write("good.json", with_plugin("\"log_level\": \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"")));
  ASSERT_TRUE(fine) << fine.error().detail;
  EXPECT_EQ(fine->quic_plugin.log_level, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST_F(ConfigFileTest, ReadErrorsCarryThePosition) {
  auto config = load_from_file(write("c.json", "{\n  \"libpath\": \"x\",\n  \"quic_plugin\": {\"x\": 1}\n}\n"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), GeyserPluginError::config_file_read(
                                "unknown field `x`, expected `log_level`, `address`, `quic_parameters`, "
                                "`compression_parameters`, `number_of_retries`, `allow_accounts`, "
                                "`allow_accounts_at_startup`, `build_blocks_with_accounts`, "
                                "`dictionary_compression_config`, `dictionary_load_path`, `max_backlog_bytes`, "
                                "`metrics_address`, `identity_key_path`, `allowed_subscribers`, `max_subscribers`, "
                                "`max_filters_per_subscriber`, `max_filter_bytes_per_subscriber`, `cpu_affinity` at line 3 column 21 in " +
                                dir_ + "/c.json"));
}

// A misspelt key inside a nested object is skipped, as before, and named in a
// warning with its position; known keys and the other records give none.
TEST_F(ConfigFileTest, SkippedKeysAreWarnedAbout) {
  std::vector<std::string> warnings;
  // The warnings come back through the optional second argument, which the other tests leave out.
  // A skipped key must not make the load fail.
  auto config = load_from_file(write("w.json", R"({"libpath": "x", "quic_plugin": {
  "quic_parameters": {"recieve_window_size": 1000, "recieve_windw_size": 5},
  "compression_parameters": {"compression_type": "None", "level": {"a": [1]}},
  "dictionary_compression_config": {"update_intervall_secs": 5, "disable_dictionary": false}
}})"),
                               &warnings);
  ASSERT_TRUE(config) << config.error().detail;
  // The correctly spelt window size is used and the misspelt one has no effect on it; the misspelt
  // interval leaves the default of 60 instead of setting 5.
  EXPECT_EQ(config->quic_plugin.quic_parameters.recieve_window_size, 1000u);
  EXPECT_EQ(config->quic_plugin.dictionary_compression_config.update_interval_secs, 60u);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "unknown key `recieve_windw_size` in `quic_plugin.quic_parameters` is ignored: it sets nothing at "
                "line 2 column 71",
                "unknown key `level` in `quic_plugin.compression_parameters` is ignored: it sets nothing at line 3 "
                "column 64",
                "unknown key `update_intervall_secs` in `quic_plugin.dictionary_compression_config` is ignored: it "
                "sets nothing at line 4 column 59",
            }));

  // A separate list, because the first one already holds the three warnings checked above.
  std::vector<std::string> none;
  ASSERT_TRUE(load_from_file(write("fine.json", with_plugin(R"("quic_parameters": {"enable_gso": false})")), &none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace zov_geyser_common
