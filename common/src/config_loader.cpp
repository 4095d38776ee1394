/*
 * Turns JSON configuration text into a Config in two passes. The first parses the text into a tree
 * whose nodes remember their byte offsets; the second walks that tree with typed readers, each
 * returning a value or the first Fault it meets. Record shapes tie key names to reader functions
 * and struct members, so objects and positional arrays go through the same readers. A Fault
 * travels up unchanged and becomes a line and column only in load_from_str. load_from_file adds
 * reading the file, a UTF-8 check and the resolution of relative paths.
 */
#include "common/config_loader.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "runtime/thread_cpus.hpp"
#include "sdk/pubkey.hpp"

namespace zov_geyser_common {

namespace {

// A fault in the text: the message and the offset just past the last byte read
// when it was found.
struct Fault {
  std::string message;
  // Exclusive offset: the position shown to the user is that of the byte before it.
  std::size_t end = 0;
};

template <typename T>
using Parsed = std::expected<T, Fault>;

// ---------------------------------------------------------------------------
// The document as a tree of values with their positions.
//
// The whole text is parsed first. When it has a syntax error, the tree holds
// everything before the error and the containers still open at that point are
// marked incomplete. The typed reading below walks the tree in document order
// and reports the syntax error only when it reaches the incomplete part, so a
// fault earlier in the text is reported first, as by a reader that converts
// while it parses.

struct JsonKey {
  std::string name;
  std::size_t end = 0;  // just past the closing quote
};

// Only the value field that belongs to the kind is meaningful; the others keep their defaults.
// Children are indexes into JsonTree::nodes and not pointers, because that vector reallocates
// while the tree grows.
struct JsonNode {
  enum class Kind : uint8_t { Null, Bool, Negative, Unsigned, Double, String, Object, Array };
  Kind kind = Kind::Null;
  bool complete = true;      // containers: closing bracket seen
  std::size_t end = 0;       // scalars: just past the value; containers: just past the opening bracket
  // Stays 0 until the bracket is seen, so a fault may use it only after complete has been checked.
  std::size_t close_end = 0; // containers: just past the closing bracket
  bool boolean = false;
  int64_t negative = 0;
  uint64_t unsigned_value = 0;
  double real = 0;
  std::string text;
  std::vector<uint32_t> children;  // object: member values; array: elements
  // Entry i belongs to children[i]. Text cut off as {"a":1,"b": leaves two keys and one child, and
  // readers must test for that before they index children.
  std::vector<JsonKey> keys;       // object: member keys; one more than children when a value is missing
};

struct JsonTree {
  std::vector<JsonNode> nodes;
  // Empty when the text failed before its first value was finished or its first bracket was
  // opened.
  std::optional<uint32_t> root;
};

// RapidJSON SAX handler building a JsonTree. The iterative parser calls the
// container handlers before consuming the bracket and the others after
// consuming the token.
class TreeBuilder {
 public:
  // The stream must be the very object the parser advances, since each handler reads its current
  // position from it.
  TreeBuilder(const rapidjson::MemoryStream& stream, JsonTree& tree) : stream_(stream), tree_(tree) {}

