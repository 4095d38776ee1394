#pragma once
// Where a simulator run takes its events from. `next` is called by several
// sender threads at once; every implementation here is thread-safe.
//
//   * SyntheticSource: events 0, 1, 2, ... of a SyntheticWorkload, endless.
//   * StartupSource: the first `count` start-up accounts of a workload.
//   * ReplaySource: the events of a JSON-lines file (client/event_json.hpp),
//     in file order as threads take them; blank lines are skipped. A line
//     that cannot be read or replayed is an error naming the file and line.

#include <atomic>
#include <cstdint>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "tools/node_event.hpp"
#include "tools/synthetic_workload.hpp"

namespace zov::tools {

class EventSource {
 public:
  enum class Pull { Event, End, Error };
  virtual ~EventSource() = default;
  // Fills `event` (Event), or `error` (Error); End once the source is used up.
  virtual Pull next(NodeEvent& event, std::string& error) = 0;
};

class SyntheticSource final : public EventSource {
 public:
  // `workload` must outlive the source.
  explicit SyntheticSource(const SyntheticWorkload& workload) : workload_(workload) {}
  Pull next(NodeEvent& event, std::string& error) override;

 private:
  const SyntheticWorkload& workload_;
  std::atomic<uint64_t> next_{0};
};

class StartupSource final : public EventSource {
 public:
  // `workload` must outlive the source.
  StartupSource(const SyntheticWorkload& workload, uint64_t count) : workload_(workload), count_(count) {}
  Pull next(NodeEvent& event, std::string& error) override;

 private:
  const SyntheticWorkload& workload_;
  const uint64_t count_;
  std::atomic<uint64_t> next_{0};
};

class ReplaySource final : public EventSource {
 public:
  // The longest line read, its end not counted. A longer one is an error
  // naming it, found once this much of it was read: a file without line ends
  // (or a device) costs no more memory than this. Account data of 10 MiB,
  // the most an account holds, is 14 MiB of base64.
  static constexpr std::size_t kMaxLineBytes = 64u << 20;

  static std::expected<std::unique_ptr<ReplaySource>, std::string> open(const std::string& path);
  Pull next(NodeEvent& event, std::string& error) override;

 private:
  ReplaySource(std::string path, std::ifstream in) : path_(std::move(path)), in_(std::move(in)) {}
  enum class Read { Line, End, TooLong, Error };
  // The next line into `text`, without its end; reads at most kMaxLineBytes
  // and one more byte of it. Called with mutex_ held.
  Read read_line(std::string& text);
  const std::string path_;
  std::mutex mutex_;  // guards in_ and line_
  std::ifstream in_;
  uint64_t line_ = 0;
};

}  // namespace zov::tools
