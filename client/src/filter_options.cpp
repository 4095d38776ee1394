/*
 * Builds the list of subscription filters, either from command-line options or from a JSON file;
 * filters_for_command picks the source. Both routes end in the same small parsers for keys, typed
 * signatures and memcmp conditions, which rest on base58_bytes, so a value is checked alike
 * wherever it came from. Bad input comes back as an error string that passes up through the
 * callers unchanged, and the first one ends the conversion with no partial list. The functions
 * share no mutable state and need no order of calls. Public keys and socket addresses are parsed
 * here too.
 */
#include "client/filter_options.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/filters.hpp"

namespace zov::client {
namespace {

namespace common = zov_geyser_common;
using FilterJson = nlohmann::json;

// Used to find a bad character before decoding; the decoding itself is left to
// kelnor::base58_decode.
constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The bytes of base58 `text`; the error names the first character outside the alphabet.
std::expected<std::string, std::string> base58_bytes(std::string_view text, std::string_view what) {
  // Empty text has no bad character for the next check to find, so it needs its own error. Callers
  // may rely on the text having had at least one character.
  if (text.empty()) return std::unexpected(std::string(what) + ": empty");
  // Positions are reported from 1: in "1O2" the search returns index 1 and the error says position
  // 2 of 1O2.
  if (auto bad = text.find_first_not_of(kBase58Alphabet); bad != std::string_view::npos)
    return std::unexpected(fmt::format("{}: '{}' at position {} of {} is not a base58 character (base58 has no 0, O, "
                                       "I or l)",
                                       what, text[bad], bad + 1, text));
  auto raw = kelnor::base58_decode(text);
  if (!raw) return std::unexpected(fmt::format("{}: {} is not base58", what, text));
  return *raw;
}

// Wraps the 32 bytes of parse_public_key in the key type the filters use. `what` is the option or
// JSON field to name in the error.
std::expected<kelnor::Pubkey, std::string> pubkey(std::string_view text, std::string_view what) {
  auto key = parse_public_key(text, what);
  if (!key) return std::unexpected(key.error());
  return kelnor::Pubkey{*key};
}

// The byte length of a typed signature of each fixed-size kind: the kind byte
// and the signature; the other kinds vary in length.
std::optional<std::size_t> typed_signature_length(uint8_t kind) {
  // A new fixed-size kind has to be added here. Otherwise it falls to the default, and signature()
  // checks it against the broad 2 to 65535 range instead of its exact length.
  switch (static_cast<kelnor::SignatureType>(kind)) {
    case kelnor::SignatureType::Ed25519:
    case kelnor::SignatureType::Secp256k1:
    case kelnor::SignatureType::Secp256r1:
      return 65;
    case kelnor::SignatureType::Secp256k1ETH:
      return 66;
    default:
      return std::nullopt;
  }
}

// Compares numbers, so a byte that matches no enumerator is simply not found. A kind added to
// SignatureType must be added to this list too, or signature() refuses it.
bool is_signature_kind(uint8_t kind) {
  using T = kelnor::SignatureType;
  for (T t : {T::Ed25519, T::Secp256k1, T::Secp256r1, T::OpenID, T::Delegation, T::Secp256k1ETH, T::Secp256r1Passkey,
              T::OpenIDZK})
    if (static_cast<uint8_t>(t) == kind) return true;
  return false;
}

// Takes a typed signature in base58, kind byte first, and checks from the most telling error to
// the most general: bare signature, unknown kind, wrong length for the kind, then overall size.
std::expected<kelnor::TypedSignature, std::string> signature(std::string_view text) {
  auto raw = base58_bytes(text, "signature");
  if (!raw) return std::unexpected(raw.error());
  // Reading the first byte relies on base58_bytes having refused empty text.
  const auto kind = static_cast<uint8_t>((*raw)[0]);
  // Comes before the kind check because the first byte of a bare signature is arbitrary. If it
  // happened to be 0 it would pass as the Ed25519 kind, and the user would get a bare length error
  // instead of this explanation.
  if (raw->size() == 64)
    return std::unexpected(fmt::format("signature: {} is 64 bytes, a bare Ed25519 signature; a typed signature is its "
                                       "kind byte (0 for Ed25519) and the signature, 65 bytes",
                                       text));
  if (!is_signature_kind(kind))
    return std::unexpected(fmt::format("signature: {} starts with {}, which is no signature kind (a typed "
                                       "signature starts with its kind: 0 for Ed25519, ...)",
                                       text, kind));
  if (auto length = typed_signature_length(kind); length && raw->size() != *length)
    return std::unexpected(fmt::format("signature: {} is {} bytes; a typed signature of kind {} is {} bytes", text,
                                       raw->size(), kind, *length));
  // The fixed-size kinds have passed with 65 or 66 bytes, so this bounds the kinds of varying
  // length. A single byte would be a kind with no signature after it.
  if (raw->size() < 2 || raw->size() > 65535)
    return std::unexpected(fmt::format("signature: {} is {} bytes", text, raw->size()));
  return kelnor::TypedSignature(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
}

// Splits at the first colon: "8:3Mc" gives offset 8 and the bytes that 3Mc decodes to. A second
// colon lands in the base58 part and is reported there as a bad character.
std::expected<common::AccountFilterType, std::string> memcmp_from(std::string_view option) {
  auto colon = option.find(':');
  if (colon == std::string_view::npos) return std::unexpected("memcmp: expected OFFSET:BASE58, got " + std::string(option));
  uint64_t offset = 0;
  auto [p, ec] = std::from_chars(option.data(), option.data() + colon, offset);
  // from_chars takes no sign or leading space for an unsigned type and reports values above 2^64 -
  // 1, while the pointer test catches trailing text. So "-1:", ":" and "8x:" are refused, the last
  // because parsing stops at the x.
  if (ec != std::errc() || p != option.data() + colon) return std::unexpected("memcmp: bad offset in " + std::string(option));
  auto bytes = base58_bytes(option.substr(colon + 1), "memcmp bytes");
  if (!bytes) return std::unexpected(bytes.error());
  common::MemcmpFilter m;
  m.offset = offset;
  m.data.value = common::MemcmpFilterData::Bytes{std::vector<uint8_t>(bytes->begin(), bytes->end())};
  return common::account_filter_type::Memcmp{std::move(m)};
}

// Reads "all", "none" or a comma-separated list of parts. The two words stand alone: "all,message"
// goes through the list and fails on the part "all".
std::expected<common::TransactionDetails, std::string> details_from(std::string_view option) {
  if (option == "all") return common::TransactionDetails{true, true, true, true};
  if (option == "none") return common::TransactionDetails{};
  common::TransactionDetails d;
  std::size_t start = 0;
  // The comparison includes equality so that a trailing comma is noticed: "message," has size 8
  // and the next start is 8, which yields an empty part and the unknown-part error. An empty
  // option fails the same way.
  while (start <= option.size()) {
    auto end = option.find(',', start);
    auto part = option.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "message") d.original_message = true;
    else if (part == "inner") d.inner_instructions = true;
    else if (part == "return") d.return_data = true;
    else if (part == "steps") d.batched_steps = true;
    else return std::unexpected("details: unknown part '" + std::string(part) + "' (message, inner, return, steps)");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return d;
}

// Reads one required field. Both a missing key and a wrong type make the library throw, and either
// becomes the same error string, so callers test for optional keys with contains() first.
template <class T>
std::expected<T, std::string> json_field(const FilterJson& j, const char* key, const char* what) {
  try {
    // A count or an offset is a whole number from 0 up: the library would
    // convert -1 to 2^64 - 1 and 1.5 to 1.
    if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
      if (!j.at(key).is_number_unsigned()) throw std::invalid_argument(key);
    return j.at(key).get<T>();
  } catch (const std::exception&) {
    return std::unexpected(std::string(what) + ": field '" + key + "' is missing or of the wrong type");
  }
}

// The keys are optional and each absent one leaves its field unset, so an empty object gives a
// filter with no condition. One bad key or condition rejects the filter as a whole.
std::expected<common::AccountFilter, std::string> account_filter_from_json(const FilterJson& j) {
  if (!j.is_object()) return std::unexpected(std::string("account filter: expected an object"));
  common::AccountFilter f;
  if (j.contains("owner")) {
    auto owner = json_field<std::string>(j, "owner", "account filter");
    if (!owner) return std::unexpected(owner.error());
    auto k = pubkey(*owner, "owner");
    if (!k) return std::unexpected(k.error());
    f.owner = *k;
  }
  if (j.contains("accounts")) {
    auto list = json_field<std::vector<std::string>>(j, "accounts", "account filter");
    if (!list) return std::unexpected(list.error());
    // The set is created before the loop, so an empty array leaves it present but empty, which
    // differs from leaving the key out.
    f.accounts.emplace();
    for (const auto& a : *list) {
      auto k = pubkey(a, "accounts");
      if (!k) return std::unexpected(k.error());
      f.accounts->insert(*k);
    }
  }
  if (j.contains("filters")) {
    if (!j["filters"].is_array()) return std::unexpected(std::string("account filter: 'filters' must be an array"));
    f.filters.emplace();
    for (const auto& c : j["filters"]) {
      if (c.contains("datasize")) {
        auto n = json_field<uint64_t>(c, "datasize", "datasize");
        if (!n) return std::unexpected(n.error());
        f.filters->push_back(common::account_filter_type::Datasize{*n});
      } else if (c.contains("memcmp")) {
        auto offset = json_field<uint64_t>(c["memcmp"], "offset", "memcmp");
        auto bytes = json_field<std::string>(c["memcmp"], "bytes", "memcmp");
        if (!offset) return std::unexpected(offset.error());
        if (!bytes) return std::unexpected(bytes.error());
        // Goes back through the OFFSET:BASE58 text so that JSON and --memcmp share one parser:
        // offset 8 and bytes "3Mc" become "8:3Mc".
        auto m = memcmp_from(std::to_string(*offset) + ":" + *bytes);
        if (!m) return std::unexpected(m.error());
        f.filters->push_back(*m);
      } else {
        return std::unexpected(std::string("account filter: a condition is 'datasize' or 'memcmp'"));
      }
    }
  }
  return f;
}

}  // namespace

// Appends the simple filters first, then those for accounts, then those for transactions. The
// options within a group may yield several filters, since one filter holds a single owner,
// transaction account or signature.
std::expected<std::vector<common::Filter>, std::string> filters_from_options(const FilterOptions& o) {
  std::vector<common::Filter> out;
  if (o.slots) out.push_back({common::filter_kind::Slot{}});
  if (o.blocks) out.push_back({common::filter_kind::BlockMeta{}});
  if (o.all_accounts) out.push_back({common::filter_kind::AccountsAll{}});
  if (o.deleted_accounts) out.push_back({common::filter_kind::DeletedAccounts{}});

  // The exclude flag is not tested here: it changes the kind of the account filters built below
  // and creates none by itself.
  if (!o.owners.empty() || !o.addresses.empty() || o.datasize || !o.memcmp.empty()) {
    common::AccountFilter base;
    if (!o.addresses.empty()) {
      base.accounts.emplace();
      for (const auto& a : o.addresses) {
        auto k = pubkey(a, "--address");
        if (!k) return std::unexpected(k.error());
        base.accounts->insert(*k);
      }
    }
    // The list is created only when there is a condition, because the check below takes its
    // presence to mean that --datasize or --memcmp was given.
    if (o.datasize || !o.memcmp.empty()) {
      base.filters.emplace();
      if (o.datasize) base.filters->push_back(common::account_filter_type::Datasize{*o.datasize});
      for (const auto& m : o.memcmp) {
        auto c = memcmp_from(m);
        if (!c) return std::unexpected(c.error());
        base.filters->push_back(*c);
      }
    }
    // This holds even when addresses are given: --address with --datasize but no --owner is an
    // error.
    if (o.owners.empty() && base.filters)
      return std::unexpected(std::string("--datasize and --memcmp apply to the accounts of an --owner"));
    std::vector<common::AccountFilter> account_filters;
    // With no owner and no condition, an address must have opened this block, so base carries a
    // set of accounts here.
    if (o.owners.empty()) account_filters.push_back(base);
    for (const auto& owner : o.owners) {
      auto k = pubkey(owner, "--owner");
      if (!k) return std::unexpected(k.error());
      // Each owner gets its own copy of the addresses and conditions. Two owners with one address
      // and a datasize give two filters, both holding that address and that size.
      auto f = base;
      f.owner = *k;
      account_filters.push_back(std::move(f));
    }
    for (auto& f : account_filters) {
      if (o.exclude)
        out.push_back({common::filter_kind::AccountsExcluding{std::move(f)}});
      else
        out.push_back({common::filter_kind::Account{std::move(f)}});
    }
  }

  if (o.all_transactions || !o.tx_accounts.empty() || !o.tx_signatures.empty()) {
    auto details = details_from(o.details);
    if (!details) return std::unexpected(details.error());
    common::TransactionFilter base;
    base.output_type = *details;
    base.merge_accounts = o.merge_accounts;
    // Added beside the narrower filters, not in place of them: this flag with two accounts and one
    // signature gives four filters, with the same details and merge setting in each.
    if (o.all_transactions) out.push_back({common::filter_kind::FilterTransaction{base}});
    for (const auto& a : o.tx_accounts) {
      auto k = pubkey(a, "--tx-account");
      if (!k) return std::unexpected(k.error());
      auto f = base;
      f.filter_by_account = *k;
      out.push_back({common::filter_kind::FilterTransaction{std::move(f)}});
    }
    for (const auto& s : o.tx_signatures) {
      auto sig = signature(s);
      if (!sig) return std::unexpected(sig.error());
      auto f = base;
      f.signature = *sig;
      out.push_back({common::filter_kind::FilterTransaction{std::move(f)}});
    }
  }
  if (out.empty()) return std::unexpected(std::string("no filter given: nothing would be received"));
  return out;
}

// Expects an array of one-key objects, where the key names the filter and the value is its body.
// The result keeps the order of the array, and an empty array gives an empty list.
std::expected<std::vector<common::Filter>, std::string> filters_from_json(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which the next line tests.
  FilterJson doc = FilterJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(std::string("filters file: not valid JSON"));
  if (!doc.is_array()) return std::unexpected(std::string("filters file: expected an array of filters"));
  std::vector<common::Filter> out;
  // json_field turns its own exceptions into errors; this block is for library calls made
  // directly, such as value() on a "details" that is not an object.
  try {
  for (const auto& item : doc) {
    // Having exactly one key is what makes begin() below both valid and unambiguous. An object
    // with both "slot" and "block_meta" is refused; they belong in two elements.
    if (!item.is_object() || item.size() != 1)
      return std::unexpected(std::string("filters file: each filter is an object with one key"));
    const auto only = item.begin();
    const std::string& name = only.key();
    const FilterJson& body = only.value();
    if (name == "slot") out.push_back({common::filter_kind::Slot{}});
    else if (name == "block_meta") out.push_back({common::filter_kind::BlockMeta{}});
    else if (name == "accounts_all") out.push_back({common::filter_kind::AccountsAll{}});
    else if (name == "deleted_accounts") out.push_back({common::filter_kind::DeletedAccounts{}});
    else if (name == "account" || name == "accounts_excluding") {
      auto f = account_filter_from_json(body);
      if (!f) return std::unexpected(f.error());
      if (name == "account") out.push_back({common::filter_kind::Account{std::move(*f)}});
      else out.push_back({common::filter_kind::AccountsExcluding{std::move(*f)}});
    } else if (name == "transaction") {
      common::TransactionFilter f;
      // Set before the body is read, so a transaction filter without "details" asks for the four
      // parts.
      f.output_type = {true, true, true, true};
      if (body.contains("signature")) {
        auto s = json_field<std::string>(body, "signature", "transaction filter");
        if (!s) return std::unexpected(s.error());
        auto sig = signature(*s);
        if (!sig) return std::unexpected(sig.error());
        f.signature = *sig;
      }
      if (body.contains("account")) {
        auto a = json_field<std::string>(body, "account", "transaction filter");
        if (!a) return std::unexpected(a.error());
        auto k = pubkey(*a, "account");
        if (!k) return std::unexpected(k.error());
        f.filter_by_account = *k;
      }
      if (body.contains("merge_accounts")) {
        auto m = json_field<bool>(body, "merge_accounts", "transaction filter");
        if (!m) return std::unexpected(m.error());
        f.merge_accounts = *m;
      }
      if (body.contains("details")) {
        // Parts left out stay on: {"return_data": false} turns off that one and keeps the other
        // three. A value that is not a boolean throws and ends in the catch below.
        const auto& d = body["details"];
        f.output_type.original_message = d.value("original_message", true);
        f.output_type.inner_instructions = d.value("inner_instructions", true);
        f.output_type.return_data = d.value("return_data", true);
        f.output_type.batched_steps = d.value("batched_steps", true);
      }
      out.push_back({common::filter_kind::FilterTransaction{std::move(f)}});
    } else {
      return std::unexpected("filters file: unknown filter '" + name + "'");
    }
  }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("filters file: ") + e.what());
  }
  return out;
}

std::expected<std::array<uint8_t, 32>, std::string> parse_public_key(std::string_view text, std::string_view what) {
  auto raw = base58_bytes(text, what);
  if (!raw) return std::unexpected(raw.error());
  // The copy below always takes 32 bytes, so the length has to be settled before it.
  if (raw->size() != 32)
    return std::unexpected(fmt::format("{}: {} is {} bytes; a public key is 32", what, text, raw->size()));
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

// Accepts host:port and [ipv6]:port, where the host is an IP address or a name to resolve. A name
// makes the call block until the resolver answers.
std::expected<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed by a colon, and the size is tested before that character is
    // read. In "[::1]:8000" the bracket closes at index 4, so the host is the 3 characters from
    // index 1 and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(std::string("expected [ipv6]:port"));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so an IPv6 address without brackets still works: "::1:8000" gives
    // host ::1 and port 8000.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("expected host:port"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint16_t port_number = 0;
  // Parsing into 16 bits makes 70000 fail as out of range, and the end-pointer test refuses "80a".
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size())
    return std::unexpected(std::string("bad port"));
  if (host.empty()) return std::unexpected(std::string("no host"));
  std::error_code error;
  // A literal address is tried first and returns without asking the resolver. The error here just
  // means that the host is treated as a name.
  auto ip = asio::ip::make_address(std::string(host), error);
  if (!error) return asio::ip::udp::endpoint(ip, port_number);

