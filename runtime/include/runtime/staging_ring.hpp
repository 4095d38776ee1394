#pragma once
// A ring of bytes that any number of threads write entries into and one
// thread reads, in the order the writers took their space.
//
// `try_write(tag, size, fill)` takes `size` bytes of the ring, lets `fill`
// write them, and commits the entry. It never waits: when the reader is so
// far behind that the entry does not fit, or the entry is larger than
// `max_entry()`, nothing is written and it returns false. Writers take their
// space with one compare-and-swap each, so entries are read in the order in
// which their writers took it: an entry whose `try_write` returned before
// another's began is read first.
//
// `read(visit)` hands the committed entries, oldest first, to
// `visit(tag, bytes)` and stops at the first entry whose writer has not
// committed yet (it comes first next time); the bytes are only valid during
// the call. The space of what was read is returned to the writers at the end
// of the call.
//
// Memory: the capacity is taken and written once when the ring is made, and
// the reader writes over what it has read before handing it back, so writers
// never fault a page in and never see a stale header: an entry counts as
// committed only when its header names the position it was written at,
// which nothing but its writer puts there. The ring asks for huge pages,
// which the system gives when its transparent huge pages are set to
// `madvise` or `always`: a writer's next bytes are most often a lap old and
// out of every cache, and with 4 KiB pages their page's translation too.
//
// Threading: `try_write` from any threads at once; `read` from one thread
// at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace zov::runtime {

class StagingRing {
 public:
  // `capacity`: bytes, rounded up to a power of two, at least 4 KiB.
  explicit StagingRing(std::size_t capacity);
  StagingRing(const StagingRing&) = delete;
  StagingRing& operator=(const StagingRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  // The largest entry `try_write` takes: an eighth of the capacity.
  std::size_t max_entry() const { return capacity_ / 8 - kHeader; }

  template <class Fill>
  bool try_write(uint32_t tag, std::size_t size, Fill&& fill) {
    if (size > max_entry()) return false;
    const uint64_t need = entry_bytes(size);
    uint64_t at = write_.load(std::memory_order_relaxed);
    uint64_t pad;
    for (;;) {
      const uint64_t to_end = capacity_ - (at & mask_);
      pad = need > to_end ? to_end : 0;
      const uint64_t read = read_.load(std::memory_order_acquire);
      if (read > at) {  // `at` is stale: the reader has passed it since
        at = write_.load(std::memory_order_relaxed);
        continue;
      }
      if (at + pad + need - read > capacity_) return false;
      if (write_.compare_exchange_weak(at, at + pad + need, std::memory_order_relaxed, std::memory_order_relaxed))
        break;
    }
    if (pad > 0) {
      commit(at, kPadTag, pad - kHeader);
      at += pad;
    }
    fill(std::span<uint8_t>(data_.get() + (at & mask_) + kHeader, size));
    commit(at, tag, size);
    return true;
  }

  // True when the oldest entry not read is committed (the reader's thread).
  bool has_entry() const { return committed(read_.load(std::memory_order_relaxed)); }

  // `read` in two steps, for a reader that keeps the bytes a while: hands
  // the committed entries, up to `max_bytes` of the ring, to `visit` and
  // returns the position after the last; their bytes stay valid, and their
  // space taken, until `release_to(that position)`.
  template <class Visit>
  uint64_t peek(Visit&& visit, std::size_t max_bytes) const {
    const uint64_t start = read_.load(std::memory_order_relaxed);
    uint64_t at = start;
    while (at - start < max_bytes && committed(at)) {
      const uint8_t* header = data_.get() + (at & mask_);
      uint32_t tag, size;
      std::memcpy(&size, header + 8, 4);
      std::memcpy(&tag, header + 12, 4);
      if (tag != kPadTag) visit(tag, std::span<const uint8_t>(header + kHeader, size));
      at += entry_bytes(size);
    }
    return at;
  }
  void release_to(uint64_t end) { release(read_.load(std::memory_order_relaxed), end); }

  // Both steps at once, a quarter of the ring at a time (writers wait for no
  // reader, but a long read hands space back as it goes); returns the
  // number of entries read.
  template <class Visit>
  std::size_t read(Visit&& visit) {
    std::size_t entries = 0;
    auto count = [&](uint32_t tag, std::span<const uint8_t> bytes) {
      visit(tag, bytes);
      ++entries;
    };
    for (;;) {
      const uint64_t start = read_.load(std::memory_order_relaxed);
      const uint64_t end = peek(count, capacity_ / 4);
      if (end == start) return entries;
      release_to(end);
    }
  }

 private:
  static constexpr std::size_t kHeader = 16;  // position (8), size (4), tag (4)
  static constexpr uint32_t kPadTag = 0xffffffffu;

  static uint64_t entry_bytes(std::size_t size) { return (kHeader + size + 15) & ~uint64_t{15}; }
  static std::atomic_ref<uint64_t> position_of(uint8_t* header) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(header));
  }
  // True when the entry at `at` is committed: its header holds its position.
  bool committed(uint64_t at) const {
    return position_of(data_.get() + (at & mask_)).load(std::memory_order_acquire) == at;
  }
  void commit(uint64_t at, uint32_t tag, std::size_t size) {
    uint8_t* header = data_.get() + (at & mask_);
    const auto size32 = static_cast<uint32_t>(size);
    std::memcpy(header + 8, &size32, 4);
    std::memcpy(header + 12, &tag, 4);
    position_of(header).store(at, std::memory_order_release);
  }
  // Writes over [from, to) and hands it back to the writers.
  void release(uint64_t from, uint64_t to);

  const std::size_t capacity_;
  const uint64_t mask_;
  struct Free {
    void operator()(uint8_t* data) const;
  };
  std::unique_ptr<uint8_t[], Free> data_;
  alignas(64) std::atomic<uint64_t> write_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
};

}  // namespace zov::runtime
