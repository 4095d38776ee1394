#pragma once
// The compression limit of a round: `compress_message` alone on the calling
// thread, over the messages the same synthetic workload publishes, for a
// fixed time. The wire size of each compressed message (its frame) is
// measured once beforehand, outside the timed loop.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/channel_message.hpp"
#include "common/prepared_dictionaries.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::bench {

struct CompressionLimit {
  std::string dictionaries;  // what the payloads were compressed with
  uint64_t messages = 0;     // compressed in the timed loop
  double seconds = 0;
  double messages_per_sec = 0;
  double wire_bytes_per_sec = 0;   // frames out
  double input_bytes_per_sec = 0;  // payload bytes in (account data, messages, inner instructions)
};

// The messages the plugin publishes for the first `count` events of the workload.
std::vector<zov_geyser_common::Message> published_messages(const zov::tools::SyntheticWorkload& workload,
                                                           uint64_t count);

// "LZ4 only" for a set without dictionaries, else the set's id and categories.
std::string describe_dictionaries(const zov_geyser_common::PreparedDictionaries& prepared);

// Fails when a message cannot be compressed.
std::expected<CompressionLimit, std::string> measure_compression(
    const std::vector<zov_geyser_common::Message>& messages, const zov_geyser_common::PreparedDictionaries& prepared,
    double seconds);

}  // namespace zov::bench
