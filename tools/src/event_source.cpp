/*
 * Hands out node events one at a time from three kinds of source: a generated run, a generated
 * start-up scan and a recorded file of JSON lines. Threads can share a source: the generated ones
 * claim numbers from an atomic counter, and the replay reads its file under a lock.
 */
#include "tools/event_source.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "client/event_json.hpp"

namespace zov::tools {

EventSource::Pull SyntheticSource::next(NodeEvent& event, std::string&) {
  // Relaxed order is enough: the event depends on the claimed number alone, so the counter only
  // has to give each caller a different one.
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
  // A directory opens as a file does and fails only on its first read.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(EISDIR)));
  return std::unique_ptr<ReplaySource>(new ReplaySource(path, std::move(in)));
}

// Joins chunks until a line is complete. getline sets failbit both when the chunk is full and when
// nothing is left, and eofbit tells the two apart.
ReplaySource::Read ReplaySource::read_line(std::string& text) {
  text.clear();
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    in_.getline(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in_.bad()) return Read::Error;
    const auto n = static_cast<std::size_t>(in_.gcount());
    if (in_.fail() && !in_.eof()) {
      // The chunk filled up before the line ended.
      text.append(chunk.data(), n);
      // Checked per chunk, so an endless line cannot fill the memory.
      if (text.size() > kMaxLineBytes) return Read::TooLong;
      in_.clear();
      continue;
    }
    if (in_.fail()) return text.empty() ? Read::End : Read::Line;  // nothing more to read
    // The line ended: at its '\n', which gcount counts, or at the end of the file.
    text.append(chunk.data(), in_.eof() ? n : n - 1);
    return text.size() > kMaxLineBytes ? Read::TooLong : Read::Line;
  }
}

EventSource::Pull ReplaySource::next(NodeEvent& event, std::string& error) {
  std::string text;
  uint64_t line = 0;
  {
    std::lock_guard lock(mutex_);
    do {
      const Read read = read_line(text);
      if (read == Read::End) return Pull::End;
      if (read == Read::Error) {
        error = fmt::format("{}: read error after line {}", path_, line_);
        return Pull::Error;
      }
      // Blank lines count too, so that error messages name the real line. The number is copied
      // because line_ may move on once the lock is released.
      line = ++line_;
      if (read == Read::TooLong) {
        error = fmt::format("{}:{}: the line is longer than {} bytes", path_, line, kMaxLineBytes);
        return Pull::Error;
      }
    } while (text.find_first_not_of(" \t\r") == std::string::npos);
  }
  // Parsing runs outside the lock, so threads can finish lines in another order than the file's.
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
