#pragma once
// Log capture for tests: records what the library logs so that a test can
// assert on exact lines.
//
//   zov::logger::ScopedLogCapture capture;   // captures everything ("trace")
//   ... code under test ...
//   EXPECT_TRUE(capture.contains(Level::Info, "zov_geyser_plugin::quic_plugin",
//                                "Quic plugin config correctly loaded"));
//
// A ScopedLogCapture installs a CapturingLogger with replace_logger; when it is
// destroyed logging is switched off again. The library has one current logger,
// so captures must not overlap. Records are stored under a mutex: code under
// test may log from any thread.

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "logger/filter.hpp"
#include "logger/logger.hpp"
#include "logger/setup.hpp"

namespace zov::logger {

struct CapturedRecord {
  Level level = Level::Info;
  std::string target;
  std::string message;
  bool operator==(const CapturedRecord&) const = default;
};

inline void PrintTo(const CapturedRecord& r, std::ostream* os) {
  *os << level_name(r.level) << ' ' << r.target << ": \"" << r.message << '"';
}

// Thread-safe list of records, shared between a CapturingLogger and the test.
class CapturedRecords {
 public:
  void add(CapturedRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  std::vector<CapturedRecord> snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// A logger that stores every record passing `filter` into `records`.
class CapturingLogger final : public Logger {
 public:
  CapturingLogger(std::shared_ptr<CapturedRecords> records, Filter filter)
      : records_(std::move(records)), filter_(std::move(filter)) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void log(const Record& record) override {
    if (enabled(record.level, record.target))
      records_->add(CapturedRecord{record.level, std::string(record.target), std::string(record.message)});
  }
  void flush() override {}
  Level max_level() const override { return filter_.max_level(); }

 private:
  std::shared_ptr<CapturedRecords> records_;
  const Filter filter_;
};

class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::string_view filter = "trace")
      : records_(std::make_shared<CapturedRecords>()) {
    replace_logger(std::make_unique<CapturingLogger>(records_, Filter::parse(filter)));
  }
  ~ScopedLogCapture() { replace_logger(nullptr); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<CapturedRecord> records() const { return records_->snapshot(); }
  // The messages logged for `target`, in order.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const CapturedRecord& r : records_->snapshot())
      if (r.target == target) out.push_back(r.message);
    return out;
  }
  bool contains(Level level, std::string_view target, std::string_view message) const {
    auto all = records_->snapshot();
    return std::any_of(all.begin(), all.end(), [&](const CapturedRecord& r) {
      return r.level == level && r.target == target && r.message == message;
    });
  }
  void clear() { records_->clear(); }

 private:
  std::shared_ptr<CapturedRecords> records_;
};

}  // namespace zov::logger
