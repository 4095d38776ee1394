#pragma once
// Subscription filters from command-line style options or from a JSON file.
//
// Every address, key and signature is checked for its alphabet and length;
// errors name the option and the fault.
//
// JSON form: an array of filters, each an object with one key:
//   {"slot": {}}  {"block_meta": {}}  {"accounts_all": {}}  {"deleted_accounts": {}}
//   {"account": A}  {"accounts_excluding": A}
//     A = {"owner": "<base58>", "accounts": ["<base58>", ...],
//          "filters": [{"datasize": 165}, {"memcmp": {"offset": 32, "bytes": "<base58>"}}]}
//     (every key optional)
//   {"transaction": {"signature": "<base58>", "account": "<base58>", "merge_accounts": false,
//                    "details": {"original_message": true, "inner_instructions": true,
//                                "return_data": true, "batched_steps": true}}}
//     ("details" defaults to all true)

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/types.hpp"

namespace zov::client {

struct FilterOptions {
  bool slots = false;
  bool blocks = false;
  bool all_accounts = false;
  bool deleted_accounts = false;
  std::vector<std::string> owners;     // one account filter over all of them...
  std::vector<std::string> addresses;  // ...with these addresses
  std::optional<uint64_t> datasize;
  std::vector<std::string> memcmp;  // "OFFSET:BASE58"
  bool exclude = false;             // the account filter selects what it does not match
  std::vector<std::string> tx_accounts;
  std::vector<std::string> tx_signatures;
  bool all_transactions = false;
  std::string details = "all";  // "all", "none", or a comma list of message,inner,return,steps
  bool merge_accounts = false;
};

std::expected<std::vector<zov_geyser_common::Filter>, std::string> filters_from_options(const FilterOptions& o);
std::expected<std::vector<zov_geyser_common::Filter>, std::string> filters_from_json(std::string_view text);
// A command's filters: read from `filters_file` (JSON) when it is not empty, else from `o`.
std::expected<std::vector<zov_geyser_common::Filter>, std::string> filters_for_command(const std::string& filters_file,
                                                                                        const FilterOptions& o);

// Every event a plugin publishes: slots, blocks, transactions with all their
// parts, and every account update, those of the vote and stake programs too.
std::vector<zov_geyser_common::Filter> full_feed_filters();

// "1.2.3.4:10800", "[::1]:10800" or "host.name:10800" (resolved now, the
// resolver's first address taken).
std::expected<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text);

// A base58 Ed25519 public key; the error, prefixed with `what`, names the
// character outside the alphabet or the wrong length.
std::expected<std::array<uint8_t, 32>, std::string> parse_public_key(std::string_view text, std::string_view what);

}  // namespace zov::client
