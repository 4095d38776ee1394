/*
 * Checks the byte format of dictionary sets and the rules for loading them from and saving them to
 * disk. Fixed hex strings pin the encoding, so a change that breaks encode and decode in the same
 * way is still caught. The Books sample set, kept both as an object and as hex, is shared by the
 * encoding tests and many of the file tests. File tests work in a folder built before and removed
 * after each test, and compare raw bytes where a decoded comparison could hide leftovers. Expected
 * error texts carry Linux errno numbers.
 */
#include "common/dictionary.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace zov_geyser_common {
namespace {

// Spaces and commas are dropped first, so the literals can be grouped freely. The remaining digits
// are taken in pairs: "0B 42" becomes 0x0B, 0x42. An odd last digit is ignored, and a pair that
// does not start as a hex number makes std::stoi throw.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ',') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The set of id 3 whose only dictionary is Books id 5, data AA BB CC DD.
constexpr std::string_view kBooksSetHex =
    "03 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 "
    "01 05 00 00 00 00 00 00 00 03 00 00 00 04 00 00 00 00 00 00 00 AA BB CC DD 00 F1 53 65 00 00 00 00 "
    "00";

// Object form of kBooksSetHex; change both together. The timestamp 1700000000 is 0x6553F100,
// stored low byte first as 00 F1 53 65.
Dictionaries books_set() {
  Dictionaries set = Dictionaries::create(3);
  set.insert(DictionaryType::Books,
             CompressionDictionary{5, DictionaryType::Books, {0xAA, 0xBB, 0xCC, 0xDD}, 1700000000});
  return set;
}

// Set id (8 bytes) + slot count (8 bytes) + one zero presence byte for each of the five slots =
// 21.
TEST(DictionaryEncodingTest, EmptySetIsTwentyOneBytes) {
  EXPECT_EQ(Dictionaries::create(7).encode(),
            hex("07 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00"));
}

TEST(DictionaryEncodingTest, BooksExampleEncodesAndDecodes) {
  const std::vector<uint8_t> bytes = hex(kBooksSetHex);
  // The 21 bytes of an empty set plus the Books fields: id 8, type 4, data length 8, data 4,
  // created_at 8, so 21 + 32 = 53. Stops here if the literal was mistyped, before the comparisons
  // give misleading differences.
  ASSERT_EQ(bytes.size(), 53u);
  EXPECT_EQ(books_set().encode(), bytes);

  auto decoded = Dictionaries::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, books_set());
  // Fields are checked one by one as well, so the test does not rest on operator== alone.
  EXPECT_EQ(decoded->get_id(), 3u);
  for (auto type : {DictionaryType::TransactionMessage, DictionaryType::TransactionInnerInstructions,
                    DictionaryType::UserAccounts, DictionaryType::EventHeap})
    EXPECT_EQ(decoded->get(type), nullptr) << to_string(type);
  const CompressionDictionary* books = decoded->get(DictionaryType::Books);
  ASSERT_NE(books, nullptr);
  EXPECT_EQ(books->id, 5u);
  EXPECT_EQ(books->data, hex("AA BB CC DD"));
  EXPECT_EQ(books->created_at, 1700000000u);
}

// The second insert has a different id, shorter data and a later time, so any field left over from
// the first would show. The slot list must neither grow nor shift.
TEST(DictionarySetTest, InsertReplacesTheSlot) {
  Dictionaries set = Dictionaries::create(1);
  set.insert(DictionaryType::EventHeap, CompressionDictionary{2, DictionaryType::EventHeap, {1, 2, 3}, 10});
  set.insert(DictionaryType::EventHeap, CompressionDictionary{3, DictionaryType::EventHeap, {9}, 11});
  ASSERT_NE(set.get(DictionaryType::EventHeap), nullptr);
  EXPECT_EQ(*set.get(DictionaryType::EventHeap), (CompressionDictionary{3, DictionaryType::EventHeap, {9}, 11}));
  EXPECT_EQ(set.dictionaries.size(), kDictionaryTypeCount);
  EXPECT_EQ(set.get(DictionaryType::Books), nullptr);
}

// created_at is in whole seconds, so it is bracketed by two readings truncated the same way.
// Equality with one reading would fail when a second ticks over between the calls.
TEST(DictionarySetTest, CreateStampsTheCurrentTime) {
  auto now = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  uint64_t before = now();
  CompressionDictionary dict = CompressionDictionary::create(4, DictionaryType::UserAccounts, {7, 7});
  uint64_t after = now();
  EXPECT_GE(dict.created_at, before);
  EXPECT_LE(dict.created_at, after);
  EXPECT_EQ(dict.id, 4u);
  EXPECT_EQ(dict.dict_type, DictionaryType::UserAccounts);
  EXPECT_EQ(dict.data, (std::vector<uint8_t>{7, 7}));
}

class DictionaryFileTest : public ::testing::Test {
 protected:
  // The process id and test name keep test processes that run at the same time out of each other's
  // folder. Clearing it first matters because process ids are reused, and a crashed run may have
  // left files under the same name.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("zov_dictionary_test_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
    auto path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are on file before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static std::vector<uint8_t> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
};