  bool Null() { return add_scalar(make(JsonNode::Kind::Null)); }
  bool Bool(bool b) {
    JsonNode node = make(JsonNode::Kind::Bool);
    node.boolean = b;
    return add_scalar(std::move(node));
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    // Non-negative values are stored as Unsigned whichever handler delivers them, so Negative
    // means below zero and the integer readers need to look in just one place for each sign.
    if (i >= 0) return Uint64(static_cast<uint64_t>(i));
    JsonNode node = make(JsonNode::Kind::Negative);
    node.negative = i;
    return add_scalar(std::move(node));
  }
  bool Uint64(uint64_t u) {
    JsonNode node = make(JsonNode::Kind::Unsigned);
    node.unsigned_value = u;
    return add_scalar(std::move(node));
  }
  // RapidJSON also delivers integers too large for 64 bits here, so 18446744073709551616 is later
  // refused as a floating point value where a u64 is expected.
  bool Double(double d) {
    JsonNode node = make(JsonNode::Kind::Double);
    node.real = d;
    return add_scalar(std::move(node));
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not requested
  bool String(const char* s, rapidjson::SizeType length, bool) {
    JsonNode node = make(JsonNode::Kind::String);
    node.text.assign(s, length);
    return add_scalar(std::move(node));
  }
  bool StartObject() { return open(JsonNode::Kind::Object); }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    // The key is recorded before its value is parsed, which is why a syntax error between the two
    // leaves a key without a child. Keys occur only inside an object, so open_ is not empty here.
    tree_.nodes[open_.back()].keys.push_back(JsonKey{std::string(s, length), stream_.Tell()});
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(JsonNode::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  static JsonNode make(JsonNode::Kind kind) {
    JsonNode node;
    node.kind = kind;
    return node;
  }
  // Stores the node and links it to the innermost open container, or makes it the root when none
  // is open. The push may reallocate the vector, so a reference to a node must not be held across
  // this call.
  uint32_t attach(JsonNode node) {
    auto index = static_cast<uint32_t>(tree_.nodes.size());
    tree_.nodes.push_back(std::move(node));
    if (open_.empty()) {
      tree_.root = index;
    } else {
      tree_.nodes[open_.back()].children.push_back(index);
    }
    return index;
  }
  bool add_scalar(JsonNode node) {
    // The token has already been consumed, so the stream stands just past the value.
    node.end = stream_.Tell();
    attach(std::move(node));
    return true;
  }
  bool open(JsonNode::Kind kind) {
    JsonNode node = make(kind);
    // Stays false if the parser stops before close runs, which is how the readers recognise a
    // container cut off by a syntax error.
    node.complete = false;
    // The stream still stands on the bracket, hence the added one. For the text [7] the array gets
    // end 1, the number gets end 2 and close_end becomes 3.
    node.end = stream_.Tell() + 1;
    open_.push_back(attach(std::move(node)));
    return true;
  }
  bool close() {
    // Brackets nest, so the container being closed is the one opened last. The reference holds
    // because nothing is added to the tree before it is used.
    JsonNode& node = tree_.nodes[open_.back()];
    node.complete = true;
    node.close_end = stream_.Tell() + 1;
    open_.pop_back();
    return true;
  }

  const rapidjson::MemoryStream& stream_;
  JsonTree& tree_;
  // Indexes of the containers not closed yet, outermost first.
  std::vector<uint32_t> open_;
};

std::string syntax_message(rapidjson::ParseErrorCode code, std::size_t offset, std::string_view text) {
  // An error at the end of the text means that input ran out, not that a wrong byte was found. So
  // "[1" gives "EOF while parsing a list", while "[1 2]" gives "expected `,` or `]`".
  const bool at_end = offset >= text.size();
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case rapidjson::kParseErrorValueInvalid:
      return at_end ? "EOF while parsing a value" : "expected value";
    case rapidjson::kParseErrorObjectMissName:
      return at_end ? "EOF while parsing an object" : "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "invalid escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate pair in escape";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "EOF while parsing a string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      // One error code stands for both a raw control character and malformed UTF-8, so the byte at
      // the offset decides between the texts. The bounds test comes first because the offset may
      // equal the text's size.
      if (!at_end && static_cast<unsigned char>(text[offset]) < 0x20)
        return "control character (\\u0000-\\u001F) found while parsing a string";
      return "invalid UTF-8 in string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      return "syntax error";
  }
}

// At most one of the two faults is set, since parse_text returns as soon as it has a syntax fault.
// The tree is filled in either case.
struct ParsedText {
  JsonTree tree;
  std::optional<Fault> syntax_fault;    // inside the document
  std::optional<Fault> trailing_fault;  // after a complete document
};

ParsedText parse_text(std::string_view text) {
  ParsedText parsed;
  rapidjson::MemoryStream stream(text.data(), text.size());
  TreeBuilder builder(stream, parsed.tree);
  rapidjson::Reader reader;
  // The iterative parser keeps nesting on its own stack, so deeply nested input does not exhaust
  // the call stack. Stopping when done leaves whatever follows the document to the check below.
  // Encoding validation makes malformed UTF-8 inside strings a syntax error.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    std::size_t offset = result.Offset();
    // The offset is that of the offending byte, and adding one makes the fault end just past it:
    // in "[1 2]" offset 3 becomes end 4, shown as column 4. At the end of the text there is no
    // such byte, so the end is held at the text's size.
    parsed.syntax_fault =
        Fault{syntax_message(result.Code(), offset, text), std::min(offset + 1, text.size())};
    return parsed;
  }
  // Only the four JSON whitespace characters may follow the document. For "{} x" the stream stands
  // at 2, the search finds 3, and the fault ends at 4.
  std::size_t rest = text.find_first_not_of(" \t\n\r", stream.Tell());
  if (rest != std::string_view::npos) parsed.trailing_fault = Fault{"trailing characters", rest + 1};
  return parsed;
}

// ---------------------------------------------------------------------------
// Typed reading.

class Doc {
 public:
  // Keeps a reference, so the ParsedText must outlive the Doc and the node references handed out
  // by it.
  explicit Doc(const ParsedText& parsed) : parsed_(parsed) {}
  const JsonNode& node(uint32_t index) const { return parsed_.tree.nodes[index]; }
  // Null when the tree is empty; load_from_str then reports the syntax fault directly, as there is
  // nothing to walk.
  const JsonNode* root() const { return parsed_.tree.root ? &node(*parsed_.tree.root) : nullptr; }
  // The fault to report on reaching the part of the text cut off by the syntax error.
  Fault incomplete() const { return parsed_.syntax_fault.value_or(Fault{"syntax error", 0}); }

  // A key that is skipped: reported as a warning with its position.
  void skip_key(const JsonKey& key, std::string_view where) const {
    skipped_.push_back(Fault{fmt::format("unknown key `{}` in `{}` is ignored: it sets nothing", key.name, where),
                             key.end});
  }
  const std::vector<Fault>& skipped_keys() const { return skipped_; }

