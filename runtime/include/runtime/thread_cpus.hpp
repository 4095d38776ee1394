#pragma once
// Confining the threads a piece of code starts to a set of CPUs.
//
// A Linux thread starts on the CPUs its creator may run on. `ConfinedThreads`
// moves the calling thread onto `cpus` for as long as it lives, so that
// every thread started meanwhile, and every thread those start later, runs
// on `cpus` alone; its destructor gives the calling thread its own CPUs back.
//
//   auto confined = ConfinedThreads::enter(cpus);  // the kernel's refusal, as text
//   ... start the threads ...
//
// An empty `cpus` confines nothing. `parse_cpu_list` reads a set in the
// kernel's list format ("0-3,8": numbers and ascending ranges below 1024),
// sorted and without repeats, or says what is wrong with the text;
// `cpu_list_text` writes one.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zov::runtime {

class ConfinedThreads {
 public:
  // `cpus`: CPU numbers below 1024, in any order.
  static std::expected<ConfinedThreads, std::string> enter(std::span<const unsigned> cpus);
  // The same for a list in the kernel's format; an empty text confines nothing.
  static std::expected<ConfinedThreads, std::string> enter_list(std::string_view cpu_list);
  ConfinedThreads(ConfinedThreads&&) noexcept;
  ConfinedThreads& operator=(ConfinedThreads&&) = delete;
  ~ConfinedThreads();

 private:
  struct Saved;
  explicit ConfinedThreads(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;  // null: nothing to give back
};

// The CPUs the calling thread may run on.
std::vector<unsigned> current_thread_cpus();

std::expected<std::vector<unsigned>, std::string> parse_cpu_list(std::string_view text);
std::string cpu_list_text(std::span<const unsigned> cpus);

}  // namespace zov::runtime
