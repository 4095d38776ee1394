#include "tools/event_source.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/event_json.hpp"

namespace zov::tools {

EventSource::Pull SyntheticSource::next(NodeEvent& event, std::string&) {
  event = workload_.event(next_.fetch_add(1, std::memory_order_relaxed));
  return Pull::Event;
}

EventSource::Pull StartupSource::next(NodeEvent& event, std::string&) {
  const uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
  if (n >= count_) return Pull::End;
  event = workload_.startup_account(n);
  return Pull::Event;
}

std::expected<std::unique_ptr<ReplaySource>, std::string> ReplaySource::open(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  return std::unique_ptr<ReplaySource>(new ReplaySource(path, std::move(in)));
}

EventSource::Pull ReplaySource::next(NodeEvent& event, std::string& error) {
  std::string text;
  uint64_t line = 0;
  {
    std::lock_guard lock(mutex_);
    do {
      if (!std::getline(in_, text)) {
        if (in_.bad()) {
          error = fmt::format("{}: read error after line {}", path_, line_);
          return Pull::Error;
        }
        return Pull::End;
      }
      line = ++line_;
    } while (text.find_first_not_of(" \t\r") == std::string::npos);
  }
  auto message = client::event_from_json_line(text);
  if (!message) {
    error = fmt::format("{}:{}: {}", path_, line, message.error());
    return Pull::Error;
  }
  auto node = node_event_from_message(*message);
  if (!node) {
    error = fmt::format("{}:{}: {}", path_, line, node.error());
    return Pull::Error;
  }
  event = std::move(*node);
  return Pull::Event;
}

}  // namespace zov::tools