 private:
  const ParsedText& parsed_;
  // Mutable because readers receive a const Doc and still have to record skipped keys. Entries
  // stay in document order and are turned into warnings only if the whole load succeeds.
  mutable std::vector<Fault> skipped_;
};

// Makes text taken from the configuration fit for a one-line message: a line break or a quote
// inside it appears as an escape.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string float_text(double d) {
  std::string text = fmt::format("{}", d);
  // Text made up of digits and a sign alone looks like an integer, so 1e3, formatted as "1000",
  // becomes "1000.0". Text that already has a point, an exponent or letters is left alone.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// The value as named in "invalid type" messages.
std::string describe(const JsonNode& node) {
  using Kind = JsonNode::Kind;
  switch (node.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", node.boolean);
    case Kind::Negative: return fmt::format("integer `{}`", node.negative);
    case Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case Kind::Double: return fmt::format("floating point `{}`", float_text(node.real));
    case Kind::String: return "string " + debug_quoted(node.text);
    case Kind::Object: return "map";
    case Kind::Array: return "sequence";
  }
  // Reached only for a kind outside the enumeration; each enumerator returns above.
  return "value";
}

// For a container, end lies just past its opening bracket, so the message points at where the
// wrong value starts and not at where it finishes.
Fault invalid_type(const JsonNode& node, std::string_view expected) {
  return Fault{fmt::format("invalid type: {}, expected {}", describe(node), expected), node.end};
}

std::string backticked_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", name);
  }
  return out;
}

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& variants) {
  return fmt::format("unknown variant `{}`, expected one of {}", name, backticked_list(variants));
}

// The unused Doc keeps the signature that read_member calls. Nothing is converted: 5.0 and 1e3
// arrive as Double and are refused although they are whole numbers. A negative integer counts as
// an invalid value, not an invalid type.
Parsed<uint64_t> read_u64(const Doc&, const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Unsigned) return node.unsigned_value;
  if (node.kind == JsonNode::Kind::Negative)
    return std::unexpected(Fault{fmt::format("invalid value: integer `{}`, expected u64", node.negative), node.end});
  return std::unexpected(invalid_type(node, "u64"));
}

// Limits are checked in the 64-bit types before narrowing, so the casts cannot change a value:
// 2147483647 and -2147483648 pass, 2147483648 is refused.
Parsed<int32_t> read_i32(const Doc&, const JsonNode& node) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  if (node.kind == JsonNode::Kind::Unsigned) {
    if (node.unsigned_value <= kMax) return static_cast<int32_t>(node.unsigned_value);
    return std::unexpected(
        Fault{fmt::format("invalid value: integer `{}`, expected i32", node.unsigned_value), node.end});
  }
  if (node.kind == JsonNode::Kind::Negative) {
    if (node.negative >= kMin) return static_cast<int32_t>(node.negative);
    return std::unexpected(Fault{fmt::format("invalid value: integer `{}`, expected i32", node.negative), node.end});
  }
  return std::unexpected(invalid_type(node, "i32"));
}

Parsed<bool> read_bool(const Doc&, const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Bool) return node.boolean;
  return std::unexpected(invalid_type(node, "a boolean"));
}

Parsed<std::string> read_string(const Doc&, const JsonNode& node) {
  if (node.kind == JsonNode::Kind::String) return node.text;
  return std::unexpected(invalid_type(node, "a string"));
}

// Differs from read_string only in refusing an explicit empty string. A wrong type keeps
// read_string's own fault.
Parsed<std::string> read_path(const Doc& doc, const JsonNode& node) {
  auto text = read_string(doc, node);
  if (text && text->empty()) return std::unexpected(Fault{"invalid value: empty string, expected a file path", node.end});
  return text;
}

// Accepts digits alone: no sign, no space, no empty text. Leading zeros are allowed, so "0080"
// gives 80.
std::optional<uint32_t> parse_decimal_u32(std::string_view digits, uint32_t max) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit bounds the next step: the value is at most 4294967295 before it is
    // multiplied by ten, which fits 64 bits however long the text is.
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// "1.2.3.4:10800" or "[::1]:10800" (optionally "[fe80::1%2]:10800" with a
// numeric scope id). No host names; the port is required.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  // inet_pton takes a C string and would stop at a NUL, so the rest of the host would go
  // unchecked.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string host;
  std::string_view port_text;
  bool v6 = !text.empty() && text.front() == '[';
  if (v6) {
    auto close = text.find(']');
    // The bracket must be followed directly by the port's colon. When it is the last character,
    // substr yields empty text, which fails the comparison. For "[::1]:10800" close is 4, the host
    // is "::1" and the port starts at index 6.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // The last colon separates the port. An IPv6 address without brackets, such as "::1:80",
    // leaves "::1" as the host and is refused by the IPv4 conversion below.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // The limit of 65535 makes the later casts to uint16_t exact. Port 0 is accepted.
  auto port = parse_decimal_u32(port_text, 65535);
  if (!port) return std::nullopt;

  if (!v6) {
    asio::ip::address_v4::bytes_type bytes{};
    if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::udp::endpoint(asio::ip::address_v4(bytes), static_cast<uint16_t>(*port));
  }
  uint32_t scope_id = 0;
  // The scope is taken off before the conversion, as inet_pton accepts no "%". "fe80::1%2" gives
  // scope 2 and host "fe80::1"; an interface name or an empty scope makes the whole address
  // invalid.
  if (auto percent = host.find('%'); percent != std::string::npos) {
    auto scope = parse_decimal_u32(std::string_view(host).substr(percent + 1), std::numeric_limits<uint32_t>::max());
    if (!scope) return std::nullopt;
    scope_id = *scope;
    host.resize(percent);
  }
  asio::ip::address_v6::bytes_type bytes{};
  if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::udp::endpoint(asio::ip::address_v6(bytes, scope_id), static_cast<uint16_t>(*port));
}

