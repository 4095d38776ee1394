/*
 * Measures how fast a single thread can compress the workload's messages with a given dictionary
 * set. `published_messages` turns workload events into the messages to compress, and
 * `measure_compression` goes through them twice: an untimed pass that notes each message's input
 * and encoded size, then a timed loop that only compresses and adds up the noted sizes. The
 * resulting rates are labelled by `describe_dictionaries`.
 */
#include "e2e_load_compression.hpp"

#include <chrono>

#include <fmt/core.h>

#include "common/message_compression.hpp"
#include "tools/node_event.hpp"

namespace zov::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace common = zov_geyser_common;

uint64_t payload_size(const common::CompressedPayload& p) { return p.uncompressed_size; }

// Absent inner instructions count as 0 bytes.
uint64_t meta_input_size(const common::CompressedTransactionMeta& m) {
  return m.inner_instructions ? payload_size(*m.inner_instructions) : 0;
}

// The bytes compression worked on: account data, transaction messages, inner instructions.
uint64_t input_size(const common::CompressedMessage& m) {
  if (const auto* a = std::get_if<common::wire::AccountMsg>(&m.value)) return a->account.data_length;
  if (const auto* t = std::get_if<common::wire::TransactionMsg>(&m.value)) {
    const auto& tx = t->transaction;
    uint64_t n = (tx.message ? payload_size(*tx.message) : 0) + meta_input_size(tx.transaction_meta);
    if (tx.batched_steps_meta)
      for (const auto& step : *tx.batched_steps_meta) n += meta_input_size(step.meta);
    return n;
  }
  // Other kinds of message count as 0 input bytes, though they still count as messages and add to
  // the wire bytes.
  return 0;
}

}  // namespace

// Takes events 0 to `count` - 1 in order. Events that yield no message are skipped, so the result
// can be shorter than `count`.
std::vector<common::Message> published_messages(const zov::tools::SyntheticWorkload& workload, uint64_t count) {
  std::vector<common::Message> messages;
  messages.reserve(count);
  for (uint64_t n = 0; n < count; ++n)
    if (auto m = zov::tools::published_message(workload.event(n))) messages.push_back(std::move(*m));
  return messages;
}

// Lists the categories that have a dictionary. The driver compares the result with "LZ4 only" to
// recognise an unusable set, so that text must match there.
std::string describe_dictionaries(const common::PreparedDictionaries& prepared) {
  std::string categories;
  for (std::size_t i = 0; i < common::kDictionaryTypeCount; ++i) {
    const auto type = common::dictionary_type_from_index(i);
    if (!prepared.has_dict(type)) continue;
    if (!categories.empty()) categories += ", ";
    categories += common::to_string(type);
  }
  if (categories.empty()) return "LZ4 only";
  return fmt::format("trained set {} (zstd for {}; LZ4 for the rest)", prepared.get_id(), categories);
}

std::expected<CompressionLimit, std::string> measure_compression(const std::vector<common::Message>& messages,
                                                                 const common::PreparedDictionaries& prepared,
                                                                 double seconds) {
  if (messages.empty()) return std::unexpected(std::string("no messages to compress"));
  // Sizes are collected beforehand because encoding a frame inside the timed loop would be
  // measured as compression. The pass also brings out messages that fail before timing starts.
  std::vector<uint64_t> wire(messages.size()), input(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto compressed = common::compress_message(messages[i], prepared);
    if (!compressed) return std::unexpected("compress_message failed: " + common::debug_string(compressed.error()));
    auto frame = compressed->to_binary_stream();
    if (!frame) return std::unexpected(std::string("a compressed message does not encode"));
    wire[i] = frame->size();
    input[i] = input_size(*compressed);
  }

  CompressionLimit limit;
  limit.dictionaries = describe_dictionaries(prepared);
  uint64_t wire_bytes = 0, input_bytes = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::size_t i = 0;
  // The clock is read only after every 64th message, to keep its cost small. The loop therefore
  // handles at least 64 messages, always a multiple of 64, and may run slightly past `end`.
  do {
    auto compressed = common::compress_message(messages[i], prepared);
    if (!compressed) return std::unexpected("compress_message failed: " + common::debug_string(compressed.error()));
    wire_bytes += wire[i];
    input_bytes += input[i];
    ++limit.messages;
    if (++i == messages.size()) i = 0;
  } while ((limit.messages & 63) != 0 || Clock::now() < end);
  // The time actually elapsed, not the requested `seconds`, so the overrun does not inflate the
  // rates.
  limit.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  limit.messages_per_sec = static_cast<double>(limit.messages) / limit.seconds;
  limit.wire_bytes_per_sec = static_cast<double>(wire_bytes) / limit.seconds;
  limit.input_bytes_per_sec = static_cast<double>(input_bytes) / limit.seconds;
  return limit;
}

}  // namespace zov::bench
