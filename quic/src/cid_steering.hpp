#pragma once
// Internal: connection IDs that name the socket their packets are read on.
//
// A server endpoint may read on a group of sockets of one port
// (SO_REUSEPORT), one per thread that runs connections. `attach_steering`
// gives the group a kernel program that hands each datagram to the socket
// whose index is the first byte of the packet's destination connection ID,
// modulo the size of the group. A connection makes every ID it issues with
// `CidSteering::tag`, so that its peer's packets are read on the thread that
// runs it, with no hand-over between threads. A datagram the program cannot
// place (shorter than a header, or a client's first flight, which carries an
// ID of the client's own choosing) lands where the kernel's hash puts it,
// and the endpoint hands it over to the connection's thread.

#include <cstdint>
#include <span>

namespace zov::quic::detail {

struct CidSteering {
  static constexpr uint32_t kMaxSockets = 256;  // one byte of the ID names the socket

  uint32_t index = 0;
  uint32_t count = 1;  // 1: a single socket, nothing to steer

  // Rewrites the first byte of `cid` (otherwise random) so that it names
  // socket `index`, keeping as much of its randomness as the group allows.
  void tag(std::span<uint8_t> cid) const;
  // The socket a packet whose destination ID starts with `first_byte` is
  // steered to.
  static uint32_t socket_of(uint8_t first_byte, uint32_t count) { return first_byte % count; }
};

// Attaches the steering program of a group of `count` sockets (at most
// kMaxSockets) to the group of `fd`. False when the kernel refuses it: the
// group then spreads datagrams by the sender's address, still correct.
bool attach_steering(int fd, uint32_t count);

}  // namespace zov::quic::detail