// A non-empty array of distinct base58 Ed25519 public keys.
Parsed<std::vector<std::array<uint8_t, 32>>> read_subscriber_keys(const Doc& doc, const JsonNode& node) {
  constexpr std::string_view kExpected = "a non-empty array of base58 Ed25519 public keys";
  if (node.kind != JsonNode::Kind::Array) return std::unexpected(invalid_type(node, kExpected));
  std::vector<std::array<uint8_t, 32>> keys;
  // Elements are read before the array is checked for completeness, so a bad key ahead of a syntax
  // error is the one reported.
  for (uint32_t child : node.children) {
    const JsonNode& element = doc.node(child);
    if (element.kind != JsonNode::Kind::String) return std::unexpected(invalid_type(element, "a base58 public key"));
    auto key = kelnor::Pubkey::from_base58(element.text);
    if (!key)
      return std::unexpected(Fault{
          fmt::format("invalid public key {}: expected base58 text for 32 bytes", debug_quoted(element.text)),
          element.end});
    // Compares the decoded bytes, not the text. The fault points at the second occurrence.
    if (std::find(keys.begin(), keys.end(), key->bytes) != keys.end())
      return std::unexpected(Fault{fmt::format("public key {} given twice", debug_quoted(element.text)), element.end});
    keys.push_back(key->bytes);
  }
  // Must come before the empty check: an array cut off right after its bracket has no keys either,
  // but its fault is the syntax error, and its close_end is not set.
  if (!node.complete) return std::unexpected(doc.incomplete());
  if (keys.empty())
    return std::unexpected(
        Fault{"invalid length 0, expected " + std::string(kExpected) + " (leave the key out to accept any subscriber)",
              node.close_end});
  return keys;
}

// CPUs in the kernel's list format: numbers and ranges, "0-3,8".
Parsed<std::vector<unsigned>> read_cpu_list(const Doc&, const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String)
    return std::unexpected(invalid_type(node, "a list of CPUs such as \"0-3,8\""));
  // The parser's own reason is appended to the fault, which points at the end of the whole string
  // and not at the part that failed.
  auto cpus = zov::runtime::parse_cpu_list(node.text);
  if (!cpus)
    return std::unexpected(Fault{fmt::format("invalid CPU list {}: {}", debug_quoted(node.text), cpus.error()), node.end});
  return *cpus;
}

Parsed<asio::ip::udp::endpoint> read_socket_address(const Doc&, const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) return std::unexpected(invalid_type(node, "socket address"));
  if (auto endpoint = parse_socket_address(node.text)) return *endpoint;
  return std::unexpected(Fault{"invalid socket address syntax", node.end});
}

// "1.2.3.4:9100", for the metrics endpoint's TCP listener, whose HTTP server
// has no IPv6.
Parsed<std::optional<asio::ip::tcp::endpoint>> read_metrics_address(const Doc& doc, const JsonNode& node) {
  auto endpoint = read_socket_address(doc, node);
  if (!endpoint) return std::unexpected(endpoint.error());
  // The shared address reader accepts both families, so the narrower rule is applied to its
  // result. Even "[::1]:9100", which is well formed, ends here.
  if (endpoint->address().is_v6())
    return std::unexpected(Fault{"invalid value: an IPv6 address, expected an IPv4 socket address", node.end});
  // The UDP endpoint serves only as a parsed address and port. A key that is present and valid
  // yields a filled optional.
  return asio::ip::tcp::endpoint(endpoint->address(), endpoint->port());
}

// An enumeration written as an object with a single key: the key and its value.
struct VariantMember {
  // Both members refer into the tree and are valid only as long as the ParsedText behind the Doc.
  const JsonKey& key;
  const JsonNode& value;
};

// Uses close_end, so callers first make sure that the object is complete.
Fault single_key_length(const JsonNode& object) {
  return Fault{fmt::format("invalid length {}, expected map with a single key", object.keys.size()),
               object.close_end};
}

Parsed<VariantMember> first_variant_member(const Doc& doc, const JsonNode& object) {
  // An object without keys is either cut off, which is the syntax error's fault, or really empty,
  // which is a wrong length of 0.
  if (object.keys.empty()) {
    if (!object.complete) return std::unexpected(doc.incomplete());
    return std::unexpected(single_key_length(object));
  }
  // The key was read but the text broke off before its value, as in {"Lz4Fast": at the end of the
  // input. Further members are left to finish_variant_object, so that a fault in the first value
  // is reported before a wrong count.
  if (object.children.empty()) return std::unexpected(doc.incomplete());
  return VariantMember{object.keys.front(), doc.node(object.children.front())};
}

// After the first member was read: the object must end there.
std::optional<Fault> finish_variant_object(const Doc& doc, const JsonNode& object) {
  if (!object.complete) return doc.incomplete();
  // Counts keys as written, repeated ones included: {"None": null, "Lz4Fast": 8} gives "invalid
  // length 2".
  if (object.keys.size() != 1) return single_key_length(object);
  return std::nullopt;
}

// Variants without a payload accept null as their value and nothing else.
std::optional<Fault> read_unit(const JsonNode& value) {
  if (value.kind == JsonNode::Kind::Null) return std::nullopt;
  return invalid_type(value, "unit");
}

const std::vector<std::string_view>& dictionary_type_names() {
  // Built at the first unknown name and kept until the process ends. It stores views, so the texts
  // returned by to_string must live as long.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < kDictionaryTypeCount; ++i) out.push_back(to_string(dictionary_type_from_index(i)));
    return out;
  }();
  return names;
}

