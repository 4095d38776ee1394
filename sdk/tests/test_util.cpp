/*
 * Replaces the program's global operator new and delete, so that a live AllocationProbe sees
 * allocations from any thread. The probe holds no data itself: it clears and switches on counters
 * shared by the whole process, which note_allocation updates. The hex helpers are independent of
 * it.
 */
#include "test_util.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

namespace {
std::atomic<bool> g_probing{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_count{0};

void note_allocation(std::size_t n) {
  if (!g_probing.load(std::memory_order_relaxed)) return;
  g_count.fetch_add(1, std::memory_order_relaxed);
  std::size_t prev = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads prev, so the loop ends once n is stored or a size at least as large
  // is already recorded.
  while (n > prev && !g_largest.compare_exchange_weak(prev, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

// The array and nothrow forms forward to these two in libstdc++.
void* operator new(std::size_t n) {
  note_allocation(n);
  // malloc(0) may return null, which would be taken for exhaustion.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sdk_test {

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    // A pending high digit survives a space, so "8 0" gives the one byte 0x80.
    if (c == ' ') continue;
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) {
      ADD_FAILURE() << "bad hex digit in " << text;
      return {};
    }
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  if (hi >= 0) ADD_FAILURE() << "odd number of hex digits in " << text;
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

AllocationProbe::AllocationProbe() {
  // Cleared before probing starts, so no counted allocation is wiped.
  g_largest = 0;
  g_count = 0;
  g_probing = true;
}
AllocationProbe::~AllocationProbe() { g_probing = false; }
std::size_t AllocationProbe::largest() const { return g_largest; }
std::size_t AllocationProbe::count() const { return g_count; }

}  // namespace sdk_test
