/*
 * Pins the calling thread to a set of CPUs for the lifetime of a guard object and converts between
 * CPU sets and list text such as "0-3,8". enter_list() parses the text and hands the result to
 * enter(), which saves the thread's old mask in the returned guard; the guard's destructor puts it
 * back.
 */
#include "runtime/thread_cpus.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace zov::runtime {

struct ConfinedThreads::Saved {
  cpu_set_t cpus;
};

ConfinedThreads::ConfinedThreads(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
// Moving empties the source's `saved_`, so only the final owner restores the mask.
ConfinedThreads::ConfinedThreads(ConfinedThreads&&) noexcept = default;

ConfinedThreads::~ConfinedThreads() {
  // The mask is applied to whichever thread runs the destructor, so the guard must end on the
  // thread that entered. Guards made from an empty list hold no mask and leave the thread alone.
  if (saved_) (void)pthread_setaffinity_np(pthread_self(), sizeof saved_->cpus, &saved_->cpus);
}

std::expected<ConfinedThreads, std::string> ConfinedThreads::enter(std::span<const unsigned> cpus) {
  if (cpus.empty()) return ConfinedThreads(nullptr);
  cpu_set_t wanted;
  CPU_ZERO(&wanted);
  for (unsigned cpu : cpus) {
    // CPU_SET has no room for numbers from CPU_SETSIZE up, so they are refused before the thread
    // is touched.
    if (cpu >= CPU_SETSIZE) return std::unexpected("CPU " + std::to_string(cpu) + " is beyond the last one a set holds");
    CPU_SET(cpu, &wanted);
  }
  auto saved = std::make_unique<Saved>();
  // The old mask must be read before the new one is set, or there would be nothing to return to.
  if (int rc = pthread_getaffinity_np(pthread_self(), sizeof saved->cpus, &saved->cpus); rc != 0)
    return std::unexpected(std::string("the calling thread's CPUs cannot be read: ") + std::strerror(rc));
  if (int rc = pthread_setaffinity_np(pthread_self(), sizeof wanted, &wanted); rc != 0)
    return std::unexpected(rc == EINVAL ? std::string("none of them is online and allowed to this process")
                                        : std::string(std::strerror(rc)));
  return ConfinedThreads(std::move(saved));
}

std::expected<ConfinedThreads, std::string> ConfinedThreads::enter_list(std::string_view cpu_list) {
  // Empty text means no confinement here, while parse_cpu_list() rejects it as malformed.
  if (cpu_list.empty()) return ConfinedThreads(nullptr);
  auto cpus = parse_cpu_list(cpu_list);
  if (!cpus) return std::unexpected(cpus.error());
  return enter(*cpus);
}

std::vector<unsigned> current_thread_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> cpus;
  // A failed read gives an empty list, as a running thread has at least one CPU.
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return cpus;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

std::expected<std::vector<unsigned>, std::string> parse_cpu_list(std::string_view text) {
  constexpr unsigned kLimit = CPU_SETSIZE;
  std::vector<unsigned> cpus;
  std::size_t at = 0;
  auto number = [&]() -> std::optional<unsigned> {
    unsigned value = 0;
    const std::size_t start = at;
    // Stopping after five digits keeps `value` from overflowing; a sixth digit is then neither '-'
    // nor ',' and fails the format check.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5)
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    if (at == start) return std::nullopt;
    return value;
  };
  do {
    if (at > 0) ++at;  // the comma
    const auto first = number();
    std::optional<unsigned> last = first;
    if (first && at < text.size() && text[at] == '-') {
      ++at;
      last = number();
    }
    // This also catches empty text and a trailing comma: in "3," the second pass finds no digits
    // after the comma.
    if (!first || !last || (at < text.size() && text[at] != ','))
      return std::unexpected(std::string("expected a list of CPUs such as \"0-3,8\""));
    if (*last < *first)
      return std::unexpected("the range " + std::to_string(*first) + "-" + std::to_string(*last) + " runs backwards");
    // Checked before the loop below, which bounds how many entries one range can add.
    if (*last >= kLimit)
      return std::unexpected("CPU " + std::to_string(*last) + " is beyond the last, " + std::to_string(kLimit - 1));
    for (unsigned cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
  } while (at < text.size());
  // Overlaps are allowed: "2-4,3" becomes 2, 3, 4.
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::string cpu_list_text(std::span<const unsigned> cpus) {
  std::vector<unsigned> sorted(cpus.begin(), cpus.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string text;
  for (std::size_t i = 0; i < sorted.size();) {
    // `j` runs to the end of the consecutive stretch that starts at `i`: 8, 0, 1, 2 is sorted and
    // written as "0-2,8".
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(sorted[i]);
    if (j > i) text += '-' + std::to_string(sorted[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace zov::runtime
