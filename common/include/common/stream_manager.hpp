#pragma once
// StreamBuffer: the bytes received on one stream that have not been consumed
// yet, in arrival order, kept in a ring of 131072 bytes.
//
// The ring is allocated once, on construction; appending and consuming move
// bytes within it and never allocate. It holds at most 131071 bytes: a chunk is
// appended only when the free space is strictly greater than its length.
//
// Threading: one owner (a connection's filter reader); no internal locking.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace zov_geyser_common {

class StreamBuffer {
 public:
  static constexpr std::size_t kCapacity = 131072;

  // An empty buffer.
  StreamBuffer();

  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Appends all of `bytes` when the free space is strictly greater than their
  // length and returns true; otherwise appends nothing and returns false.
  bool append_bytes(std::span<const uint8_t> bytes);

  // Removes the first `nb_bytes` buffered bytes when at least that many are
  // buffered and returns true; otherwise leaves the buffer as it is and
  // returns false.
  bool consume(std::size_t nb_bytes);

  // The buffered bytes as two consecutive slices: the part up to the end of
  // the ring, then the part that wrapped around to its start (possibly empty).
  // Both stay valid until the next append_bytes or consume.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> as_slices() const;

  // A new contiguous copy of all buffered bytes.
  std::vector<uint8_t> as_buffer() const;

  // The free space: kCapacity minus the number of buffered bytes.
  std::size_t capacity() const { return kCapacity - len_; }

  // The number of buffered bytes.
  std::size_t len() const { return len_; }

  bool is_empty() const { return len_ == 0; }

 private:
  std::unique_ptr<uint8_t[]> ring_;
  std::size_t start_ = 0;  // position of the oldest buffered byte
  std::size_t len_ = 0;    // number of buffered bytes
};

}  // namespace zov_geyser_common
