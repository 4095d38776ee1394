// ReplaySource reads a file line by line: every line whole, whatever its
// length, and the line numbers of its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/event_json.hpp"
#include "testkit/temp_dir.hpp"
#include "tools/event_source.hpp"

namespace zov::tools {
namespace {

// An account line of exactly `length` characters (spaces after the object
// fill it up), its data of `data_bytes` bytes.
std::string account_line(std::size_t length, std::size_t data_bytes, uint64_t write_version) {
  zov_geyser_common::AccountData a;
  a.account.data.assign(data_bytes, 0xab);
  a.write_version = write_version;
  std::string line = client::event_to_json_line(zov_geyser_common::Message{std::move(a)});
  EXPECT_LE(line.size(), length);
  line.resize(std::max(length, line.size()), ' ');
  return line;
}

class ReplaySourceTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReplaySource> open(const std::string& text) const {
    const auto file = (dir_.path() / "events.jsonl").string();
    std::ofstream(file, std::ios::binary) << text;
    return std::move(ReplaySource::open(file).value());
  }

 private:
  zov::testkit::TempDir dir_{"zov-replay"};
};

TEST_F(ReplaySourceTest, LinesOfEveryLengthAroundTheReadChunkComeBackWhole) {
  // Lengths just before, at and after the 64 KiB chunks a line is read in.
  struct Line {
    std::size_t length;
    std::size_t data_bytes;
  };
  std::vector<Line> lines;
  for (std::size_t chunks : {1, 2})
    for (std::size_t length = chunks * 65536 - 3; length <= chunks * 65536 + 2; ++length)
      lines.push_back({length, chunks * 48'000});
  lines.push_back({300, 0});
  lines.push_back({4'000'200, 3'000'000});

  struct Case {
    const char* name;
    const char* end;       // after each line
    const char* last_end;  // after the last one
  };
  const Case cases[] = {{"\\n", "\n", "\n"}, {"no end on the last line", "\n", ""}, {"\\r\\n", "\r\n", "\r\n"},
                        {"blank lines between", "\n\n \n", "\n\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
      text += account_line(lines[i].length, lines[i].data_bytes, i) + (i + 1 == lines.size() ? c.last_end : c.end);
    auto source = open(text);
    NodeEvent event;
    std::string error;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i].length);
      ASSERT_EQ(source->next(event, error), EventSource::Pull::Event) << error;
      const auto& a = std::get<NodeAccountUpdate>(event);
      EXPECT_EQ(a.write_version, i);
      EXPECT_EQ(a.data, std::vector<uint8_t>(lines[i].data_bytes, 0xab));
    }
    EXPECT_EQ(source->next(event, error), EventSource::Pull::End) << error;
  }
}

TEST_F(ReplaySourceTest, ABadLineIsNamedByItsNumber) {
  auto source = open(account_line(70'000, 50'000, 1) + "\n\n" + std::string(70'000, 'x') + "\n");
  NodeEvent event;
  std::string error;
  ASSERT_EQ(source->next(event, error), EventSource::Pull::Event) << error;
  ASSERT_EQ(source->next(event, error), EventSource::Pull::Error);
  EXPECT_NE(error.find("events.jsonl:3: invalid JSON"), std::string::npos) << error;
}

// Base58 text is decoded in time that grows with the square of its length: a
// text far longer than its value can be is refused before it is decoded.
TEST_F(ReplaySourceTest, OverlongBase58TextIsRefusedWithItsField) {
  const std::string text(1 << 20, 'z');
  zov_geyser_common::Transaction tx;
  tx.message = kelnor::VersionedMessage{};
  std::string transaction = client::event_to_json_line(zov_geyser_common::Message{tx});
  const std::string empty_signatures = "\"signatures\":[]";
  ASSERT_NE(transaction.find(empty_signatures), std::string::npos);
  transaction.replace(transaction.find(empty_signatures), empty_signatures.size(),
                      "\"signatures\":[\"" + text + "\"]");

  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  const std::string account = account_line(200, 0, 1);
  const std::string zero_key = "\"pubkey\":\"11111111111111111111111111111111\"";
  ASSERT_NE(account.find(zero_key), std::string::npos);
  std::string long_key = account;
  long_key.replace(long_key.find(zero_key), zero_key.size(), "\"pubkey\":\"" + text + "\"");
  const Case cases[] = {
      {"an address", long_key, "events.jsonl:1: pubkey: expected base58 text of 32 bytes"},
      {"a signature", transaction, "events.jsonl:1: signatures[0]: expected base58 text of at most 65535 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = open(c.line + "\n");
    NodeEvent event;
    std::string error;
    ASSERT_EQ(source->next(event, error), EventSource::Pull::Error);
    EXPECT_EQ(error.substr(error.find("events.jsonl")), c.error);
  }
}

}  // namespace
}  // namespace zov::tools