TEST_F(DictionaryFileTest, LoadsWhatDecodesAndNothingElse) {
  const std::vector<uint8_t> good = hex(kBooksSetHex);
  // Patches a copy, so each case differs from the good bytes in one place only.
  auto with = [&](std::size_t offset, uint8_t value) {
    auto bytes = good;
    bytes[offset] = value;
    return bytes;
  };
  auto trailing = good;
  trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool loads;
  };
  // Offsets into the 53 bytes: 0-7 set id, 8-15 slot count, 16-18 three empty slots, 19 Books
  // presence, 20-27 its id, 28-31 type, 32-39 length, 40-43 data, 44-51 created_at, 52 last slot.
  // So 15 bytes cut the slot count short, 40 bytes end right before the data, and dropping the
  // last byte loses only the EventHeap slot. Type 5 is one past the highest index, 4. Extra bytes
  // after a complete set are ignored.
  const Case cases[] = {
      {"exact", good, true},
      {"trailing_bytes", trailing, true},
      {"empty_file", {}, false},
      {"shorter_than_header", std::vector<uint8_t>(good.begin(), good.begin() + 15), false},
      {"ends_inside_dictionary", std::vector<uint8_t>(good.begin(), good.begin() + 40), false},
      {"ends_before_last_slot", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"presence_byte_2", with(16, 0x02), false},
      {"dictionary_type_5", with(28, 0x05), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = Dictionaries::load_from_file(write(c.name, c.bytes));
    EXPECT_EQ(loaded.has_value(), c.loads);
    // Both conditions are needed: if a bad case loads, the expectation above has already failed,
    // and error() must not be read from a result that holds a value.
    if (loaded && c.loads) {
      EXPECT_EQ(*loaded, books_set());
    } else if (!loaded) {
      EXPECT_EQ(loaded.error().kind, DictionaryFileError::Kind::Damaged);
      EXPECT_TRUE(loaded.error().reason.starts_with("does not decode: ")) << loaded.error().reason;
    }
  }
}

TEST_F(DictionaryFileTest, SetIdWithoutRoomForLaterSetsIsRefused) {
  // The trainer numbers its sets after the loaded one; an id at the top of the
  // range would make it reuse the loaded set's id and then wrap to 0, so that
  // subscribers decode with the wrong dictionaries.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t id;
    bool loads;
  };
  // The first two cases sit on either side of the limit, so moving it by one in either direction
  // fails the test.
  const Case cases[] = {
      {"largest_allowed", kMaxLoadedDictionarySetId, true},
      {"one_above", kMaxLoadedDictionarySetId + 1, false},
      {"a_few_below_the_top", kMax - 3, false},
      {"the_top", kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dictionaries set = books_set();
    // Only the id changes; the rest stays decodable, so a refusal can come only from the id check.
    set.id = c.id;
    auto loaded = Dictionaries::load_from_file(write(c.name, set.encode()));
    EXPECT_EQ(loaded.has_value(), c.loads);
    if (loaded) {
      EXPECT_EQ(*loaded, set);
    } else {
      EXPECT_EQ(loaded.error(), (DictionaryFileError{DictionaryFileError::Kind::Damaged,
                                                     fmt::format("set id {} leaves no room for the ids of later sets",
                                                                 c.id)}));
    }
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends, so
// a loader that read first and checked later could hang here instead of failing.
TEST_F(DictionaryFileTest, OnlyARegularFileOfAtMostTheLargestSetIsRead) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The largest set: five dictionaries of the largest size, exactly the limit.
  Dictionaries largest = Dictionaries::create(9);
  for (std::size_t n = 0; n < kDictionaryTypeCount; ++n) {
    DictionaryType type = dictionary_type_from_index(n);
    largest.insert(type, CompressionDictionary{n, type, std::vector<uint8_t>(kMaxDictionarySize, 0x11), 1});
  }
  const std::vector<uint8_t> largest_bytes = largest.encode();
  // 16 header bytes + 5 slots of 29 bytes around the data + 5 * 65536 data bytes = 16 + 145 +
  // 327680 = 327841, the number in the error text below.
  ASSERT_EQ(largest_bytes.size(), kMaxDictionaryFileSize);
  auto one_byte_more = largest_bytes;
  // A trailing byte alone does not stop a set from decoding, so this file can be refused only for
  // its size.
  one_byte_more.push_back(0);

  using Kind = DictionaryFileError::Kind;
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::optional<DictionaryFileError> error;  // nothing: loads
  };
  // Entries are built in order. The last path needs largest.bin to exist as a regular file;
  // otherwise it would test a missing path, which is reported as Missing, not Damaged.
  const Case cases[] = {
      {"missing file", dir_ / "absent.bin", DictionaryFileError{Kind::Missing, ""}},
      {"folder", dir_, DictionaryFileError{Kind::Damaged, "not a regular file (a directory)"}},
      {"fifo without writer", dir_ / "fifo", DictionaryFileError{Kind::Damaged, "not a regular file (a FIFO)"}},
      {"endless device", "/dev/zero", DictionaryFileError{Kind::Damaged, "not a regular file (a character device)"}},
      {"largest set", write("largest.bin", largest_bytes), std::nullopt},
      {"one byte past the largest set", write("larger.bin", one_byte_more),
       DictionaryFileError{Kind::Damaged, "larger than 327841 bytes, the most a dictionary file holds"}},
      {"below a file", dir_ / "largest.bin" / "child.bin",
       DictionaryFileError{Kind::Damaged, "cannot be opened: Not a directory (os error 20)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = Dictionaries::load_from_file(c.path);
    if (!c.error) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
      EXPECT_EQ(*loaded, largest);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), *c.error);
    }
  }
}

