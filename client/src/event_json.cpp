/*
 * Converts client events between the in-memory Message and JSON in both directions, and holds the
 * base64 codec used for raw byte fields. Writing picks the alternative the Message holds and
 * builds a tagged object from small helpers, one per nested structure. Reading mirrors it:
 * event_from_json dispatches on "type" and passes one Reader down through the nested read
 * functions, with a Path naming the place being read. The Reader keeps the first failure and later
 * reads yield neutral values, so the result counts only once failed() has been checked at the end.
 * Member names are spelled separately on the two sides, so a renamed or added field must change in
 * both.
 */
#include "client/event_json.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zov::client {
namespace {

using zov_geyser_common::AccountData;
using zov_geyser_common::BatchedStepMeta;
using zov_geyser_common::BlockMeta;
using zov_geyser_common::Message;
using zov_geyser_common::SlotMeta;
using zov_geyser_common::SlotStatus;
using zov_geyser_common::Transaction;
using zov_geyser_common::TransactionMeta;

// The position in this table is the numeric value of SlotStatus: slot_json indexes it with the
// enum, and read_slot casts the found position back. Value 2 is written as "Finalized", and
// "Finalized" is read as 2, so entries must stay in enum order.
constexpr std::array<std::string_view, 6> kSlotStatusNames = {
    "Processed", "Confirmed", "Finalized", "FirstShredReceived", "LastShredReceived", "Dead",
};
// Indexed by the numeric value of BatchStepSource in step_json and searched by read_step, so the
// order is part of the mapping: 0 is "LegacyMessage" and 1 is "Action".
constexpr std::array<std::string_view, 2> kStepSourceNames = {"LegacyMessage", "Action"};

// ---- writing ---------------------------------------------------------------

template <class Tag>
Json b58(const kelnor::Bytes32<Tag>& v) {
  return v.to_base58();
}
Json b58(const kelnor::TypedSignature& s) {
  // A typed signature has no fixed length, so it goes through the general encoder rather than
  // Bytes32. The local keeps the result of typed_signature() alive while its pointer and size are
  // used.
  auto bytes = s.typed_signature();
  return kelnor::base58_encode(bytes.data(), bytes.size());
}
Json b64(std::span<const uint8_t> bytes) { return base64_encode(bytes); }

template <class T, class F>
Json array_of(const std::vector<T>& items, F&& one) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null, which
  // the reading side would refuse for a required list.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(one(item));
  return out;
}
template <class T>
Json numbers(const std::vector<T>& items) {
  // Writes a vector of small integers as a JSON array of numbers. Account indexes held as bytes
  // therefore appear as [0, 3], unlike instruction data, which becomes one base64 string.
  return array_of(items, [](T v) { return Json(v); });
}
template <class T, class F>
Json optional_of(const std::optional<T>& v, F&& one) {
  // An absent value is written as an explicit null, so the member is still present in the output.
  // optional_field maps both null and a missing member back to an empty optional.
  return v ? one(*v) : Json(nullptr);
}

// The header used by legacy messages and by the steps of a batched message. Its first member is
// named differently from that of the large header below, and read_header bounds each count to 8
// bits.
Json header_json(const kelnor::MessageHeader& h) {
  Json j = Json::object();
  j["num_required_signatures"] = h.num_required_signatures;
  j["num_readonly_signed_accounts"] = h.num_readonly_signed_accounts;
  j["num_readonly_unsigned_accounts"] = h.num_readonly_unsigned_accounts;
  return j;
}

// The header of a whole batched message. read_header_large accepts counts up to 65535 here, and
// the first member is "num_signed_accounts", so the two header forms are not interchangeable in
// JSON.
Json header_json(const kelnor::MessageHeaderLarge& h) {
  Json j = Json::object();
  j["num_signed_accounts"] = h.num_signed_accounts;
  j["num_readonly_signed_accounts"] = h.num_readonly_signed_accounts;
  j["num_readonly_unsigned_accounts"] = h.num_readonly_unsigned_accounts;
  return j;
}

Json instruction_json(const kelnor::CompiledInstruction& ix) {
  Json j = Json::object();
  j["program_id_index"] = ix.program_id_index;
  j["accounts"] = numbers(ix.accounts);
  j["data"] = b64(ix.data);
  return j;
}

Json step_json(const kelnor::CompiledBatchStep& s) {
  Json j = Json::object();
  // The enum value is used directly as an index with no bounds check, so a new step source needs
  // its name in the table before it can be written.
  j["source"] = kStepSourceNames[static_cast<std::size_t>(s.source)];
  j["header"] = header_json(s.header);
  j["compute_unit_limit"] = s.compute_unit_limit;
  j["recent_blockhash"] = b58(s.recent_blockhash);
  j["account_indexes"] = numbers(s.account_indexes);
  j["inner_signer_indexes"] = numbers(s.inner_signer_indexes);
  j["instructions"] = array_of(s.instructions, instruction_json);
  j["original_hash"] = b58(s.original_hash);
  return j;
}

