/*
 * Wakes a fixed set of threads by raising `generation_`, has each run the current job with its own
 * part number, and waits on `pending_` for the last of them.
 */
#include "encode_helpers.hpp"

#include <pthread.h>

namespace zov_geyser_server {

EncodeHelpers::EncodeHelpers(std::size_t count) {
  threads_.reserve(count);
  for (std::size_t part = 1; part <= count; ++part) threads_.emplace_back([this, part] { serve(part); });
}

EncodeHelpers::~EncodeHelpers() {
  // Set before the generation is raised, so that a woken helper sees it and never touches `job_`.
  stopping_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (auto& t : threads_) t.join();
}

void EncodeHelpers::run(const std::function<void(std::size_t part)>& job) {
  job_ = &job;
  pending_.store(threads_.size());
  generation_.fetch_add(1);  // publishes job_ to the helpers
  generation_.notify_all();
  job(0);
  for (std::size_t left = pending_.load(); left != 0; left = pending_.load()) pending_.wait(left);
}

void EncodeHelpers::serve(std::size_t part) {
  pthread_setname_np(pthread_self(), "zov-geyser-enc");
  uint64_t seen = 0;
  for (;;) {
    // A helper that starts late misses nothing: `generation_` is already 1 and `seen` 0, so the
    // wait returns at once.
    generation_.wait(seen);
    seen = generation_.load();
    if (stopping_.load()) return;
    (*job_)(part);
    if (pending_.fetch_sub(1) == 1) pending_.notify_one();
  }
}

}  // namespace zov_geyser_server