// The position is a parameter because the name can come from a string value or from an object key.
Parsed<DictionaryType> dictionary_type_named(std::string_view name, std::size_t end) {
  if (auto type = dictionary_type_from_name(name)) return *type;
  return std::unexpected(Fault{unknown_variant(name, dictionary_type_names()), end});
}

// "Books" or {"Books": null}.
Parsed<DictionaryType> read_dictionary_type(const Doc& doc, const JsonNode& node) {
  if (node.kind == JsonNode::Kind::String) return dictionary_type_named(node.text, node.end);
  if (node.kind != JsonNode::Kind::Object) return std::unexpected(invalid_type(node, "enum DictionaryType"));
  auto member = first_variant_member(doc, node);
  if (!member) return std::unexpected(member.error());
  // The name is judged first, then the value, then the end of the object. This follows the order
  // of the text, so the earliest fault wins.
  auto type = dictionary_type_named(member->key.name, member->key.end);
  if (!type) return type;
  if (auto fault = read_unit(member->value)) return std::unexpected(*fault);
  if (auto fault = finish_variant_object(doc, node)) return std::unexpected(*fault);
  return type;
}

constexpr std::string_view kZstdTuple = "tuple variant CompressionType::ZstdDictionary";

// [set_id, dictionary type]
Parsed<compression_kind::ZstdDictionary> read_zstd_payload(const Doc& doc, const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Array) return std::unexpected(invalid_type(node, kZstdTuple));
  // Refers to close_end, so each use comes after a check that the array is complete.
  auto wrong_length = [&] {
    return Fault{fmt::format("invalid length {}, expected {} with 2 elements", node.children.size(), kZstdTuple),
                 node.close_end};
  };
  compression_kind::ZstdDictionary zstd;
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= node.children.size()) {
      // An array cut off after its first element may have had a second one, so the syntax error is
      // reported and not a wrong length.
      if (!node.complete) return std::unexpected(doc.incomplete());
      return std::unexpected(wrong_length());
    }
    const JsonNode& element = doc.node(node.children[i]);
    if (i == 0) {
      auto set_id = read_u64(doc, element);
      if (!set_id) return std::unexpected(set_id.error());
      zstd.set_id = *set_id;
    } else {
      auto type = read_dictionary_type(doc, element);
      if (!type) return std::unexpected(type.error());
      zstd.dict_type = *type;
    }
  }
  if (!node.complete) return std::unexpected(doc.incomplete());
  // Too many elements are noticed only after the first two were read: [3, "Books", 1] gives
  // "invalid length 3", but a wrong type in the first two is reported ahead of it.
  if (node.children.size() != 2) return std::unexpected(wrong_length());
  return zstd;
}

// "None", {"None": null}, {"Lz4Fast": 8}, {"ZstdDictionary": [3, "Books"]}.
Parsed<CompressionType> read_compression_type(const Doc& doc, const JsonNode& node) {
  static const std::vector<std::string_view> kVariants = {"None", "Lz4Fast", "ZstdDictionary"};
  // As a bare string only "None" is complete, since the other two variants carry a payload. Their
  // names get a message about the missing payload, so that they are not reported as unknown.
  if (node.kind == JsonNode::Kind::String) {
    if (node.text == "None") return compression_kind::None{};
    if (node.text == "Lz4Fast")
      return std::unexpected(Fault{"invalid type: unit variant, expected newtype variant", node.end});
    if (node.text == "ZstdDictionary")
      return std::unexpected(Fault{"invalid type: unit variant, expected tuple variant", node.end});
    return std::unexpected(Fault{unknown_variant(node.text, kVariants), node.end});
  }
  if (node.kind != JsonNode::Kind::Object) return std::unexpected(invalid_type(node, "enum CompressionType"));

  auto member = first_variant_member(doc, node);
  if (!member) return std::unexpected(member.error());
  const std::string& name = member->key.name;
  CompressionType value;
  if (name == "None") {
    if (auto fault = read_unit(member->value)) return std::unexpected(*fault);
    value = compression_kind::None{};
  } else if (name == "Lz4Fast") {
    // Any 32-bit integer passes at this point, zero and negative numbers included; the type is all
    // that is checked.
    auto acceleration = read_i32(doc, member->value);
    if (!acceleration) return std::unexpected(acceleration.error());
    value = compression_kind::Lz4Fast{*acceleration};
  } else if (name == "ZstdDictionary") {
    auto zstd = read_zstd_payload(doc, member->value);
    if (!zstd) return std::unexpected(zstd.error());
    value = *zstd;
  } else {
    return std::unexpected(Fault{unknown_variant(name, kVariants), member->key.end});
  }
  // Runs after the variant's own value, so a bad payload is reported before a surplus member.
  if (auto fault = finish_variant_object(doc, node)) return std::unexpected(*fault);
  return value;
}

// ---------------------------------------------------------------------------
// Records.

template <typename Record>
struct Field {
  std::string_view name;
  // When true, a missing key leaves the member as Record{} set it; when false, its absence is a
  // fault.
  bool has_default = true;
  // Writes one member of the record and returns nothing on success. A plain function pointer is
  // enough, because the member and its reader are fixed as template arguments of read_member.
  std::optional<Fault> (*read)(const Doc&, const JsonNode&, Record&);
};