Json message_json(const kelnor::VersionedMessage& m) {
  Json j = Json::object();
  // The "version" text written here is what read_message uses to choose the layout. A message that
  // is not batched must hold a legacy one, because the other branch dereferences legacy() without
  // a test.
  if (const auto* b = m.batched()) {
    j["version"] = "batched";
    j["header"] = header_json(b->header);
    j["recent_blockhash"] = b58(b->recent_blockhash);
    j["compute_unit_price"] = b->compute_unit_price;
    j["batch_signer_indexes"] = numbers(b->batch_signer_indexes);
    j["account_keys"] = array_of(b->account_keys, [](const auto& k) { return b58(k); });
    j["steps"] = array_of(b->steps, step_json);
    j["ordering_id"] = b->ordering_id;
  } else {
    const auto& l = *m.legacy();
    j["version"] = "legacy";
    j["header"] = header_json(l.header);
    j["account_keys"] = array_of(l.account_keys, [](const auto& k) { return b58(k); });
    j["recent_blockhash"] = b58(l.recent_blockhash);
    j["instructions"] = array_of(l.instructions, instruction_json);
  }
  return j;
}

Json instruction_error_json(const kelnor::InstructionError& e) {
  std::string name(kelnor::name_of(e.kind));
  // Two kinds carry a payload and become a one-key object; the rest are just their name. Custom
  // with code 6001 gives an object whose single value is 6001, while BorshIoError gives its text.
  // read_instruction_error lists the same two kinds, so a new kind with a payload must be added in
  // both places.
  if (e.kind != kelnor::InstructionErrorKind::Custom && e.kind != kelnor::InstructionErrorKind::BorshIoError)
    return name;
  Json j = Json::object();
  if (e.kind == kelnor::InstructionErrorKind::Custom)
    j[name] = e.custom;
  else
    j[name] = e.borsh_io_error;
  return j;
}

// The named field of the variants whose u8 payload is a one-field record.
std::optional<std::string_view> index_field_name(kelnor::TransactionErrorKind k) {
  using K = kelnor::TransactionErrorKind;
  // Used by both the writer and the reader, so the two agree on which kinds wrap their index in an
  // object. For InsufficientFundsForRent with index 3 the payload is {"account_index": 3}; a kind
  // that falls to the default and has an index is written with the bare number 3.
  switch (k) {
    case K::InsufficientFundsForRent:
    case K::ProgramExecutionTemporarilyRestricted: return "account_index";
    case K::SignatureFailureInSvm: return "signature_index";
    default: return std::nullopt;
  }
}

Json transaction_error_json(const kelnor::TransactionError& e) {
  using K = kelnor::TransactionErrorKind;
  std::string name(kelnor::name_of(e.kind));
  // Tested before has_index because this payload is a pair: the index of the failing instruction
  // and the nested error. Instruction 2 failing with custom code 6001 gives [2, {...: 6001}] under
  // the kind's name.
  if (e.kind == K::InstructionError) {
    Json j = Json::object();
    j[name] = Json::array({Json(e.index), instruction_error_json(e.instruction_error)});
    return j;
  }
  // A kind without an index is written as a plain string. read_transaction_error relies on the
  // same has_index answer to decide whether a payload must be present.
  if (!kelnor::TransactionError::has_index(e.kind)) return name;
  Json j = Json::object();
  if (auto field = index_field_name(e.kind)) {
    Json inner = Json::object();
    inner[std::string(*field)] = e.index;
    j[name] = std::move(inner);
  } else {
    j[name] = e.index;
  }
  return j;
}

Json inner_instructions_json(const kelnor::InnerInstructions& ii) {
  Json j = Json::object();
  j["index"] = ii.index;
  j["instructions"] = array_of(ii.instructions, [](const kelnor::InnerInstruction& in) {
    Json one = Json::object();
    one["instruction"] = instruction_json(in.instruction);
    one["stack_height"] = optional_of(in.stack_height, [](uint32_t h) { return Json(h); });
    return one;
  });
  return j;
}

Json meta_json(const TransactionMeta& m) {
  Json j = Json::object();
  j["error"] = optional_of(m.error, transaction_error_json);
  j["fee"] = m.fee;
  // Absent and empty stay distinct: no recorded list gives null, while a recorded list without
  // entries gives [].
  j["inner_instructions"] = optional_of(m.inner_instructions, [](const auto& list) {
    return array_of(list, inner_instructions_json);
  });
  j["return_data"] = optional_of(m.return_data, [](const kelnor::TransactionReturnData& r) {
    Json one = Json::object();
    one["program_id"] = b58(r.program_id);
    one["data"] = b64(r.data);
    return one;
  });
  j["compute_units_consumed"] = optional_of(m.compute_units_consumed, [](uint64_t v) { return Json(v); });
  return j;
}

Json signatures_json(const std::vector<kelnor::TypedSignature>& sigs) {
  return array_of(sigs, [](const kelnor::TypedSignature& s) { return b58(s); });
}

Json account_json(const AccountData& a) {
  Json j = Json::object();
  j["type"] = "account";
  j["pubkey"] = b58(a.pubkey);
  j["owner"] = b58(a.account.owner);
  j["lamports"] = a.account.lamports;
  j["executable"] = a.account.executable;
  j["write_version"] = a.write_version;
  j["slot"] = a.slot;
  j["data"] = b64(a.account.data);
  return j;
}

