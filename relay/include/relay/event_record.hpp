#pragma once
// How one channel message travels through JetStream: its subject, its
// deduplication id, its header values and its body.
//
// Body: the record encoding of the wire message the plugin would send for the
// event (`CompressedMessage`, variant index first) with every payload stored
// as compression `None`, so a consumer needs no dictionary. Decoding it with
// the client's `decode_event` gives back the channel message a subscriber of
// the plugin receives, hence the same JSON line.
//
// Subjects, under a prefix P (default "kelnor"), addresses and signatures in
// base58:
//   P.slot.<status>           status: processed, confirmed, finalized,
//                             first_shred_received, last_shred_received, dead
//   P.block
//   P.tx.vote | P.tx.user
//   P.account.<owner>.<pubkey>
//
// Deduplication ids (`Nats-Msg-Id`), the same for the same event from any node:
//   account:<pubkey>:<slot>:<write_version>   tx:<first signature>
//   slot:<slot>:<status>                      block:<slot>
// A transaction without signatures uses tx:<slot>:<index>.
//
// All functions are pure and thread-safe.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel_message.hpp"

namespace zov::relay {

inline constexpr std::string_view kDefaultSubjectPrefix = "kelnor";
inline constexpr const char* kSlotHeader = "Kelnor-Slot";
inline constexpr const char* kKindHeader = "Kelnor-Kind";

struct EventAddress {
  std::string subject;
  std::string msg_id;
  uint64_t slot = 0;
  std::string_view kind;  // "account", "slot", "block_meta", "transaction"
};

EventAddress address_of(const zov_geyser_common::Message& message, std::string_view subject_prefix);

// "processed", "first_shred_received", ...
std::string_view slot_status_subject_token(zov_geyser_common::SlotStatus status);

std::expected<std::vector<uint8_t>, std::string> encode_event_body(const zov_geyser_common::Message& message);
// Refuses anything but an event message, a payload that is not `None`, and
// trailing bytes.
std::expected<zov_geyser_common::Message, std::string> decode_event_body(std::span<const uint8_t> body);

}  // namespace zov::relay
