#pragma once
// Writes the events a run sends as JSON lines (client/event_json.hpp): for
// each event the message the plugin publishes for it, so that the file can be
// replayed. Events that publish nothing (CreatedBank) are not written, and a
// start-up account is written as an ordinary account update.
//
// `write` may be called from several threads at once; lines never interleave.

#include <cstdint>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "tools/node_event.hpp"

namespace zov::tools {

class EventDump {
 public:
  static std::expected<std::unique_ptr<EventDump>, std::string> create(const std::string& path);

  void write(const NodeEvent& event);
  // Flushes and closes; fails when any write failed.
  std::expected<uint64_t, std::string> finish();

 private:
  EventDump(std::string path, std::ofstream out) : path_(std::move(path)), out_(std::move(out)) {}
  const std::string path_;
  std::mutex mutex_;  // guards out_ and lines_
  std::ofstream out_;
  uint64_t lines_ = 0;
};

}  // namespace zov::tools