// The slot count in the file decides the length of the list, so get() must answer null for Books
// (index 3) and EventHeap (index 4), which lie past its end.
TEST_F(DictionaryFileTest, ShortSlotListLoadsWithTheRestEmpty) {
  // Slot count 3: TransactionMessage empty, TransactionInnerInstructions empty,
  // UserAccounts present (id 9, type 2, one byte 0x42, created_at 1).
  auto loaded = Dictionaries::load_from_file(
      write("three_slots.bin", hex("0B 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 "
                                   "01 09 00 00 00 00 00 00 00 02 00 00 00 01 00 00 00 00 00 00 00 42 "
                                   "01 00 00 00 00 00 00 00")));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->get_id(), 11u);
  EXPECT_EQ(loaded->dictionaries.size(), 3u);
  ASSERT_NE(loaded->get(DictionaryType::UserAccounts), nullptr);
  EXPECT_EQ(loaded->get(DictionaryType::UserAccounts)->data, hex("42"));
  EXPECT_EQ(loaded->get(DictionaryType::Books), nullptr);
  EXPECT_EQ(loaded->get(DictionaryType::EventHeap), nullptr);
}

TEST_F(DictionaryFileTest, SaveCreatesMissingFoldersAndReplacesContent) {
  const auto path = dir_ / "parent" / "child" / "dictionaries.bin";
  Dictionaries large = books_set();
  large.insert(DictionaryType::TransactionMessage,
               CompressionDictionary{6, DictionaryType::TransactionMessage, std::vector<uint8_t>(1000, 0x5A), 1});
  ASSERT_TRUE(large.save_to_file(path).has_value());
  EXPECT_EQ(read(path), large.encode());
  auto loaded = Dictionaries::load_from_file(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, large);

  // A shorter set overwrites the file completely: nothing of the old one stays.
  Dictionaries small = Dictionaries::create(8);
  ASSERT_TRUE(small.save_to_file(path).has_value());
  // The old file held 1081 bytes and the new set takes 21. Raw bytes are compared because loading
  // ignores trailing data and would not notice 1060 stale bytes.
  EXPECT_EQ(read(path), small.encode());
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

// Whoever holds the old file (a reader, a hard link, a crash mid-save) keeps
// it whole: the new set arrives as a new file renamed over the old name,
// never by rewriting the old one in place.
TEST_F(DictionaryFileTest, SaveReplacesTheFileInsteadOfRewritingIt) {
  const auto path = dir_ / "dictionaries.bin";
  ASSERT_TRUE(books_set().save_to_file(path).has_value());
  // The link names the same file as path. Writing in place would change previous.bin too, while a
  // rename leaves it with the old bytes.
  std::filesystem::create_hard_link(path, dir_ / "previous.bin");

  ASSERT_TRUE(Dictionaries::create(8).save_to_file(path).has_value());
  EXPECT_EQ(read(path), Dictionaries::create(8).encode());
  EXPECT_EQ(read(dir_ / "previous.bin"), hex(kBooksSetHex));
  // No temporary file is left beside it.
  std::vector<std::string> names;
  // directory_iterator gives no fixed order, hence the sort before comparing.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dictionaries.bin", "previous.bin"}));
}

// A bare file name has an empty parent path, which must not be treated as a folder to create or as
// an error.
TEST_F(DictionaryFileTest, SaveInTheCurrentFolderNeedsNoParent) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto saved = books_set().save_to_file("plain.bin");
  // Restored before the assertion, because a failing ASSERT returns at once and would leave the
  // process in a folder that TearDown deletes.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read(dir_ / "plain.bin"), hex(kBooksSetHex));
}

TEST_F(DictionaryFileTest, SaveErrors) {
  auto empty = books_set().save_to_file("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "dictionary save path is empty");

  // A regular file where a folder should be.
  write("blocker", {1});
  auto blocked = books_set().save_to_file(dir_ / "blocker" / "sub" / "dictionaries.bin");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");

  // The path is a folder: the rename fails and the temporary file goes.
  auto folder = books_set().save_to_file(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  // The temporary file sits beside the target under a name starting with a dot and the target's
  // name, so for dir_ the search is in its parent. The process id within that name keeps files of
  // other runs from matching.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("." + dir_.filename().string()))
        << entry.path();
}

}  // namespace
}  // namespace zov_geyser_common
