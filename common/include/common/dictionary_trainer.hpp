#pragma once
// The dictionary trainer: a sliding window of recent samples per category,
// and the training pass that turns them into a new numbered dictionary set.
//
// `add_sample` appends to the category's window (a category has a window from
// its first sample on) and drops its oldest samples beyond
// `training_window_size`; the window keeps the bytes only of the newest
// samples a pass can select (below 9 MiB), the older ones count only towards
// its length. A training pass draws the set id from the id
// counter, then trains each category 0 to 4 that has at least
// `min_samples_for_training` samples, from its newest samples totalling less
// than 9 MiB; each trained dictionary draws the next id. When fewer samples
// are selected than the window holds, the window is trimmed to its newest
// `selected` samples. The counter starts at `initial_dict_id` + 1 (saturating).
// The training task passes the current set, whose dictionaries stay in place
// for the categories that this pass does not train.
//
// Logs (target "zov_geyser_common::dictionary_trainer"):
//   debug "Not enough samples for {type} dictionary: {count} < {min}"
//   info  "Trained {type} dictionary id={id} with {count} samples, size={size} bytes"
//   warn  "Failed to train {type} dictionary: {error}"
//   error "Failed to save dictionaries to {path}: {e}"   (training task; repeats
//         are rate-limited, see logger/repeat_limiter.hpp)
//   info  "Saved dictionaries to {path}"                 (training task)
//
// Ownership: shared (std::shared_ptr) by server start-up, the sample loop and
// the training task.
//
// Threading: every member may be called from any thread. The windows are
// guarded by a std::shared_mutex that is held only to append, to check and
// copy one window, or to trim it: never across a suspension point, another
// lock or the training itself. So these members are plain functions; the two
// tasks below are the coroutines. A pass runs zstd's trainer on the calling
// thread (in the training task: one worker of the runtime for its duration).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/compression.hpp"
#include "common/config.hpp"
#include "common/dictionary.hpp"
#include "common/dictionary_type.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/message_compression.hpp"
#include "runtime/atomic_holder.hpp"
#include "runtime/broadcast.hpp"

namespace zov_geyser_common {

inline constexpr const char* kDictionaryTrainerLogTarget = "zov_geyser_common::dictionary_trainer";
// The bytes handed to zstd's trainer per category stay below this.
inline constexpr std::size_t kMaxTrainingBytes = 9 * 1024 * 1024;

using DictionarySender = zov::runtime::BroadcastSender<Dictionaries>;
using PreparedDictionariesHolder = zov::runtime::AtomicHolder<PreparedDictionaries>;

class DictionaryTrainer {
 public:
  DictionaryTrainer(DictionaryCompressionConfig config, uint64_t initial_dict_id);
  static std::shared_ptr<DictionaryTrainer> create(DictionaryCompressionConfig config, uint64_t initial_dict_id) {
    return std::make_shared<DictionaryTrainer>(config, initial_dict_id);
  }
  DictionaryTrainer(const DictionaryTrainer&) = delete;
  DictionaryTrainer& operator=(const DictionaryTrainer&) = delete;

  void add_sample(DictionaryType dictionary_type, std::vector<uint8_t> sample);

  // One training pass; the new set, with an empty slot for every category
  // not trained in this pass.
  Dictionaries train_dictionaries();

  // One training pass after `current`: a category that is not trained in this
  // pass (too few samples, a failed training) keeps the dictionary it has in
  // `current`, as long as zstd accepted it there; so an interval without
  // traffic of a kind does not throw that kind's dictionary away.
  Dictionaries train_dictionaries(const PreparedDictionaries& current);

  // The dictionary trained from the category's window, or nothing (too few
  // samples, no window, or a failed training, each logged as above).
  std::optional<CompressionDictionary> train_single_dictionary(DictionaryType dict_type);

  // zstd's trainer (default parameters) on the concatenated `samples`, into
  // at most min(max_size, 65536) bytes. Errors: TrainingFailed("No samples
  // provided"), TrainingFailed(zstd's error name).
  static std::expected<std::vector<uint8_t>, CompressionError> train_dictionary(
      std::span<const std::vector<uint8_t>> samples, uint64_t max_size);

  const DictionaryCompressionConfig& config() const { return config_; }
  // The id the next draw from the counter will yield.
  uint64_t next_dict_id() const { return next_dict_id_.load(); }
  // A copy of the samples the category's window holds (those a pass can
  // select), oldest first; nothing if it has none.
  std::optional<std::vector<std::vector<uint8_t>>> window(DictionaryType dict_type) const;

 private:
  // A category's window. Its length counts every sample it took, but it holds
  // the bytes only of its newest samples that total less than
  // kMaxTrainingBytes, the most a pass selects: an older sample can never be
  // selected again (the window only ever loses its oldest), so only its place
  // in the count is kept, in `dropped`.
  struct Window {
    std::deque<std::vector<uint8_t>> held;  // oldest first
    std::size_t held_bytes = 0;
    std::size_t dropped = 0;  // samples older than every held one
    std::size_t length() const { return dropped + held.size(); }
    void drop_oldest();
  };

  const DictionaryCompressionConfig config_;
  std::atomic<uint64_t> next_dict_id_;
  mutable std::shared_mutex samples_mutex_;
  std::array<std::optional<Window>, kDictionaryTypeCount> samples_;  // by category number
};

// The wait between two passes: `update_interval_secs`, but at least one second
// (0 would train and save the file without pause) and at most a century (what
// the timer represents).
std::chrono::seconds training_interval(uint64_t update_interval_secs);

// The sample loop: passes every sample from `samples` to `add_sample`, until
// every sample sender is gone.
asio::awaitable<void> run_sample_loop(std::shared_ptr<DictionaryTrainer> trainer, SampleReceiver samples);

// One pass of the training task: the id of the set it installed and the
// time the training itself took.
struct TrainingPassReport {
  uint64_t set_id = 0;
  std::chrono::nanoseconds duration{};
};
using TrainingPassObserver = std::function<void(const TrainingPassReport&)>;

// The training task; spawn it on the runtime. Forever: sleep
// `training_interval(update_interval_secs)`, run a pass after the set in
// `current_prepared`, then announce the set on
// `dictionary_sender` (a refusal is ignored), install it in
// `current_prepared`, report the pass to `on_pass` (when given), and save the
// set to `dictionary_save_path`, in that order.
asio::awaitable<void> start_training_task(std::shared_ptr<DictionaryTrainer> trainer,
                                          DictionarySender dictionary_sender,
                                          std::shared_ptr<PreparedDictionariesHolder> current_prepared,
                                          std::string dictionary_save_path, TrainingPassObserver on_pass = {});

}  // namespace zov_geyser_common