  addrinfo hints{};
  // Either address family will do. Naming the datagram type keeps the resolver from listing an
  // address once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (int rv = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rv != 0)
    return std::unexpected(fmt::format("cannot resolve {}: {}", name, ::gai_strerror(rv)));
  // The first address of the resolver's preference order.
  asio::ip::udp::endpoint endpoint;
  // resize throws on a length the endpoint cannot hold, so it has to come before the copy.
  endpoint.resize(found->ai_addrlen);
  std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  // Set after the copy, which would overwrite it: the resolver was given no service, so the copied
  // address carries no port of its own.
  endpoint.port(port_number);
  return endpoint;
}

// A file name, when given, wins outright: the filter options are then not looked at, nor merged
// with the file.
std::expected<std::vector<common::Filter>, std::string> filters_for_command(const std::string& filters_file,
                                                                         const FilterOptions& o) {
  if (filters_file.empty()) return filters_from_options(o);
  std::ifstream in(filters_file);
  if (!in) return std::unexpected("cannot read " + filters_file);
  std::stringstream text;
  // An empty file leaves the text empty, which filters_from_json reports as invalid JSON.
  text << in.rdbuf();
  return filters_from_json(text.str());
}

// Returns six filters: slots, block metadata, accounts, transactions with the four detail parts,
// and one account filter each for the vote and stake programs. The transaction filter names no
// account or signature, so it is not narrowed to either.
std::vector<common::Filter> full_feed_filters() {
  common::TransactionFilter all_transactions;
  all_transactions.output_type = {true, true, true, true};
  std::vector<common::Filter> filters = {{common::filter_kind::Slot{}},
                                         {common::filter_kind::BlockMeta{}},
                                         {common::filter_kind::AccountsAll{}},
                                         {common::filter_kind::FilterTransaction{all_transactions}}};
  // "All accounts" leaves out the vote and stake programs' accounts.
  for (const auto& owner : {common::VOTE_PROGRAM_ID, common::STAKE_PROGRAM_ID}) {
    // Only the owner is set, so the filter is not narrowed by address, size or content.
    common::AccountFilter by_owner;
    by_owner.owner = owner;
    filters.push_back({common::filter_kind::Account{by_owner}});
  }
  return filters;
}

}  // namespace zov::client
