/*
 * Checks how samples become compression dictionaries, first by calling the trainer directly and
 * then through two tasks spawned on a runtime. Samples enter a window per dictionary type, a pass
 * picks the newest ones within a byte limit, and one counter supplies ids to the set and then to
 * its trained dictionaries. The direct tests read windows, ids and captured log records after a
 * pass. The task tests send samples through a queue, or let a pass announce, install, report and
 * save a set, and wait with a timeout because that work runs on the runtime. A log capture is
 * created before the trainer acts, so that no record is missed.
 */
#include "common/dictionary_trainer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <fmt/core.h>

#include "logger/testing.hpp"
#include "runtime/runtime.hpp"
#include "synthetic_payloads.hpp"

namespace zov_geyser_common {
namespace {

using zov::logger::Level;
// Captured records are compared by level, target and full text, so this string has to equal the
// trainer's log target exactly.
constexpr const char* kTarget = "zov_geyser_common::dictionary_trainer";

// The defaults allow 10000 samples in a window and 64 KiB in a dictionary, so a test names just
// the limit it is about. The interval of one second is also the shortest that training_interval
// returns.
DictionaryCompressionConfig config_with(uint64_t min_samples, uint64_t window = 10000, uint64_t max_size = 65536) {
  DictionaryCompressionConfig c;
  c.min_samples_for_training = min_samples;
  c.training_window_size = window;
  c.max_dictionary_size = max_size;
  c.update_interval_secs = 1;
  return c;
}

// The generated records are moved out one by one, so large counts are not copied on the way into
// the window.
void add_records(DictionaryTrainer& trainer, DictionaryType type, std::size_t count, uint64_t seed) {
  for (auto& r : compression_test::token_account_records(count, seed)) trainer.add_sample(type, std::move(r));
}

// Waits (generously) until `done` holds; false if it never does.
template <class F>
bool eventually(F done) {
  // The steady clock is not moved by changes to the system time, so the limit is 60 seconds of
  // real waiting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the deadline, so one that already holds returns at once without
  // sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// For "Books" and "Src size is incorrect" this yields: Failed to train Books dictionary:
// TrainingFailed("Src size is incorrect"). The quotes and the error's type name are part of the
// expected text.
std::string failed_training(const char* type, const char* error) {
  return fmt::format("Failed to train {} dictionary: TrainingFailed(\"{}\")", type, error);
}

TEST(DictionaryTrainerTest, WindowKeepsTheNewestSamples) {
  // With a window of 3, the fourth Books sample pushes out 'A' and leaves B, C, D in arrival
  // order. EventHeap has its own window, so its sample pushes nothing out of Books.
  DictionaryTrainer trainer(config_with(1, 3), 0);
  for (uint8_t b : {'A', 'B', 'C', 'D'}) trainer.add_sample(DictionaryType::Books, {b});
  trainer.add_sample(DictionaryType::EventHeap, {'E'});
  EXPECT_EQ(trainer.window(DictionaryType::Books), (std::vector<std::vector<uint8_t>>{{'B'}, {'C'}, {'D'}}));
  EXPECT_EQ(trainer.window(DictionaryType::EventHeap), (std::vector<std::vector<uint8_t>>{{'E'}}));
  // A type that has received no sample reports no window at all, which is different from an empty
  // one.
  EXPECT_FALSE(trainer.window(DictionaryType::UserAccounts).has_value());
}

TEST(DictionaryTrainerTest, TooFewSamplesIsLoggedOnlyForCategoriesWithAWindow) {
  zov::logger::ScopedLogCapture capture;
  // Four samples against a minimum of five: training is skipped for Books. The other types have no
  // window, so the exact comparison of the log below allows one record and nothing about them.
  DictionaryTrainer trainer(config_with(5), 0);
  add_records(trainer, DictionaryType::Books, 4, 1);
  Dictionaries set = trainer.train_dictionaries();
  // A pass that trains nothing still draws an id for its set, here 0 + 1, and returns it without
  // dictionaries.
  EXPECT_EQ(set, Dictionaries::create(1));
  EXPECT_EQ(capture.records(), (std::vector<zov::logger::CapturedRecord>{
                                   {Level::Debug, kTarget, "Not enough samples for Books dictionary: 4 < 5"}}));
  // Nothing is trimmed or dropped.
  EXPECT_EQ(trainer.window(DictionaryType::Books)->size(), 4u);
}

TEST(DictionaryTrainerTest, IdsAreTheSetThenOnePerTrainedDictionary) {
  zov::logger::ScopedLogCapture capture;
  // The last used id is 10, so the set takes 11, TransactionMessage 12 and Books 13, which leaves
  // 14 as the next. EventHeap has one sample too few and draws no id.
  DictionaryTrainer trainer(config_with(125), 10);
  add_records(trainer, DictionaryType::TransactionMessage, 200, 1);
  add_records(trainer, DictionaryType::Books, 210, 2);
  add_records(trainer, DictionaryType::EventHeap, 124, 3);

  Dictionaries set = trainer.train_dictionaries();
  EXPECT_EQ(set.get_id(), 11u);
  // The container has one slot per type whether or not it was trained, so its size says nothing
  // about success. A null result from get() marks a slot without a dictionary.
  ASSERT_EQ(set.dictionaries.size(), kDictionaryTypeCount);
  const CompressionDictionary* message = set.get(DictionaryType::TransactionMessage);
  const CompressionDictionary* books = set.get(DictionaryType::Books);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(books, nullptr);
  EXPECT_EQ(message->id, 12u);
  EXPECT_EQ(message->dict_type, DictionaryType::TransactionMessage);
  EXPECT_EQ(books->id, 13u);
  EXPECT_EQ(books->dict_type, DictionaryType::Books);
  EXPECT_EQ(set.get(DictionaryType::TransactionInnerInstructions), nullptr);
  EXPECT_EQ(set.get(DictionaryType::UserAccounts), nullptr);
  EXPECT_EQ(set.get(DictionaryType::EventHeap), nullptr);
  EXPECT_EQ(trainer.next_dict_id(), 14u);
  // The trained dictionaries are usable.
  EXPECT_TRUE(PreparedDictionaries(set).has_dict(DictionaryType::Books));

  // The sample count in the message is the number the training used, and the size is that of the
  // finished dictionary, read from the set because zstd determines it.
  EXPECT_TRUE(capture.contains(Level::Info, kTarget,
                               fmt::format("Trained TransactionMessage dictionary id=12 with 200 samples, size={} bytes",
                                           message->data.size())));
  EXPECT_TRUE(capture.contains(
      Level::Info, kTarget, fmt::format("Trained Books dictionary id=13 with 210 samples, size={} bytes", books->data.size())));
  EXPECT_TRUE(capture.contains(Level::Debug, kTarget, "Not enough samples for EventHeap dictionary: 124 < 125"));

  // Windows are not cleared by a pass: the next pass trains them again, with new ids.
  Dictionaries next = trainer.train_dictionaries();
  // The second pass takes 14 for the set and 15 for TransactionMessage, which leaves 16 for Books.
  EXPECT_EQ(next.get_id(), 14u);
  ASSERT_NE(next.get(DictionaryType::Books), nullptr);
  EXPECT_EQ(next.get(DictionaryType::Books)->id, 16u);
}

// A pass keeps what it cannot replace: the categories without enough samples
// keep the current set's dictionaries (ids and bytes unchanged), a trained
// category gets its new one, and a dictionary zstd refused is not carried on.
TEST(DictionaryTrainerTest, UntrainedCategoriesKeepTheCurrentDictionary) {
  Dictionaries current = Dictionaries::create(20);
  // Four bytes without the zstd magic number still count as a dictionary, since zstd takes such
  // bytes as raw content. The has_dict check at the end of the test relies on this.
  const CompressionDictionary kept_message{15, DictionaryType::TransactionMessage, {1, 2, 3, 4}, 7};
  const CompressionDictionary kept_heap{16, DictionaryType::EventHeap, {5, 6, 7, 8}, 7};
  current.insert(DictionaryType::TransactionMessage, kept_message);
  current.insert(DictionaryType::EventHeap, kept_heap);
  current.insert(DictionaryType::Books, CompressionDictionary{17, DictionaryType::Books, {1, 1, 1, 1}, 7});
  // The zstd dictionary magic number followed by garbage entropy tables: refused.
  std::vector<uint8_t> refused = {0x37, 0xA4, 0x30, 0xEC};
  // The cast keeps the low byte, so i = 7 gives 270 and stores 14.
  for (int i = 0; i < 300; ++i) refused.push_back(static_cast<uint8_t>(i * 37 + 11));
  current.insert(DictionaryType::UserAccounts, CompressionDictionary{18, DictionaryType::UserAccounts, refused, 7});
  const PreparedDictionaries prepared(current);
  // Guards the setup: if zstd accepted these bytes, the later check that UserAccounts was dropped
  // would fail for the wrong reason.
  ASSERT_FALSE(prepared.has_dict(DictionaryType::UserAccounts));

  // The counter starts from the id of the current set, so the new set gets 21 and the new Books
  // dictionary 22, above the ids 15 to 18 already in use.
  DictionaryTrainer trainer(config_with(125), 20);
  add_records(trainer, DictionaryType::Books, 200, 4);
  add_records(trainer, DictionaryType::EventHeap, 10, 5);  // too few
  // The pass receives the prepared form, in which the refused UserAccounts dictionary is absent,
  // and that is why it cannot be carried over.
  Dictionaries next = trainer.train_dictionaries(prepared);

  EXPECT_EQ(next.get_id(), 21u);
  ASSERT_NE(next.get(DictionaryType::TransactionMessage), nullptr);
  // The whole dictionary is compared, not just its id: bytes changed under an unchanged id would
  // make data compressed with the old bytes unreadable.
  EXPECT_EQ(*next.get(DictionaryType::TransactionMessage), kept_message);
  ASSERT_NE(next.get(DictionaryType::EventHeap), nullptr);
  EXPECT_EQ(*next.get(DictionaryType::EventHeap), kept_heap);
  ASSERT_NE(next.get(DictionaryType::Books), nullptr);
  EXPECT_EQ(next.get(DictionaryType::Books)->id, 22u);
  EXPECT_EQ(next.get(DictionaryType::UserAccounts), nullptr);
  // This type had neither samples nor a current dictionary, so there is nothing to train or to
  // keep.
  EXPECT_EQ(next.get(DictionaryType::TransactionInnerInstructions), nullptr);
  EXPECT_TRUE(PreparedDictionaries(next).has_dict(DictionaryType::EventHeap));
}

TEST(DictionaryTrainerTest, IntervalIsAtLeastOneSecond) {
  struct Case {
    uint64_t secs;
    std::chrono::seconds interval;
  };
  // Zero is raised to one second, and the largest input is cut to 100 years of 365 days, which is
  // 3153600000 seconds. That is about 3.2e18 nanoseconds and still fits a signed 64-bit count,
  // while the uncut value would not. The ll suffix is needed because the product exceeds a 32-bit
  // int.
  const Case cases[] = {
      {0, std::chrono::seconds(1)},
      {1, std::chrono::seconds(1)},
      {60, std::chrono::seconds(60)},
      {std::numeric_limits<uint64_t>::max(), std::chrono::seconds(100ll * 365 * 24 * 3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(training_interval(c.secs), c.interval);
  }
}

TEST(DictionaryTrainerTest, CounterStartsAfterTheLoadedIdAndSaturates) {
  // The counter holds the last id in use, so a start value of 0 makes 1 the first id handed out.
  EXPECT_EQ(DictionaryTrainer(config_with(1), 0).train_dictionaries().get_id(), 1u);
  EXPECT_EQ(DictionaryTrainer(config_with(1), 10).next_dict_id(), 11u);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(DictionaryTrainer(config_with(1), kMax - 1).next_dict_id(), kMax);
  // At the top of the range the id stays where it is; wrapping would restart at 0 and reuse low
  // ids.
  EXPECT_EQ(DictionaryTrainer(config_with(1), kMax).next_dict_id(), kMax);
}

TEST(DictionaryTrainerTest, SelectionStopsAtNineMebibytesAndTrimsTheWindow) {
  zov::logger::ScopedLogCapture capture;
  // Selection runs from the newest sample back: c makes 2 MiB, b makes 6, and a would make 10,
  // past the limit of 9. The minimum of 3 is met by the three samples received, although two are
  // left to train on.
  DictionaryTrainer trainer(config_with(3), 0);
  const std::vector<uint8_t> a(4 << 20, 'a'), b(4 << 20, 'b'), c(2 << 20, 'c');
  trainer.add_sample(DictionaryType::Books, a);
  trainer.add_sample(DictionaryType::Books, b);
  trainer.add_sample(DictionaryType::Books, c);
  // Two samples are too few for zstd's trainer; what matters is the window.
  EXPECT_FALSE(trainer.train_single_dictionary(DictionaryType::Books).has_value());
  // The window now equals the selection, still ordered from oldest to newest.
  EXPECT_EQ(trainer.window(DictionaryType::Books), (std::vector<std::vector<uint8_t>>{b, c}));
  EXPECT_TRUE(capture.contains(Level::Warn, kTarget, failed_training("Books", "Src size is incorrect")));
}

TEST(DictionaryTrainerTest, NewestSampleOfNineMebibytesSelectsNothing) {
  zov::logger::ScopedLogCapture capture;
  // The newest sample reaches the limit by itself, so selection ends before the 1000-byte sample
  // is looked at. It stops at the first sample that does not fit and does not search on for
  // smaller ones.
  DictionaryTrainer trainer(config_with(2), 0);
  trainer.add_sample(DictionaryType::UserAccounts, std::vector<uint8_t>(1000, 1));
  trainer.add_sample(DictionaryType::UserAccounts, std::vector<uint8_t>(kMaxTrainingBytes, 2));
  EXPECT_FALSE(trainer.train_single_dictionary(DictionaryType::UserAccounts).has_value());
  // The window exists but is empty, unlike the missing window of a type without samples.
  EXPECT_EQ(trainer.window(DictionaryType::UserAccounts), std::vector<std::vector<uint8_t>>{});
  EXPECT_EQ(trainer.next_dict_id(), 1u);  // a failed training draws no id
  // One warning and no debug record: two samples met the minimum, so the failure comes from the
  // empty selection.
  EXPECT_EQ(capture.records(), (std::vector<zov::logger::CapturedRecord>{
                                   {Level::Warn, kTarget, failed_training("UserAccounts", "No samples provided")}}));
}

TEST(DictionaryTrainerTest, WindowKeepsOnlyTheBytesAPassCanSelect) {
  // Large samples arriving between two passes: the window still counts every
  // one of them towards its length, but holds only the newest bytes that a
  // pass can select, not training_window_size large samples.
  zov::logger::ScopedLogCapture capture;
  DictionaryTrainer trainer(config_with(20), 0);
  // The fill byte n identifies the sample, so the newest of the forty can be recognised by its
  // first byte, 40.
  for (uint8_t n = 1; n <= 40; ++n) trainer.add_sample(DictionaryType::Books, std::vector<uint8_t>(1 << 20, n));
  auto window = trainer.window(DictionaryType::Books);
  ASSERT_TRUE(window.has_value());
  std::size_t held = 0;
  for (const auto& sample : *window) held += sample.size();
  // Checked before a pass has run, so the bytes must have been dropped as samples arrived.
  EXPECT_LT(held, kMaxTrainingBytes);
  ASSERT_FALSE(window->empty());
  EXPECT_EQ(window->back().front(), 40);  // the newest is kept
  trainer.train_single_dictionary(DictionaryType::Books);
  // A debug record would mean that the minimum of 20 was compared with the few samples still held
  // instead of the 40 received.
  for (const auto& record : capture.records()) EXPECT_NE(record.level, Level::Debug) << record.message;  // 40 >= 20
  // A ninth sample of 1 MiB would bring the total to exactly 9 MiB, and the limit itself is
  // already too much.
  EXPECT_EQ(trainer.window(DictionaryType::Books)->size(), 8u);  // 8 MiB: the newest below 9 MiB
}

TEST(DictionaryTrainerTest, SelectionBoundaryAtExactlyNineMebibytes) {
  constexpr std::size_t kThird = 3 << 20;  // three of them make exactly 9 MiB
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // oldest first
    std::size_t kept;
  };
  // In the first case the sums are 3, 6 and 9 MiB, and the sample that reaches 9 is left out.
  // Making the oldest one byte smaller gives 9437183 bytes, one below the limit, so three remain.
  // It has to be the oldest, because that one is added last.
  const Case cases[] = {
      {"reaching_9_MiB_excludes_the_sample", {kThird, kThird, kThird}, 2},
      {"one_byte_below_keeps_all", {kThird - 1, kThird, kThird}, 3},
      {"small_samples_keep_all", {100, 100, 100, 100}, 4},
  };
  for (const Case& c : cases) {
    DictionaryTrainer trainer(config_with(3), 0);
    uint8_t fill = 0;
    // The increment comes before use, so the fill bytes run from 1 and the last value of fill
    // marks the newest sample.
    for (std::size_t size : c.sizes) trainer.add_sample(DictionaryType::Books, std::vector<uint8_t>(size, ++fill));
    // The result is ignored: the window is trimmed whether or not zstd can train on these samples.
    trainer.train_single_dictionary(DictionaryType::Books);
    auto window = trainer.window(DictionaryType::Books);
    ASSERT_EQ(window->size(), c.kept) << c.name;
    EXPECT_EQ(window->back().front(), fill) << c.name;  // the newest is kept
  }
}

TEST(DictionaryTrainerTest, DictionarySizeIsCappedAt64KiB) {
  // The configuration asks for 100000 bytes, so a dictionary within 65536 shows that the trainer
  // applies its own cap on top of the configured one.
  DictionaryTrainer trainer(config_with(125, 10000, 100000), 0);
  add_records(trainer, DictionaryType::EventHeap, 8000, 4);
  auto dict = trainer.train_single_dictionary(DictionaryType::EventHeap);
  ASSERT_TRUE(dict.has_value());
  EXPECT_LE(dict->data.size(), 65536u);
  EXPECT_GT(dict->data.size(), 32768u);  // enough data to fill a large dictionary
}

TEST(TrainDictionaryTest, Errors) {
  // An empty list has its own error text, distinct from the one zstd gives for samples it cannot
  // use.
  auto none = DictionaryTrainer::train_dictionary({}, 65536);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), CompressionError(compression_error::TrainingFailed{"No samples provided"}));

  // Six bytes in three samples are too little for zstd, and its error text is passed on unchanged.
  const std::vector<std::vector<uint8_t>> tiny = {{1, 2}, {3, 4}, {5, 6}};
  auto too_small = DictionaryTrainer::train_dictionary(tiny, 65536);
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error(), CompressionError(compression_error::TrainingFailed{"Src size is incorrect"}));
}

TEST(TrainDictionaryTest, RespectsASmallerMaximum) {
  auto samples = compression_test::token_account_records(400, 6);
  auto dict = DictionaryTrainer::train_dictionary(samples, 2048);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a dictionary.
  ASSERT_TRUE(dict.has_value()) << debug_string(dict.error());
  EXPECT_LE(dict->size(), 2048u);
  EXPECT_GT(dict->size(), 0u);
}

// ---- the two tasks ----------------------------------------------------------

class TrainerTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*zov::runtime::Runtime::create(2));
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep parallel runs apart. The directory is removed but not
    // created here, because one test checks that saving creates the missing parents.
    dir_ = std::filesystem::temp_directory_path() /
           ("zov_trainer_test_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // The runtime stops before the directory is removed, since a training task could otherwise
    // save into it again.
    runtime_->shutdown();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<zov::runtime::Runtime> runtime_;
  std::filesystem::path dir_;
};