template <typename Record>
struct RecordShape {
  std::string_view name;
  // The order matters: read_record_array assigns elements by position, so inserting or moving an
  // entry changes the meaning of configurations written as arrays.
  std::vector<Field<Record>> fields;
  // Concerns objects only; in the array form a surplus element is a fault either way.
  bool refuse_unknown_keys = false;
  std::string_view key_path = {};  // where the record sits, for the warning about a skipped key
};

// Left undefined, so using field with something other than a member pointer fails to compile. The
// specialization extracts the class the member belongs to.
template <typename>
struct MemberPointer;
template <typename C, typename M>
struct MemberPointer<M C::*> {
  using Class = C;
};

template <auto Member, auto Read>
std::optional<Fault> read_member(const Doc& doc, const JsonNode& node,
                                 typename MemberPointer<decltype(Member)>::Class& record) {
  // The member is assigned only on success; after a fault it still holds its default.
  auto value = Read(doc, node);
  if (!value) return std::move(value.error());
  record.*Member = std::move(*value);
  return std::nullopt;
}

// Deduces the record type from the member pointer, so a shape cannot list a member of an unrelated
// struct.
template <auto Member, auto Read>
Field<typename MemberPointer<decltype(Member)>::Class> field(std::string_view name, bool has_default = true) {
  return {name, has_default, &read_member<Member, Read>};
}

template <typename Record>
Parsed<Record> read_record_object(const Doc& doc, const JsonNode& node, const RecordShape<Record>& shape) {
  // Value initialization supplies the defaults that absent keys leave in place.
  Record record{};
  std::vector<bool> seen(shape.fields.size(), false);
  // Runs over the keys and not the children, so a last key without a value is still checked for
  // being unknown or repeated before the syntax error is reported.
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const JsonKey& key = node.keys[i];
    std::size_t f = 0;
    while (f < shape.fields.size() && shape.fields[f].name != key.name) ++f;
    // The search above stops at the first matching name; reaching the end of the list means that
    // the key is unknown.
    if (f == shape.fields.size()) {
      if (shape.refuse_unknown_keys) {
        std::vector<std::string_view> names;
        for (const auto& known : shape.fields) names.push_back(known.name);
        return std::unexpected(
            Fault{fmt::format("unknown field `{}`, expected {}", key.name, backticked_list(names)), key.end});
      }
      // The syntax error lies inside the skipped value or before it, so skipping cannot get past
      // it. Scalars are marked complete from the start, so only a cut-off container or a missing
      // value ends here.
      if (i >= node.children.size() || !doc.node(node.children[i]).complete) return std::unexpected(doc.incomplete());
      doc.skip_key(key, shape.key_path);
      continue;  // skipped, whatever it holds
    }
    // Applies to known keys alone. A skipped key may be repeated and then gives one warning for
    // each occurrence.
    if (seen[f]) return std::unexpected(Fault{fmt::format("duplicate field `{}`", key.name), key.end});
    seen[f] = true;
    if (i >= node.children.size()) return std::unexpected(doc.incomplete());
    if (auto fault = shape.fields[f].read(doc, doc.node(node.children[i]), record)) return std::unexpected(*fault);
  }
  // Checked before looking for missing fields, because a field that seems absent might have
  // followed in the part cut off.
  if (!node.complete) return std::unexpected(doc.incomplete());
  for (std::size_t f = 0; f < shape.fields.size(); ++f) {
    // The first missing field in shape order is named, with the closing bracket as its position.
    if (!seen[f] && !shape.fields[f].has_default)
      return std::unexpected(Fault{fmt::format("missing field `{}`", shape.fields[f].name), node.close_end});
  }
  return record;
}

template <typename Record>
Parsed<Record> read_record_array(const Doc& doc, const JsonNode& node, const RecordShape<Record>& shape) {
  const std::size_t count = shape.fields.size();
  // Takes the count as a parameter because it serves two cases: the index at which the elements
  // ran out, and the full size when there are too many.
  auto wrong_length = [&](std::size_t n) {
    return Fault{fmt::format("invalid length {}, expected struct {} with {} element{}", n, shape.name, count,
                             count == 1 ? "" : "s"),
                 node.close_end};
  };
  Record record{};
  for (std::size_t i = 0; i < count; ++i) {
    if (i < node.children.size()) {
      if (auto fault = shape.fields[i].read(doc, doc.node(node.children[i]), record)) return std::unexpected(*fault);
      continue;
    }
    // Comes before the default rule, so a cut-off array is not accepted with its remaining fields
    // at their defaults.
    if (!node.complete) return std::unexpected(doc.incomplete());
    // A short array is fine if the remaining fields have defaults. For Config, ["lib.so"] fails at
    // index 1 with "invalid length 1, expected struct Config with 2 elements".
    if (!shape.fields[i].has_default) return std::unexpected(wrong_length(i));
  }
  if (!node.complete) return std::unexpected(doc.incomplete());
  if (node.children.size() > count) return std::unexpected(wrong_length(node.children.size()));
  return record;
}

// Each record may be written as an object with named keys or as an array of values in field order.
template <typename Record>
Parsed<Record> read_record(const Doc& doc, const JsonNode& node, const RecordShape<Record>& shape) {
  if (node.kind == JsonNode::Kind::Object) return read_record_object(doc, node, shape);
  if (node.kind == JsonNode::Kind::Array) return read_record_array(doc, node, shape);
  return std::unexpected(invalid_type(node, fmt::format("struct {}", shape.name)));
}

