/*
 * Writes events to a file as JSON lines in their published form, skipping those that have none;
 * threads may share one dump, since just the file write and the count are locked.
 */
#include "tools/event_dump.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/event_json.hpp"

namespace zov::tools {

std::expected<std::unique_ptr<EventDump>, std::string> EventDump::create(const std::string& path) {
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  return std::unique_ptr<EventDump>(new EventDump(path, std::move(out)));
}

void EventDump::write(const NodeEvent& event) {
  auto message = published_message(event);
  if (!message) return;
  std::string line = client::event_to_json_line(*message);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  ++lines_;
}

std::expected<uint64_t, std::string> EventDump::finish() {
  std::lock_guard lock(mutex_);
  out_.close();
  // Stream errors stick, so this also reports a write that failed earlier, not just the close.
  if (out_.fail()) return std::unexpected(fmt::format("writing {} failed", path_));
  return lines_;
}

}  // namespace zov::tools