Json slot_json(const SlotMeta& s) {
  Json j = Json::object();
  j["type"] = "slot";
  j["slot"] = s.slot;
  j["parent"] = s.parent;
  // Unchecked index into the name table, so the status must be one of the six values the table
  // covers.
  j["slot_status"] = kSlotStatusNames[static_cast<std::size_t>(s.slot_status)];
  return j;
}

Json block_meta_json(const BlockMeta& b) {
  Json j = Json::object();
  j["type"] = "block_meta";
  j["parent_slot"] = b.parent_slot;
  j["slot"] = b.slot;
  // Both block hashes are already strings in BlockMeta and are copied as they are, without base58
  // encoding here or validation in read_block_meta.
  j["parent_blockhash"] = b.parent_blockhash;
  j["blockhash"] = b.blockhash;
  j["block_height"] = optional_of(b.block_height, [](uint64_t v) { return Json(v); });
  j["executed_transaction_count"] = b.executed_transaction_count;
  j["entries_count"] = b.entries_count;
  j["block_time"] = b.block_time;
  return j;
}

Json transaction_json(const Transaction& t) {
  Json j = Json::object();
  j["type"] = "transaction";
  j["slot_identifier"] = t.slot_identifier;
  j["signatures"] = signatures_json(t.signatures);
  j["message"] = optional_of(t.message, message_json);
  j["is_vote"] = t.is_vote;
  j["transaction_meta"] = meta_json(t.transaction_meta);
  j["index"] = t.index;
  j["is_batched_transaction"] = t.is_batched_transaction;
  // Each step carries its own signatures and its own meta, written by the same helpers as those of
  // the outer transaction, so a change to meta_json affects both levels.
  j["batched_steps_meta"] = optional_of(t.batched_steps_meta, [](const auto& steps) {
    return array_of(steps, [](const BatchedStepMeta& s) {
      Json one = Json::object();
      one["signatures"] = signatures_json(s.signatures);
      one["meta"] = meta_json(s.meta);
      return one;
    });
  });
  return j;
}

// ---- reading ---------------------------------------------------------------

// Where a value sits in the event, rendered only when reading it fails.
struct Path {
  // Links to the enclosing Path, forming a chain on the call stack that costs no allocation while
  // reading succeeds. Each parent, and the text behind each key, must outlive the Path; a Path
  // must not be stored or returned past the frame that owns its parent.
  const Path* parent = nullptr;
  std::string_view key;  // empty for an array element
  std::size_t index = 0;

  Path field(std::string_view k) const { return Path{this, k, 0}; }
  Path element(std::size_t i) const { return Path{this, {}, i}; }

  std::string render() const {
    // Recursion ends at the root, whose empty key renders as an empty string. The key "message"
    // below the root gives "message", its field "steps" gives "message.steps", and element 0 of
    // that gives "message.steps[0]", with no leading dot.
    if (!parent) return std::string(key);
    std::string out = parent->render();
    if (key.empty()) return out + "[" + std::to_string(index) + "]";
    return out.empty() ? std::string(key) : out + "." + std::string(key);
  }
};

// Collects the first failure; reading goes on with neutral values after it.
class Reader {
 public:
  bool failed() const { return error_.has_value(); }
  // Call this only after failed() has returned true, and only once: it dereferences the optional
  // unconditionally and moves the text out.
  std::string take_error() { return std::move(*error_); }

  void fail(const Path& at, std::string_view what) {
    // Keeping the first failure matters because reading continues: a missing member yields null,
    // which then also fails the type check, and that second message would hide the real cause.
    if (error_) return;
    std::string where = at.render();
    error_ = where.empty() ? std::string(what) : fmt::format("{}: {}", where, what);
  }

  // The member named by the last key of `at`; null (and a failure) when missing.
  const Json& required(const Json& object, const Path& at) {
    // The returned reference points into the caller's document or to null_, so it is valid while
    // both the document and this Reader live. A member that is present but null is returned as it
    // is and is left for the typed read to refuse.
    if (const Json* v = member(object, at.key)) return *v;
    fail(at, "missing");
    return null_;
  }
  // The member, or nullptr when it is missing or null.
  const Json* optional(const Json& object, const Path& at) {
    const Json* v = member(object, at.key);
    return v && !v->is_null() ? v : nullptr;
  }

  bool object(const Json& v, const Path& at) {
    if (v.is_object()) return true;
    fail(at, "expected an object");
    return false;
  }
  bool array(const Json& v, const Path& at) {
    if (v.is_array()) return true;
    fail(at, "expected an array");
    return false;
  }

  uint64_t uint(const Json& v, const Path& at, uint64_t max) {
    // The library keeps unsigned and signed integers as separate kinds: parsed text gives
    // non-negative numbers as unsigned, but a Json built in code from an int is signed, hence the
    // second branch. Negative numbers, values above max and floating-point numbers such as 5.0 all
    // fail and yield 0.
    if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      if (n <= max) return n;
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      uint64_t n = static_cast<uint64_t>(v.get<int64_t>());
      if (n <= max) return n;
    }
    fail(at, fmt::format("expected an integer in 0..{}", max));
    return 0;
  }
  bool boolean(const Json& v, const Path& at) {
    if (v.is_boolean()) return v.get<bool>();
    fail(at, "expected true or false");
    return false;
  }
  std::string text(const Json& v, const Path& at) {
    if (v.is_string()) return v.get<std::string>();
    fail(at, "expected a string");
    return {};
  }

 private:
  static const Json* member(const Json& object, std::string_view key) {
    // A value that is not an object counts as having no members, so callers may look up below a
    // value of the wrong type and get an ordinary "missing" failure.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  std::optional<std::string> error_;
  // Stands in for a missing member, so that required() can return a reference in every case.
  const Json null_;
};

