#pragma once
// Keys that name one published event both where the node makes the call and
// where a subscriber decodes the message, so that the two times can be joined:
//   account      pubkey and write_version
//   slot status  slot and the published status
//   block meta   slot
//   transaction  the first published signature
// A key is a 64-bit hash of those fields and of the event's kind. Events the
// plugin publishes nothing for have no key, nor do transactions published
// without a signature.
//
// An event is sampled when its key is a multiple of the sampling step, so the
// node and every subscriber pick the same events without talking.
//
// Pure functions, safe on any thread.

#include <cstdint>
#include <optional>

#include "common/channel_message.hpp"
#include "tools/node_event.hpp"

namespace zov::bench {

std::optional<uint64_t> event_key(const zov::tools::NodeEvent& event);
std::optional<uint64_t> message_key(const zov_geyser_common::Message& message);

inline bool is_sampled(uint64_t key, uint64_t every) { return every != 0 && key % every == 0; }

}  // namespace zov::bench
