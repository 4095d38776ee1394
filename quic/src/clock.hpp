#pragma once
// The monotonic clock shared by the transport library and the timers.

#include <chrono>

#include <ngtcp2/ngtcp2.h>

namespace zov::quic::detail {

using Clock = std::chrono::steady_clock;

inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

}  // namespace zov::quic::detail