template <class T>
T uint_field(Reader& r, const Json& object, const Path& parent, std::string_view key) {
  Path at = parent.field(key);
  // The type's own maximum is passed as the limit, so the cast cannot lose bits. For uint8_t, 255
  // is accepted and 256 fails with "expected an integer in 0..255".
  return static_cast<T>(r.uint(r.required(object, at), at, std::numeric_limits<T>::max()));
}
bool bool_field(Reader& r, const Json& object, const Path& parent, std::string_view key) {
  Path at = parent.field(key);
  return r.boolean(r.required(object, at), at);
}
std::string text_field(Reader& r, const Json& object, const Path& parent, std::string_view key) {
  Path at = parent.field(key);
  return r.text(r.required(object, at), at);
}

template <class Tag>
kelnor::Bytes32<Tag> read_b58_32(Reader& r, const Json& v, const Path& at) {
  std::string text = r.text(v, at);
  // Stops on any recorded failure, including one from an earlier field, so no decoding is done for
  // an event that will be rejected anyway.
  if (r.failed()) return {};
  auto key = kelnor::Bytes32<Tag>::from_base58(text);
  if (!key) {
    r.fail(at, "expected base58 text of 32 bytes");
    return {};
  }
  return *key;
}
kelnor::Pubkey pubkey_field(Reader& r, const Json& object, const Path& parent, std::string_view key) {
  Path at = parent.field(key);
  return read_b58_32<kelnor::PubkeyTag>(r, r.required(object, at), at);
}
kelnor::Hash hash_field(Reader& r, const Json& object, const Path& parent, std::string_view key) {
  Path at = parent.field(key);
  return read_b58_32<kelnor::HashTag>(r, r.required(object, at), at);
}

std::vector<uint8_t> read_b64(Reader& r, const Json& v, const Path& at) {
  std::string text = r.text(v, at);
  // Skips decoding once anything has failed. An empty string still passes and gives an empty
  // vector, which is how empty instruction or account data is represented.
  if (r.failed()) return {};
  auto bytes = base64_decode(text);
  if (!bytes) {
    r.fail(at, "expected base64 text");
    return {};
  }
  return std::move(*bytes);
}
std::vector<uint8_t> bytes_field(Reader& r, const Json& object, const Path& parent, std::string_view key) {
  Path at = parent.field(key);
  return read_b64(r, r.required(object, at), at);
}

// Reads every element of an array with `one(value, path)`.
template <class T, class F>
std::vector<T> list_value(Reader& r, const Json& v, const Path& at, F&& one) {
  std::vector<T> out;
  // Nothing is read once a failure is recorded, and the loop also stops at the first bad element.
  // The list may then be shorter than the input, which is harmless because the whole event is
  // rejected at the end.
  if (r.failed() || !r.array(v, at)) return out;
  out.reserve(v.size());
  // The temporary element path lives until this call of `one` returns, which is long enough for
  // the nested reads that point to it.
  for (std::size_t i = 0; i < v.size() && !r.failed(); ++i) out.push_back(one(v[i], at.element(i)));
  return out;
}
template <class T, class F>
std::vector<T> list_field(Reader& r, const Json& object, const Path& parent, std::string_view key, F&& one) {
  Path at = parent.field(key);
  return list_value<T>(r, r.required(object, at), at, std::forward<F>(one));
}
template <class T>
std::vector<T> numbers_field(Reader& r, const Json& object, const Path& parent, std::string_view key) {
  return list_field<T>(r, object, parent, key, [&r](const Json& v, const Path& at) {
    // The limit follows the element type, so the same index 300 is valid in a list of uint16_t and
    // refused in a list of uint8_t, with the element's position in the message.
    return static_cast<T>(r.uint(v, at, std::numeric_limits<T>::max()));
  });
}

template <class T, class F>
std::optional<T> optional_field(Reader& r, const Json& object, const Path& parent, std::string_view key, F&& one) {
  Path at = parent.field(key);
  // The callback runs only for a value that is present and not null. A value of the wrong type is
  // still a failure, not an absent one.
  const Json* v = r.optional(object, at);
  if (!v) return std::nullopt;
  return one(*v, at);
}

