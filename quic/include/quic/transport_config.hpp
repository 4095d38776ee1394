#pragma once
// Transport settings of one side of a connection. Plain value.

#include <cstddef>
#include <cstdint>

namespace zov::quic {

struct TransportConfig {
  // Maximum idle timeout we advertise, in milliseconds; 0 means none. The
  // connection ends silently after the smaller of both sides' values.
  uint32_t max_idle_timeout_ms = 10000;
  // How many streams the peer may have open at once; the credit is renewed as
  // its streams end.
  uint64_t max_concurrent_uni_streams = 1;
  uint64_t max_concurrent_bidi_streams = 0;
  // Receive windows: bytes the peer may send beyond what our application has
  // read, per stream and for the whole connection. They grow only as the
  // application reads, so they bound the memory held for a slow reader.
  uint64_t stream_receive_window = 25165824;
  uint64_t receive_window = 25165824;
  // Our own bound on queued-but-unacknowledged bytes of the connection:
  // SendStream::write_all waits while it is exceeded.
  uint64_t send_window = 25165824;
  // Out-of-order handshake data we buffer. The transport library's limit is
  // fixed at 65536 bytes; other values are not honoured.
  size_t crypto_buffer_size = 65536;
  // Send runs of equal-size packets as one UDP_SEGMENT datagram; falls back to
  // one packet per send if the kernel refuses.
  bool enable_gso = true;
  // UDP payload size of every packet from the first one on.
  size_t initial_mtu = 1350;
  // Sends a PING after this long without sending anything (0: never), so a
  // quiet connection that both sides want stays open under the idle timeout;
  // a peer that vanished still idles out.
  uint32_t keep_alive_ms = 0;
  // Unreliable datagrams we accept (0: none).
  uint64_t max_datagram_frame_size = 0;

  bool operator==(const TransportConfig&) const = default;
};

}  // namespace zov::quic