TEST_F(TrainerTaskTest, SampleLoopFeedsTheTrainerUntilTheSendersAreGone) {
  auto trainer = DictionaryTrainer::create(config_with(1, 3), 0);
  auto [sender, receiver] = make_sample_queue();
  std::promise<void> ended;
  // The coroutine gets what it needs as parameters, which are kept in its frame. Captures would
  // live in the temporary lambda object, which is gone once this statement ends.
  runtime_->spawn([](std::shared_ptr<DictionaryTrainer> t, SampleReceiver r,
                     std::promise<void>* done) -> asio::awaitable<void> {
    // This returns when the queue has no sender left, and the promise is fulfilled after that.
    co_await run_sample_loop(std::move(t), std::move(r));
    done->set_value();
  }(trainer, std::move(receiver), &ended));

  for (uint8_t b = 1; b <= 4; ++b) (void)sender.send(Sample{DictionaryType::EventHeap, {b}});
  (void)sender.send(Sample{DictionaryType::TransactionMessage, {9}});
  { SampleSender last = std::move(sender); }
  // The only sender was just moved into a block and destroyed there, which ends the loop. Waiting
  // for the promise also means that the samples still queued have reached the trainer before the
  // windows are read.
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(trainer->window(DictionaryType::EventHeap), (std::vector<std::vector<uint8_t>>{{2}, {3}, {4}}));
  EXPECT_EQ(trainer->window(DictionaryType::TransactionMessage), (std::vector<std::vector<uint8_t>>{{9}}));
}

