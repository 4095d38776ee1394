#pragma once
// The JetStream stream the relay publishes into: created with these settings
// when it is missing, left exactly as it is when it exists (an operator may
// have tuned it).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <nats/nats.h>

namespace zov::relay {

struct StreamSettings {
  std::string name = "KELNOR";
  std::string subject_prefix = "kelnor";  // the stream takes "<prefix>.>"
  std::chrono::seconds max_age{24 * 3600};
  int64_t max_bytes = -1;  // -1: no limit
  int64_t replicas = 1;
  std::chrono::seconds duplicate_window{120};
  bool memory_storage = false;
};

enum class StreamOutcome { Created, Existing };

// Blocks for at most the JetStream context's request wait. Any thread.
std::expected<StreamOutcome, std::string> ensure_stream(jsCtx* js, const StreamSettings& settings);

}  // namespace zov::relay