Parsed<QuicParameters> read_quic_parameters(const Doc& doc, const JsonNode& node) {
  using P = QuicParameters;
  // Built on the first call and reused. Keys are matched exactly as spelled here,
  // recieve_window_size included. All of them are optional, so {} gives the default parameters,
  // and an unknown key is only a warning.
  static const RecordShape<P> shape{
      "QuicParameters",
      {
          field<&P::max_number_of_streams_per_client, read_u64>("max_number_of_streams_per_client"),
          field<&P::recieve_window_size, read_u64>("recieve_window_size"),
          field<&P::connection_timeout, read_u64>("connection_timeout"),
          field<&P::max_number_of_connections, read_u64>("max_number_of_connections"),
          field<&P::max_ack_delay, read_u64>("max_ack_delay"),
          field<&P::ack_exponent, read_u64>("ack_exponent"),
          field<&P::enable_pacing, read_bool>("enable_pacing"),
          field<&P::cc_algorithm, read_string>("cc_algorithm"),
          field<&P::incremental_priority, read_bool>("incremental_priority"),
          field<&P::enable_gso, read_bool>("enable_gso"),
          field<&P::discover_pmtu, read_bool>("discover_pmtu"),
          field<&P::disconnect_laggy_client, read_bool>("disconnect_laggy_client"),
      },
      /*refuse_unknown_keys=*/false,
      "quic_plugin.quic_parameters"};
  return read_record(doc, node, shape);
}

Parsed<CompressionParameters> read_compression_parameters(const Doc& doc, const JsonNode& node) {
  using P = CompressionParameters;
  // The single key is required: leaving out the whole section is accepted, but an empty object in
  // its place fails with a missing field.
  static const RecordShape<P> shape{
      "CompressionParameters",
      {field<&P::compression_type, read_compression_type>("compression_type", /*has_default=*/false)},
      /*refuse_unknown_keys=*/false,
      "quic_plugin.compression_parameters"};
  return read_record(doc, node, shape);
}

Parsed<DictionaryCompressionConfig> read_dictionary_compression_config(const Doc& doc, const JsonNode& node) {
  using P = DictionaryCompressionConfig;
  // All keys are optional, and a misspelled one leaves its default in place with a warning that
  // names this section.
  static const RecordShape<P> shape{
      "DictionaryCompressionConfig",
      {
          field<&P::disable_dictionary, read_bool>("disable_dictionary"),
          field<&P::update_interval_secs, read_u64>("update_interval_secs"),
          field<&P::min_samples_for_training, read_u64>("min_samples_for_training"),
          field<&P::max_dictionary_size, read_u64>("max_dictionary_size"),
          field<&P::training_window_size, read_u64>("training_window_size"),
      },
      /*refuse_unknown_keys=*/false,
      "quic_plugin.dictionary_compression_config"};
  return read_record(doc, node, shape);
}

Parsed<ConfigQuicPlugin> read_config_quic_plugin(const Doc& doc, const JsonNode& node) {
  using P = ConfigQuicPlugin;
  // All keys are optional, but an unknown one is a fault here, unlike in the nested sections,
  // which have their key_path set and only warn. This shape needs no key_path because it skips
  // nothing.
  static const RecordShape<P> shape{
      "ConfigQuicPlugin",
      {
          field<&P::log_level, read_string>("log_level"),
          field<&P::address, read_socket_address>("address"),
          field<&P::quic_parameters, read_quic_parameters>("quic_parameters"),
          field<&P::compression_parameters, read_compression_parameters>("compression_parameters"),
          field<&P::number_of_retries, read_u64>("number_of_retries"),
          field<&P::allow_accounts, read_bool>("allow_accounts"),
          field<&P::allow_accounts_at_startup, read_bool>("allow_accounts_at_startup"),
          field<&P::build_blocks_with_accounts, read_bool>("build_blocks_with_accounts"),
          field<&P::dictionary_compression_config, read_dictionary_compression_config>(
              "dictionary_compression_config"),
          field<&P::dictionary_load_path, read_string>("dictionary_load_path"),
          field<&P::max_backlog_bytes, read_u64>("max_backlog_bytes"),
          field<&P::metrics_address, read_metrics_address>("metrics_address"),
          field<&P::identity_key_path, read_path>("identity_key_path"),
          field<&P::allowed_subscribers, read_subscriber_keys>("allowed_subscribers"),
          field<&P::max_subscribers, read_u64>("max_subscribers"),
          field<&P::max_filters_per_subscriber, read_u64>("max_filters_per_subscriber"),
          field<&P::max_filter_bytes_per_subscriber, read_u64>("max_filter_bytes_per_subscriber"),
          field<&P::cpu_affinity, read_cpu_list>("cpu_affinity"),
      },
      /*refuse_unknown_keys=*/true};
  return read_record(doc, node, shape);
}

Parsed<Config> read_config(const Doc& doc, const JsonNode& node) {
  // Both keys are required and others are refused, so a fault here stops the load before the
  // plugin can run with defaults that were not asked for.
  static const RecordShape<Config> shape{
      "Config",
      {
          field<&Config::libpath, read_string>("libpath", /*has_default=*/false),
          field<&Config::quic_plugin, read_config_quic_plugin>("quic_plugin", /*has_default=*/false),
      },
      /*refuse_unknown_keys=*/true};
  return read_record(doc, node, shape);
}

