/*
 * Collects samples into one bounded window per dictionary type and periodically trains zstd
 * dictionaries from them. One coroutine moves samples from a queue into the trainer; another wakes
 * at an interval, trains a set, then sends, installs and saves it. The two meet in the windows,
 * guarded by samples_mutex_: held exclusively to change them, shared to copy from them, and not at
 * all during the training itself. Sets and the dictionaries in them draw their ids from one
 * counter.
 */
#include "common/dictionary_trainer.hpp"

#include <zdict.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/sample_buffers.hpp"
#include "logger/log.hpp"
#include "logger/repeat_limiter.hpp"

namespace zov_geyser_common {
namespace {

constexpr const char* kTarget = kDictionaryTrainerLogTarget;

// The largest id stays as it is instead of wrapping to 0.
uint64_t saturating_increment(uint64_t id) {
  return id == std::numeric_limits<uint64_t>::max() ? id : id + 1;
}

}  // namespace

// Zero becomes one second, so the training loop cannot spin. The upper bound, 3,153,600,000
// seconds, still fits a 64-bit count of nanoseconds, so adding it to a steady clock time does not
// overflow.
std::chrono::seconds training_interval(uint64_t update_interval_secs) {
  constexpr uint64_t kLongest = 100ull * 365 * 24 * 3600;  // a century
  return std::chrono::seconds(
      static_cast<std::chrono::seconds::rep>(std::clamp<uint64_t>(update_interval_secs, 1, kLongest)));
}

// Numbering resumes after the given id: with 7, the first id handed out is 8.
DictionaryTrainer::DictionaryTrainer(DictionaryCompressionConfig config, uint64_t initial_dict_id)
    : config_(config), next_dict_id_(saturating_increment(initial_dict_id)) {}

// Samples counted in dropped are older than everything in held and their bytes are already
// released, so the count goes down first. With dropped at 0, held must not be empty.
void DictionaryTrainer::Window::drop_oldest() {
  if (dropped > 0) {
    --dropped;
    return;
  }
  // The size has to be read before the buffer is moved away.
  held_bytes -= held.front().size();
  sample_buffers::give_back(std::move(held.front()));
  held.pop_front();
}

void DictionaryTrainer::add_sample(DictionaryType dictionary_type, std::vector<uint8_t> sample) {
  std::unique_lock lock(samples_mutex_);
  std::optional<Window>& window = samples_[index_of(dictionary_type)];
  if (!window) window.emplace();
  window->held_bytes += sample.size();
  window->held.push_back(std::move(sample));
  while (window->length() > config_.training_window_size) window->drop_oldest();
  // What a pass would not select is released now, not at the next pass.
  while (window->held_bytes >= kMaxTrainingBytes) {
    // Releases the bytes but keeps the sample counted, so large samples still add up to the
    // minimum for training. With a limit of 100 bytes, samples of 40, 30 and 50 lose the first:
    // held_bytes falls from 120 to 80, dropped becomes 1 and the length stays 3.
    window->held_bytes -= window->held.front().size();
    sample_buffers::give_back(std::move(window->held.front()));
    window->held.pop_front();
    ++window->dropped;
  }
}

// Copies the held samples, oldest first; samples whose bytes were released are not among them.
// Gives nullopt for a type that has received no sample.
std::optional<std::vector<std::vector<uint8_t>>> DictionaryTrainer::window(DictionaryType dict_type) const {
  std::shared_lock lock(samples_mutex_);
  const std::optional<Window>& window = samples_[index_of(dict_type)];
  if (!window) return std::nullopt;
  return std::vector<std::vector<uint8_t>>(window->held.begin(), window->held.end());
}

// The set takes its id before its dictionaries do: if the next id is 8, the set is 8 and the first
// dictionary trained is 9. A type that yields no dictionary leaves its slot empty.
Dictionaries DictionaryTrainer::train_dictionaries() {
  Dictionaries set = Dictionaries::create(next_dict_id_.fetch_add(1));
  for (std::size_t n = 0; n < kDictionaryTypeCount; ++n) {
    DictionaryType type = dictionary_type_from_index(n);
    if (auto dict = train_single_dictionary(type)) set.insert(type, std::move(*dict));
  }
  return set;
}

// Fills each slot left empty by this pass from the current set, so a type short of samples keeps
// its dictionary. The copy retains its old id and creation time.
Dictionaries DictionaryTrainer::train_dictionaries(const PreparedDictionaries& current) {
  Dictionaries set = train_dictionaries();
  for (std::size_t n = 0; n < kDictionaryTypeCount; ++n) {
    DictionaryType type = dictionary_type_from_index(n);
    if (set.get(type) != nullptr || !current.has_dict(type)) continue;
    if (const CompressionDictionary* kept = current.dictionaries().get(type)) set.insert(type, *kept);
  }
  return set;
}

// Copies the samples under a shared lock, trims the window under an exclusive one, and trains with
// no lock held, so that add_sample is not blocked for the length of the training.
std::optional<CompressionDictionary> DictionaryTrainer::train_single_dictionary(DictionaryType dict_type) {
  const std::size_t slot = index_of(dict_type);
  std::size_t window_length = 0;
  // Newest first; only the samples that are selected are copied.
  std::vector<std::vector<uint8_t>> selected;
  {
    std::shared_lock lock(samples_mutex_);
    const std::optional<Window>& window = samples_[slot];
    if (!window) return std::nullopt;
    window_length = window->length();
    if (window_length >= config_.min_samples_for_training) {
      // The held samples total less than kMaxTrainingBytes: all are selected.
      selected.assign(window->held.rbegin(), window->held.rend());
    }
  }
  if (window_length < config_.min_samples_for_training) {
    ZOV_LOG_DEBUG(kTarget, "Not enough samples for {} dictionary: {} < {}", to_string(dict_type), window_length,
                  config_.min_samples_for_training);
    return std::nullopt;
  }

  // The lengths differ only when some samples were counted but already released. With 10 counted
  // and 3 released, 7 are selected; if 2 more arrived since the copy, five drops bring the length
  // from 12 back to 7.
  if (selected.size() < window_length) {
    // Samples added since the copy are newer than every selected one; the
    // window keeps its newest `selected.size()`.
    std::unique_lock lock(samples_mutex_);
    if (std::optional<Window>& window = samples_[slot]) {
      while (window->length() > selected.size()) window->drop_oldest();
    }
  }

  auto trained = train_dictionary(selected, config_.max_dictionary_size);
  if (!trained) {
    ZOV_LOG_WARN(kTarget, "Failed to train {} dictionary: {}", to_string(dict_type), debug_string(trained.error()));
    return std::nullopt;
  }
  // Drawn only after training succeeds, so a failed attempt uses up no id.
  uint64_t id = next_dict_id_.fetch_add(1);
  ZOV_LOG_INFO(kTarget, "Trained {} dictionary id={} with {} samples, size={} bytes", to_string(dict_type), id,
               window_length, trained->size());
  return CompressionDictionary::create(id, dict_type, std::move(*trained));
}

std::expected<std::vector<uint8_t>, CompressionError> DictionaryTrainer::train_dictionary(
    std::span<const std::vector<uint8_t>> samples, uint64_t max_size) {
  if (samples.empty()) return std::unexpected(compression_error::TrainingFailed{"No samples provided"});
  // The smaller of the configured size and the fixed maximum bounds the output buffer.
  const std::size_t capacity = static_cast<std::size_t>(std::min<uint64_t>(max_size, kMaxDictionarySize));

  std::size_t total = 0;
  for (const auto& sample : samples) total += sample.size();
  std::vector<uint8_t> concatenated;
  concatenated.reserve(total);
  std::vector<std::size_t> sizes;
  sizes.reserve(samples.size());
  // ZDICT expects the samples back to back with a parallel list of lengths: samples of 3 and 5
  // bytes become 8 bytes and the sizes 3, 5.
  for (const auto& sample : samples) {
    concatenated.insert(concatenated.end(), sample.begin(), sample.end());
    sizes.push_back(sample.size());
  }

  std::vector<uint8_t> dictionary(capacity);
  std::size_t written = ZDICT_trainFromBuffer(dictionary.data(), capacity, concatenated.data(), sizes.data(),
                                              static_cast<unsigned>(samples.size()));
  // The return value is either a length or an error code in the same type, so it must be tested
  // before it is used to resize.
  if (ZDICT_isError(written)) {
    return std::unexpected(compression_error::TrainingFailed{ZDICT_getErrorName(written)});
  }
  dictionary.resize(written);
  return dictionary;
}

asio::awaitable<void> run_sample_loop(std::shared_ptr<DictionaryTrainer> trainer, SampleReceiver samples) {
  // Samples come with every encoded event. Taking them as they gather, every
  // few milliseconds, costs this thread a wake-up per interval instead of
  // one per sample.
  constexpr auto kGathering = std::chrono::milliseconds(5);
  asio::steady_timer gathering(co_await asio::this_coro::executor);
  for (;;) {
    // Waits without polling while the queue is empty; no value means the queue is closed, which
    // ends the loop.
    std::optional<Sample> sample = co_await samples.recv();
    if (!sample) co_return;
    trainer->add_sample(sample->first, std::move(sample->second));
    for (;;) {
      auto more = samples.try_recv();
      if (!more) {
        // Only a closed queue ends the loop here; otherwise there is nothing to take yet, and the
        // pause lets more samples gather.
        if (more.error() == zov::runtime::QueueRecvError::Closed) co_return;
        break;
      }
      trainer->add_sample(more->first, std::move(more->second));
    }
    gathering.expires_after(kGathering);
    co_await gathering.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> start_training_task(std::shared_ptr<DictionaryTrainer> trainer,
                                          DictionarySender dictionary_sender,
                                          std::shared_ptr<PreparedDictionariesHolder> current_prepared,
                                          std::string dictionary_save_path, TrainingPassObserver on_pass) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto interval = training_interval(trainer->config().update_interval_secs);
  // A save that fails fails at every pass, up to one a second.
  zov::logger::RepeatLimiter save_error_limiter;
  for (;;) {
    // Set anew after each pass, so the interval runs from the end of one pass to the start of the
    // next: a 60 second interval and a 5 second pass start passes 65 seconds apart. The first pass
    // also waits a full interval.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);

    const auto started = std::chrono::steady_clock::now();
    Dictionaries set = trainer->train_dictionaries(*current_prepared->load());
    // Measured before sending, installing and saving, so the report covers training alone.
    const auto took = std::chrono::steady_clock::now() - started;
    // No receiver (no connection) is not an error: the set is still installed and saved.
    (void)dictionary_sender.send(set);
    // Must happen before the next pass, which loads this set to carry over dictionaries it could
    // not train.
    current_prepared->store(make_prepared_dictionaries(set));
    if (on_pass) on_pass(TrainingPassReport{set.get_id(), took});
    // Comes last, so a failed save does not keep the new set from being used; the next pass saves
    // its own set.
    if (auto saved = set.save_to_file(dictionary_save_path); !saved) {
      ZOV_LOG_ERROR_LIMITED(save_error_limiter, kTarget, "Failed to save dictionaries to {}: {}", dictionary_save_path,
                            saved.error());
    } else {
      ZOV_LOG_INFO(kTarget, "Saved dictionaries to {}", dictionary_save_path);
    }
  }
}

}  // namespace zov_geyser_common