TEST_F(TrainerTaskTest, PassAnnouncesThenInstallsThenReportsThenSaves) {
  zov::logger::ScopedLogCapture capture;
  auto trainer = DictionaryTrainer::create(config_with(125), 0);
  add_records(*trainer, DictionaryType::Books, 200, 5);
  // The receiver exists before the task starts, so the first announcement is kept for it.
  auto [dict_sender, dict_receiver] = zov::runtime::make_broadcast<Dictionaries>(2);
  auto holder = std::make_shared<PreparedDictionariesHolder>(make_prepared_dictionaries(Dictionaries::create(0)));
  const std::string path = (dir_ / "nested" / "dictionaries.bin").string();
  // The first report: its set id, the installed set's id then, and whether the file existed yet.
  struct FirstReport {
    // The callback runs on the runtime while the test reads from its own thread. The flag is set
    // after the other fields, so a reader that sees it true also sees their values.
    std::atomic<bool> made{false};
    uint64_t set_id = 0, installed_id = 0;
    bool saved = false;
    std::chrono::nanoseconds duration{};
  };
  auto first = std::make_shared<FirstReport>();
  auto on_pass = [first, holder, path](const TrainingPassReport& pass) {
    // The task repeats its pass, so later reports are ignored and the fields stay as the first one
    // left them.
    if (first->made.load()) return;
    first->set_id = pass.set_id;
    // Reading the holder and the file system inside the callback proves the order: the new set is
    // already installed and the file is not there yet.
    first->installed_id = holder->load()->get_id();
    first->saved = std::filesystem::exists(path);
    first->duration = pass.duration;
    first->made.store(true);
  };
  runtime_->spawn(start_training_task(trainer, dict_sender, holder, path, on_pass));

  const std::string saved = "Saved dictionaries to " + path;
  // Saving comes last in a pass, so once this record appears the announcement, the installed set
  // and the report can be checked without more waiting.
  ASSERT_TRUE(eventually([&] { return capture.contains(Level::Info, kTarget, saved); }));
  auto announced = dict_receiver.try_recv();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->get_id(), 1u);
  ASSERT_NE(announced->get(DictionaryType::Books), nullptr);
  auto installed = holder->load();
  EXPECT_EQ(installed->get_id(), 1u);
  EXPECT_TRUE(installed->has_dict(DictionaryType::Books));
  // Receivers of the announcement and users of the holder must have the same dictionaries, and the
  // file must match them too.
  EXPECT_EQ(installed->dictionaries(), *announced);
  EXPECT_EQ(Dictionaries::load_from_file(path), *announced);
  ASSERT_TRUE(first->made.load());
  EXPECT_EQ(first->set_id, 1u);
  EXPECT_EQ(first->installed_id, 1u);
  EXPECT_FALSE(first->saved);
  EXPECT_GT(first->duration.count(), 0);  // a dictionary was trained: it took some time
}