template <std::size_t N>
std::optional<std::size_t> name_index(const std::array<std::string_view, N>& names, std::string_view name) {
  // The match is exact and case-sensitive, and the position returned is cast to the enum by the
  // callers.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

kelnor::MessageHeader read_header(Reader& r, const Json& v, const Path& at) {
  kelnor::MessageHeader h;
  // On a wrong type the header is returned as default constructed; the failure already in the
  // Reader is what makes the caller's result invalid. The other nested readers follow the same
  // pattern.
  if (!r.object(v, at)) return h;
  h.num_required_signatures = uint_field<uint8_t>(r, v, at, "num_required_signatures");
  h.num_readonly_signed_accounts = uint_field<uint8_t>(r, v, at, "num_readonly_signed_accounts");
  h.num_readonly_unsigned_accounts = uint_field<uint8_t>(r, v, at, "num_readonly_unsigned_accounts");
  return h;
}

kelnor::MessageHeaderLarge read_header_large(Reader& r, const Json& v, const Path& at) {
  kelnor::MessageHeaderLarge h;
  if (!r.object(v, at)) return h;
  h.num_signed_accounts = uint_field<uint16_t>(r, v, at, "num_signed_accounts");
  h.num_readonly_signed_accounts = uint_field<uint16_t>(r, v, at, "num_readonly_signed_accounts");
  h.num_readonly_unsigned_accounts = uint_field<uint16_t>(r, v, at, "num_readonly_unsigned_accounts");
  return h;
}

kelnor::CompiledInstruction read_instruction(Reader& r, const Json& v, const Path& at) {
  kelnor::CompiledInstruction ix;
  if (!r.object(v, at)) return ix;
  ix.program_id_index = uint_field<uint8_t>(r, v, at, "program_id_index");
  ix.accounts = numbers_field<uint8_t>(r, v, at, "accounts");
  ix.data = bytes_field(r, v, at, "data");
  return ix;
}

std::vector<kelnor::CompiledInstruction> instructions_field(Reader& r, const Json& v, const Path& at) {
  return list_field<kelnor::CompiledInstruction>(
      r, v, at, "instructions", [&r](const Json& e, const Path& p) { return read_instruction(r, e, p); });
}

std::vector<kelnor::Pubkey> keys_field(Reader& r, const Json& v, const Path& at, std::string_view key) {
  return list_field<kelnor::Pubkey>(
      r, v, at, key, [&r](const Json& e, const Path& p) { return read_b58_32<kelnor::PubkeyTag>(r, e, p); });
}

kelnor::CompiledBatchStep read_step(Reader& r, const Json& v, const Path& at) {
  kelnor::CompiledBatchStep s;
  if (!r.object(v, at)) return s;
  Path source_at = at.field("source");
  std::string source = r.text(r.required(v, source_at), source_at);
  // If the source was missing or not a string, the text is empty and this lookup fails too, but
  // the Reader keeps the earlier and more precise message.
  if (auto i = name_index(kStepSourceNames, source))
    s.source = static_cast<kelnor::BatchStepSource>(*i);
  else
    r.fail(source_at, fmt::format("unknown step source `{}`", source));
  Path header_at = at.field("header");
  s.header = read_header(r, r.required(v, header_at), header_at);
  s.compute_unit_limit = uint_field<uint32_t>(r, v, at, "compute_unit_limit");
  s.recent_blockhash = hash_field(r, v, at, "recent_blockhash");
  s.account_indexes = numbers_field<uint16_t>(r, v, at, "account_indexes");
  s.inner_signer_indexes = numbers_field<uint8_t>(r, v, at, "inner_signer_indexes");
  s.instructions = instructions_field(r, v, at);
  s.original_hash = hash_field(r, v, at, "original_hash");
  return s;
}

kelnor::VersionedMessage read_message(Reader& r, const Json& v, const Path& at) {
  kelnor::VersionedMessage m;
  if (!r.object(v, at)) return m;
  Path version_at = at.field("version");
  std::string version = r.text(r.required(v, version_at), version_at);
  // The version decides which members are expected, so nothing else is read until it is known to
  // be a string.
  if (r.failed()) return m;
  Path header_at = at.field("header");
  if (version == "legacy") {
    // The message is built in a local and moved into the variant when done, which also selects the
    // alternative that legacy() and batched() report later.
    kelnor::legacy::Message l;
    l.header = read_header(r, r.required(v, header_at), header_at);
    l.account_keys = keys_field(r, v, at, "account_keys");
    l.recent_blockhash = hash_field(r, v, at, "recent_blockhash");
    l.instructions = instructions_field(r, v, at);
    m.value = std::move(l);
  } else if (version == "batched") {
    kelnor::BatchedTransactionMessages b;
    b.header = read_header_large(r, r.required(v, header_at), header_at);
    b.recent_blockhash = hash_field(r, v, at, "recent_blockhash");
    b.compute_unit_price = uint_field<uint64_t>(r, v, at, "compute_unit_price");
    b.batch_signer_indexes = numbers_field<uint16_t>(r, v, at, "batch_signer_indexes");
    b.account_keys = keys_field(r, v, at, "account_keys");
    // Steps hold indexes rather than keys of their own, so the batched form lists account_keys
    // once at message level and read_step reads only numbers for accounts.
    b.steps = list_field<kelnor::CompiledBatchStep>(
        r, v, at, "steps", [&r](const Json& e, const Path& p) { return read_step(r, e, p); });
    b.ordering_id = uint_field<uint64_t>(r, v, at, "ordering_id");
    m.value = std::move(b);
  } else {
    r.fail(version_at, fmt::format("unknown message version `{}`, expected `legacy` or `batched`", version));
  }
  return m;
}

// A variant written as its name, or as an object whose one key is its name.
struct VariantForm {
  std::string name;
  // Points into the document being read, so a VariantForm must not outlive that document.
  const Json* payload = nullptr;  // nullptr for the bare name
};

std::optional<VariantForm> read_variant(Reader& r, const Json& v, const Path& at) {
  if (v.is_string()) return VariantForm{v.get<std::string>(), nullptr};
  // The object must have exactly one key, since that key is the variant name; {} and an object
  // with two keys fail. {"Custom": null} does count as having a payload, because the pointer is
  // set, and the null is refused later when the number is read.
  if (v.is_object() && v.size() == 1) return VariantForm{v.begin().key(), &v.begin().value()};
  r.fail(at, "expected a variant name, or an object with the variant name as its one key");
  return std::nullopt;
}

std::string payload_mismatch(std::string_view name, bool has_payload) {
  // The flag tells what the kind requires, not what the input held. It is called only when the two
  // differ, so true means the payload is missing and false means there is one too many.
  return has_payload ? fmt::format("`{}` needs its payload", name) : fmt::format("`{}` carries no payload", name);
}

kelnor::InstructionError read_instruction_error(Reader& r, const Json& v, const Path& at) {
  using K = kelnor::InstructionErrorKind;
  kelnor::InstructionError e;
  auto form = read_variant(r, v, at);
  if (!form) return e;
  auto kind = kelnor::instruction_error_kind_from_name(form->name);
  if (!kind) {
    r.fail(at, fmt::format("unknown instruction error `{}`", form->name));
    return e;
  }
  e.kind = *kind;
  const bool has_payload = *kind == K::Custom || *kind == K::BorshIoError;
  // Checked before the payload is dereferenced below: once the two sides agree, the pointer is
  // non-null for exactly the two kinds that read it.
  if (has_payload != (form->payload != nullptr)) {
    r.fail(at, payload_mismatch(form->name, has_payload));
    return e;
  }
  // The path borrows form->name as its key, so `form` has to stay alive until the payload has been
  // read. The variant name then shows up in messages as one more path component.
  Path payload_at = at.field(form->name);
  if (*kind == K::Custom) e.custom = static_cast<uint32_t>(r.uint(*form->payload, payload_at, UINT32_MAX));
  if (*kind == K::BorshIoError) e.borsh_io_error = r.text(*form->payload, payload_at);
  return e;
}

kelnor::TransactionError read_transaction_error(Reader& r, const Json& v, const Path& at) {
  using K = kelnor::TransactionErrorKind;
  kelnor::TransactionError e;
  auto form = read_variant(r, v, at);
  if (!form) return e;
  auto kind = kelnor::transaction_error_kind_from_name(form->name);
  if (!kind) {
    r.fail(at, fmt::format("unknown transaction error `{}`", form->name));
    return e;
  }
  e.kind = *kind;
  // InstructionError is named separately because its payload is a pair and not a lone index. This
  // must accept the same kinds for which transaction_error_json writes a payload, or written
  // events would fail to read back.
  const bool has_payload = kelnor::TransactionError::has_index(*kind) || *kind == K::InstructionError;
  if (has_payload != (form->payload != nullptr)) {
    r.fail(at, payload_mismatch(form->name, has_payload));
    return e;
  }
  if (!has_payload) return e;
  const Json& payload = *form->payload;
  Path payload_at = at.field(form->name);
  if (*kind == K::InstructionError) {
    if (!r.array(payload, payload_at)) return e;
    // The size is checked before elements 0 and 1 are accessed, since the library does not
    // bounds-check indexing into a constant array.
    if (payload.size() != 2) {
      r.fail(payload_at, "expected [instruction index, instruction error]");
      return e;
    }
    e.index = static_cast<uint8_t>(r.uint(payload[0], payload_at.element(0), UINT8_MAX));
    e.instruction_error = read_instruction_error(r, payload[1], payload_at.element(1));
  } else if (auto field = index_field_name(*kind)) {
    if (r.object(payload, payload_at)) e.index = uint_field<uint8_t>(r, payload, payload_at, *field);
  } else {
    e.index = static_cast<uint8_t>(r.uint(payload, payload_at, UINT8_MAX));
  }
  return e;
}

kelnor::InnerInstructions read_inner_instructions(Reader& r, const Json& v, const Path& at) {
  kelnor::InnerInstructions ii;
  if (!r.object(v, at)) return ii;
  ii.index = uint_field<uint8_t>(r, v, at, "index");
  ii.instructions =
      list_field<kelnor::InnerInstruction>(r, v, at, "instructions", [&r](const Json& e, const Path& p) {
        kelnor::InnerInstruction in;
        if (!r.object(e, p)) return in;
        Path ix_at = p.field("instruction");
        in.instruction = read_instruction(r, r.required(e, ix_at), ix_at);
        in.stack_height = optional_field<uint32_t>(r, e, p, "stack_height", [&r](const Json& h, const Path& hp) {
          return static_cast<uint32_t>(r.uint(h, hp, UINT32_MAX));
        });
        return in;
      });
  return ii;
}

TransactionMeta read_meta(Reader& r, const Json& v, const Path& at) {
  TransactionMeta m;
  if (!r.object(v, at)) return m;
  m.error = optional_field<kelnor::TransactionError>(
      r, v, at, "error", [&r](const Json& e, const Path& p) { return read_transaction_error(r, e, p); });
  m.fee = uint_field<uint64_t>(r, v, at, "fee");
  m.inner_instructions = optional_field<std::vector<kelnor::InnerInstructions>>(
      r, v, at, "inner_instructions", [&r](const Json& list, const Path& list_at) {
        return list_value<kelnor::InnerInstructions>(
            r, list, list_at, [&r](const Json& e, const Path& p) { return read_inner_instructions(r, e, p); });
      });
  m.return_data = optional_field<kelnor::TransactionReturnData>(
      r, v, at, "return_data", [&r](const Json& e, const Path& p) {
        kelnor::TransactionReturnData rd;
        if (!r.object(e, p)) return rd;
        rd.program_id = pubkey_field(r, e, p, "program_id");
        rd.data = bytes_field(r, e, p, "data");
        return rd;
      });
  m.compute_units_consumed = optional_field<uint64_t>(
      r, v, at, "compute_units_consumed", [&r](const Json& e, const Path& p) { return r.uint(e, p, UINT64_MAX); });
  return m;
}

// A typed signature is a short vector of at most 65535 bytes, and those are at
// most this many base58 digits. Decoding takes time quadratic in the length, so
// a longer text is refused before it is decoded.
constexpr std::size_t kMaxSignatureBase58 = 89'499;

std::vector<kelnor::TypedSignature> signatures_field(Reader& r, const Json& v, const Path& at) {
  return list_field<kelnor::TypedSignature>(r, v, at, "signatures", [&r](const Json& e, const Path& p) {
    std::string text = r.text(e, p);
    if (r.failed()) return kelnor::TypedSignature();
    // The limit follows from the digit density: 8 / log2(58) is about 1.36566 digits per byte, and
    // 65535 bytes need about 89498.4 digits, rounded up to 89499. The check has to stay ahead of
    // base58_decode, as its cost is what the limit bounds.
    if (text.size() > kMaxSignatureBase58) {
      r.fail(p, "expected base58 text of at most 65535 bytes");
      return kelnor::TypedSignature();
    }
    auto raw = kelnor::base58_decode(text);
    if (!raw) {
      r.fail(p, "expected base58 text");
      return kelnor::TypedSignature();
    }
    return kelnor::TypedSignature(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  });
}

AccountData read_account(Reader& r, const Json& v, const Path& at) {
  AccountData a;
  // No object check is needed here or in the other three top-level readers, because
  // event_from_json has already established that the root is an object.
  a.pubkey = pubkey_field(r, v, at, "pubkey");
  a.account.owner = pubkey_field(r, v, at, "owner");
  a.account.lamports = uint_field<uint64_t>(r, v, at, "lamports");
  a.account.executable = bool_field(r, v, at, "executable");
  a.write_version = uint_field<uint64_t>(r, v, at, "write_version");
  a.slot = uint_field<uint64_t>(r, v, at, "slot");
  a.account.data = bytes_field(r, v, at, "data");
  return a;
}

SlotMeta read_slot(Reader& r, const Json& v, const Path& at) {
  SlotMeta s;
  s.slot = uint_field<uint64_t>(r, v, at, "slot");
  s.parent = uint_field<uint64_t>(r, v, at, "parent");
  Path status_at = at.field("slot_status");
  std::string status = r.text(r.required(v, status_at), status_at);
  // Without a usable status string there is nothing to look up, and an earlier failure makes the
  // lookup pointless as well.
  if (r.failed()) return s;
  if (auto i = name_index(kSlotStatusNames, status))
    s.slot_status = static_cast<SlotStatus>(*i);
  else
    r.fail(status_at, fmt::format("unknown slot status `{}`", status));
  return s;
}

BlockMeta read_block_meta(Reader& r, const Json& v, const Path& at) {
  BlockMeta b;
  b.parent_slot = uint_field<uint64_t>(r, v, at, "parent_slot");
  b.slot = uint_field<uint64_t>(r, v, at, "slot");
  b.parent_blockhash = text_field(r, v, at, "parent_blockhash");
  b.blockhash = text_field(r, v, at, "blockhash");
  b.block_height = optional_field<uint64_t>(r, v, at, "block_height",
                                            [&r](const Json& e, const Path& p) { return r.uint(e, p, UINT64_MAX); });
  b.executed_transaction_count = uint_field<uint64_t>(r, v, at, "executed_transaction_count");
  b.entries_count = uint_field<uint64_t>(r, v, at, "entries_count");
  Path time_at = at.field("block_time");
  const Json& time = r.required(v, time_at);
  // A signed integer is accepted here, unlike in the other unsigned fields, and stored by its
  // two's complement bits: -1 becomes 18446744073709551615. The writer emits the stored unsigned
  // value, so a negative time comes back out as that large number. Unsigned and non-integer values
  // take the ordinary checked path.
  if (time.is_number_integer() && !time.is_number_unsigned())
    b.block_time = static_cast<uint64_t>(time.get<int64_t>());
  else
    b.block_time = r.uint(time, time_at, UINT64_MAX);
  return b;
}

Transaction read_transaction(Reader& r, const Json& v, const Path& at) {
  Transaction t;
  t.slot_identifier = uint_field<uint64_t>(r, v, at, "slot_identifier");
  t.signatures = signatures_field(r, v, at);
  t.message = optional_field<kelnor::VersionedMessage>(
      r, v, at, "message", [&r](const Json& e, const Path& p) { return read_message(r, e, p); });
  t.is_vote = bool_field(r, v, at, "is_vote");
  Path meta_at = at.field("transaction_meta");
  // Unlike the message, the meta is required: null or a missing member is a failure, although
  // several members inside it may be null.
  t.transaction_meta = read_meta(r, r.required(v, meta_at), meta_at);
  t.index = uint_field<uint64_t>(r, v, at, "index");
  t.is_batched_transaction = bool_field(r, v, at, "is_batched_transaction");
  t.batched_steps_meta = optional_field<std::vector<BatchedStepMeta>>(
      r, v, at, "batched_steps_meta", [&r](const Json& list, const Path& list_at) {
        return list_value<BatchedStepMeta>(r, list, list_at, [&r](const Json& e, const Path& p) {
          BatchedStepMeta s;
          if (!r.object(e, p)) return s;
          s.signatures = signatures_field(r, e, p);
          Path step_meta_at = p.field("meta");
          s.meta = read_meta(r, r.required(e, step_meta_at), step_meta_at);
          return s;
        });
      });
  return t;
}

// Position equals the 6-bit value, and base64_value is the inverse written as ranges, so the two
// must agree: 'a' is at 26, '0' at 52 and '/' at 63.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // The padding character '=' also ends up here, which is how base64_decode refuses padding in a
  // wrong place.
  return -1;
}

}  // namespace

