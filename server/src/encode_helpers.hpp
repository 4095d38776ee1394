#pragma once
// Threads that encode parts of a large batch beside the encoder thread.
//
// `run(job)` calls job(0) on the calling thread and job(1) ... job(count())
// on the helpers at once, and returns when every call has returned; how the
// work is shared is the job's. Between runs the helpers sleep on an atomic,
// and cost nothing.
//
// Threading: `run` from one thread (the encoder's) at a time. The destructor
// stops and joins the helpers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace zov_geyser_server {

class EncodeHelpers {
 public:
  explicit EncodeHelpers(std::size_t count);
  ~EncodeHelpers();
  EncodeHelpers(const EncodeHelpers&) = delete;
  EncodeHelpers& operator=(const EncodeHelpers&) = delete;

  std::size_t count() const { return threads_.size(); }
  void run(const std::function<void(std::size_t part)>& job);

 private:
  void serve(std::size_t part);

  std::vector<std::thread> threads_;
  const std::function<void(std::size_t)>* job_ = nullptr;  // set before each generation
  std::atomic<uint64_t> generation_{0};
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace zov_geyser_server