TEST_F(TrainerTaskTest, PassWithNothingToTrainKeepsTheSetAndSavesItWithoutReceivers) {
  zov::logger::ScopedLogCapture capture;
  // The counter starts at the id of the current set, 41, so the pass produces 42 even though it
  // has no samples.
  auto trainer = DictionaryTrainer::create(config_with(125), 41);
  auto [dict_sender, dict_receiver] = zov::runtime::make_broadcast<Dictionaries>(2);
  { auto gone = std::move(dict_receiver); }  // no connection
  Dictionaries previous = Dictionaries::create(41);
  previous.insert(DictionaryType::Books, CompressionDictionary{40, DictionaryType::Books, {1, 2, 3, 4}, 0});
  auto holder = std::make_shared<PreparedDictionariesHolder>(make_prepared_dictionaries(previous));
  const std::string path = (dir_ / "dictionaries.bin").string();
  // A file with set 41 exists beforehand, so reading 42 from it at the end shows that the save
  // replaced it.
  ASSERT_TRUE(previous.save_to_file(path).has_value());
  runtime_->spawn(start_training_task(trainer, dict_sender, holder, path));

  ASSERT_TRUE(eventually([&] { return capture.contains(Level::Info, kTarget, "Saved dictionaries to " + path); }));
  auto installed = holder->load();
  // The set gets a new id while the Books dictionary inside keeps its id 40. A broadcast without
  // receivers stops neither the install nor the save.
  EXPECT_EQ(installed->get_id(), 42u);
  EXPECT_TRUE(installed->has_dict(DictionaryType::Books));  // carried over
  Dictionaries expected = Dictionaries::create(42);
  expected.insert(DictionaryType::Books, *previous.get(DictionaryType::Books));
  EXPECT_EQ(installed->dictionaries(), expected);
  EXPECT_EQ(Dictionaries::load_from_file(path), expected);
}