// "{message} at line {line} column {column}" for the last byte before `end`.
std::string with_position(const Fault& fault, std::string_view text) {
  // Keeps the scan below inside the text even if a fault lies past its end.
  std::size_t end = std::min(fault.end, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      // Lines start just past their newline. If the newline itself is the last byte before end,
      // the result is column 0 of the next line.
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", fault.message, line, end - line_start);
}

// ---------------------------------------------------------------------------
// Files.

std::string io_error_text(int error) {
  char buffer[256];
  // This form of strerror_r returns the text to use, which may lie outside the buffer, so the
  // returned pointer is printed and not the buffer.
  const char* description = ::strerror_r(error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, error);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // Includes the bounds check, so a sequence cut off by the end of the text is invalid and is not
  // read past.
  auto continuation = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  while (i < n) {
    // The lead byte fixes the length of the sequence. Stray continuation bytes, 0xC0 and 0xC1,
    // which could only begin overlong forms, and everything from 0xF5 up fall through to the last
    // branch.
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      // For two lead bytes the second byte has a narrower range than the general test allows. E2
      // 82 AC passes and advances by three, while E0 80 80 and ED A0 80 are refused.
      unsigned char c1 = byte(i + 1);
      if (c == 0xE0 && c1 < 0xA0) return false;   // overlong
      if (c == 0xED && c1 >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      unsigned char c1 = byte(i + 1);
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::expected<std::string, std::string> read_whole_file(std::string_view path) {
  // open would see the name only up to the NUL and could open a different file.
  if (path.find('\0') != std::string_view::npos) return std::unexpected("file name contained an unexpected NUL byte");
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return std::unexpected(io_error_text(error));
    }
    if (got == 0) break;
    // The explicit length keeps NUL bytes in the content, leaving them for the parser to judge.
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

// The directory part of `path` as text, empty when there is none.
std::string_view parent_directory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // A bare file name has no directory part, and neither has the root itself.
  if (slash == std::string_view::npos || path == "/") return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // The cut before the slash is empty for a file directly under the root, so "/a.json" gives "/".
  // "/etc/a.json" gives "/etc", and "dir//a.json" gives "dir" after the extra slash is removed.
  return parent.empty() ? std::string_view("/") : parent;
}

}  // namespace

std::expected<Config, geyser::GeyserPluginError> load_from_str(std::string_view text,
                                                               std::vector<std::string>* warnings) {
  ParsedText parsed = parse_text(text);
  // Refers to parsed, which therefore has to be declared first and stay alive through the reading
  // below.
  Doc doc(parsed);
  auto fail = [&](const Fault& fault) {
    return std::unexpected(geyser::GeyserPluginError::config_file_read(with_position(fault, text)));
  };
  const JsonNode* root = doc.root();
  if (root == nullptr) return fail(doc.incomplete());
  auto config = read_config(doc, *root);
  if (!config) return fail(config.error());
  // Reported last because the surplus text follows the document: a fault inside the document comes
  // first.
  if (parsed.trailing_fault) return fail(*parsed.trailing_fault);
  // Warnings are appended, so earlier entries in the list survive. A null pointer drops them, and
  // a failed load adds none.
  if (warnings != nullptr) {
    for (const Fault& skipped : doc.skipped_keys()) warnings->push_back(with_position(skipped, text));
  }
  return std::move(*config);
}

std::expected<Config, geyser::GeyserPluginError> load_from_file(std::string_view path,
                                                                std::vector<std::string>* warnings) {
  // Every error names the file.
  auto open_error = [&](std::string_view detail) {
    return std::unexpected(geyser::GeyserPluginError::config_file_open(fmt::format("{}: {}", path, detail)));
  };
  auto text = read_whole_file(path);
  if (!text) return open_error(text.error());
  // The parser validates only strings, so this covers the rest of the text too. A failure is
  // reported as an open error, without a line or column.
  if (!is_valid_utf8(*text)) return open_error("stream did not contain valid UTF-8");
  auto config = load_from_str(*text, warnings);
  if (!config) {
    config.error().detail = fmt::format("{} in {}", config.error().detail, path);
    return config;
  }
  auto& plugin = config->quic_plugin;
  // Relative paths are taken from the configuration file's directory, not from the process's
  // working directory. load_from_str has no file to refer to and leaves paths as written.
  plugin.dictionary_load_path = resolve_dictionary_path(path, plugin.dictionary_load_path);
  // Resolving an empty path would produce the directory itself, "/etc/" for a configuration in
  // /etc, and the path would no longer be empty.
  if (!plugin.identity_key_path.empty())
    plugin.identity_key_path = resolve_dictionary_path(path, plugin.identity_key_path);
  return config;
}

// Works on text alone: the file need not exist, and ".." or symbolic links are not resolved.
// "/etc/g/config.json" with "dict" gives "/etc/g/dict", and an absolute path is returned
// unchanged.
std::string resolve_dictionary_path(std::string_view config_path, std::string_view dictionary_path) {
  if (dictionary_path.starts_with('/')) return std::string(dictionary_path);
  std::string_view parent = parent_directory(config_path);
  // The configuration was named without a directory, so its directory is the working directory and
  // the relative path already fits.
  if (parent.empty()) return std::string(dictionary_path);
  std::string joined(parent);
  // The parent ends with a slash only when it is the root, where adding one more would give
  // "//dict".
  if (!joined.ends_with('/')) joined += '/';
  joined += dictionary_path;
  return joined;
}

}  // namespace zov_geyser_common