Json event_to_json(const Message& message) {
  if (const auto* a = message.account()) return account_json(*a);
  if (const auto* s = message.slot()) return slot_json(*s);
  if (const auto* b = message.block_meta()) return block_meta_json(*b);
  // Reached when the three other alternatives are absent; the message must then hold a
  // transaction, since the pointer is dereferenced untested. A new kind of event needs its own
  // branch above this line.
  return transaction_json(*message.transaction());
}

std::string event_to_json_line(const Message& message) {
  // Indent -1 gives compact output, and line breaks inside strings are escaped, so an event stays
  // on one line; no newline is appended. The replace handler substitutes invalid UTF-8, where the
  // default handler would throw. That matters for texts copied straight from the event, such as
  // block hashes and the BorshIoError text.
  return event_to_json(message).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<Message, std::string> event_from_json(const Json& json) {
  Reader r;
  Path root;
  // Checked separately so that an array or a number gets this message and not a misleading "type:
  // missing".
  if (!json.is_object()) return std::unexpected(std::string("expected a JSON object"));
  Path type_at = root.field("type");
  std::string type = r.text(r.required(json, type_at), type_at);
  // Must come before the dispatch: a missing type yields an empty string, and the last branch
  // returns its own message without consulting the Reader.
  if (r.failed()) return std::unexpected(r.take_error());
  Message out;
  if (type == "account")
    out.value = read_account(r, json, root);
  else if (type == "slot")
    out.value = read_slot(r, json, root);
  else if (type == "block_meta")
    out.value = read_block_meta(r, json, root);
  else if (type == "transaction")
    out.value = read_transaction(r, json, root);
  else
    return std::unexpected(fmt::format(
        "type: unknown event type `{}`, expected `account`, `slot`, `block_meta` or `transaction`", type));
  // The single check that covers everything read above. Without it, an event filled with neutral
  // values such as 0 or empty lists would be returned as if it had been read.
  if (r.failed()) return std::unexpected(r.take_error());
  return out;
}

std::expected<Message, std::string> event_from_json_line(std::string_view line) {
  Json json;
  try {
    // Parsing throws on malformed input, including an empty line or extra text after the value.
    // The exception is turned into the error string here, so callers handle syntax and content
    // errors the same way.
    json = Json::parse(line.begin(), line.end());
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("invalid JSON: {}", e.what()));
  }
  return event_from_json(json);
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 * 4 =
  // 8 characters, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits and taken out again as four 6-bit values, highest first.
    // The mask with 63 keeps each index inside the alphabet.
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte 0x4D gives n = 0x4D0000, whose top two
    // groups are 19 and 16, so the text is "TQ==". With two bytes left, a third character carries
    // data and one '=' follows.
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Padding is mandatory, so a length that is not a multiple of four is refused. Empty text passes
  // and decodes to an empty vector, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is recognised only in the final group and only as one or two trailing '='. In "A==="
    // pad is 2, so the second character is still looked up, yields -1 and rejects the text.
    const std::size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t n = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      int v = base64_value(text[i + k]);
      if (v < 0) return std::nullopt;
      // The first character lands at bit 18, then 12, 6 and 0, matching the encoder's layout;
      // skipped padding leaves zeros.
      n |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    // One byte is always produced, and each '=' drops one of the other two. "TQ==" gives n =
    // 0x4D0000 and the byte 0x4D, while "TR==" gives 0x4D1000, whose low 16 bits are not zero, and
    // is refused below.
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    // The bits below the last character's share must be zero, so each byte string has one text.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace zov::client