TEST_F(TrainerTaskTest, FailedSaveIsLoggedAndTheSetStaysInstalled) {
  zov::logger::ScopedLogCapture capture;
  auto trainer = DictionaryTrainer::create(config_with(125), 0);
  auto [dict_sender, dict_receiver] = zov::runtime::make_broadcast<Dictionaries>(2);
  auto holder = std::make_shared<PreparedDictionariesHolder>(make_prepared_dictionaries(Dictionaries::create(0)));
  std::filesystem::create_directories(dir_);
  // A regular file stands where the path needs a directory, so creating the file below it fails
  // with ENOTDIR, which is 20 on Linux. The temporary stream closes the file at the end of the
  // statement.
  std::ofstream(dir_ / "file") << "x";
  const std::string path = (dir_ / "file" / "dictionaries.bin").string();
  runtime_->spawn(start_training_task(trainer, dict_sender, holder, path));

  const std::string failed = "Failed to save dictionaries to " + path + ": Not a directory (os error 20)";
  ASSERT_TRUE(eventually([&] { return capture.contains(Level::Error, kTarget, failed); }));
  // The set is installed and announced before the save is tried, so a failed save takes neither
  // back.
  EXPECT_EQ(holder->load()->get_id(), 1u);
  auto announced = dict_receiver.try_recv();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(*announced, Dictionaries::create(1));
}

}  // namespace
}  // namespace zov_geyser_common
