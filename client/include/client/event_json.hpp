#pragma once
// The JSON form of channel messages: one JSON object per event, one event per
// line ("JSON lines"). The node simulator replays files of this form and the
// subscriber prints what it receives in it, so a replayed file comes back out
// of a subscriber with full-detail filters unchanged.
//
// Schema. Object keys are the member names of the channel records; every key
// below is always written. Optional members are written as null when absent
// and may be null or left out when read. Integers are JSON integers (u8, u16,
// u32 and u64 are range-checked when read); addresses, hashes and signatures
// are base58 text (a typed signature is the base58 of its whole typed byte
// string); byte strings are standard base64 with padding.
//
//   {"type":"account", "pubkey":B58, "owner":B58, "lamports":u64,
//    "executable":bool, "write_version":u64, "slot":u64, "data":B64}
//      What a subscriber receives of an account: its rent epoch is not sent on
//      the wire, so it is not written and reads back as 0.
//   {"type":"slot", "slot":u64, "parent":u64, "slot_status":STATUS}
//      STATUS: "Processed" | "Confirmed" | "Finalized" | "FirstShredReceived" |
//      "LastShredReceived" | "Dead".
//   {"type":"block_meta", "parent_slot":u64, "slot":u64, "parent_blockhash":text,
//    "blockhash":text, "block_height":u64|null, "executed_transaction_count":u64,
//    "entries_count":u64, "block_time":u64}
//      block_time is the 64-bit pattern of the node's signed time (a negative
//      JSON integer is also read, as its two's complement).
//   {"type":"transaction", "slot_identifier":u64, "signatures":[B58...],
//    "message":MESSAGE|null, "is_vote":bool, "transaction_meta":META,
//    "index":u64, "is_batched_transaction":bool,
//    "batched_steps_meta":[{"signatures":[B58...], "meta":META}...]|null}
//
//   MESSAGE, legacy:
//     {"version":"legacy", "header":{"num_required_signatures":u8,
//      "num_readonly_signed_accounts":u8, "num_readonly_unsigned_accounts":u8},
//      "account_keys":[B58...], "recent_blockhash":B58, "instructions":[INSTR...]}
//   MESSAGE, batched:
//     {"version":"batched", "header":{"num_signed_accounts":u16,
//      "num_readonly_signed_accounts":u16, "num_readonly_unsigned_accounts":u16},
//      "recent_blockhash":B58, "compute_unit_price":u64,
//      "batch_signer_indexes":[u16...], "account_keys":[B58...],
//      "steps":[STEP...], "ordering_id":u64}
//   STEP: {"source":"LegacyMessage"|"Action", "header":{u8 header as above},
//      "compute_unit_limit":u32, "recent_blockhash":B58, "account_indexes":[u16...],
//      "inner_signer_indexes":[u8...], "instructions":[INSTR...], "original_hash":B58}
//   INSTR: {"program_id_index":u8, "accounts":[u8...], "data":B64}
//   META: {"error":TXERR|null, "fee":u64,
//      "inner_instructions":[{"index":u8, "instructions":[
//          {"instruction":INSTR, "stack_height":u32|null}...]}...]|null,
//      "return_data":{"program_id":B58, "data":B64}|null,
//      "compute_units_consumed":u64|null}
//   TXERR: the variant name as a string when it has no payload ("AccountInUse"),
//      else an object with the variant name as its one key:
//        {"InstructionError":[u8, IXERR]}   {"DuplicateInstruction":u8}
//        {"InsufficientFundsForRent":{"account_index":u8}}
//        {"ProgramExecutionTemporarilyRestricted":{"account_index":u8}}
//        {"SignatureFailureInSvm":{"signature_index":u8}}
//   IXERR: "GenericError" ... as a string, or {"Custom":u32}, {"BorshIoError":text}.
//
// Reading is strict: a missing required key, a value of the wrong type or out
// of range, bad base58/base64 or an unknown name is an error naming the field
// by its path, e.g. "transaction_meta.inner_instructions[0].index: expected an
// integer in 0..255". Unknown keys are ignored.
//
// Texts (block hashes, BorshIoError) that are not valid UTF-8 are written with
// U+FFFD in place of the invalid bytes. Every function is pure and thread-safe;
// none throws.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/channel_message.hpp"

namespace zov::client {

using Json = nlohmann::ordered_json;

// The JSON object of one event, keys in the order of the schema above.
Json event_to_json(const zov_geyser_common::Message& message);
// The same, as one line of compact JSON without the line end.
std::string event_to_json_line(const zov_geyser_common::Message& message);

std::expected<zov_geyser_common::Message, std::string> event_from_json(const Json& json);
// Parses one line (surrounding whitespace allowed) and reads the event in it.
std::expected<zov_geyser_common::Message, std::string> event_from_json_line(std::string_view line);

// Standard base64 with padding.
std::string base64_encode(std::span<const uint8_t> bytes);
// Strict: padding required, no whitespace; nullopt for anything else.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace zov::client
