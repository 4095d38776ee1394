#include "cid_steering.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <iterator>

#ifndef SO_ATTACH_REUSEPORT_CBPF
#define SO_ATTACH_REUSEPORT_CBPF 51
#endif

namespace zov::quic::detail {

void CidSteering::tag(std::span<uint8_t> cid) const {
  if (count <= 1 || cid.empty()) return;
  // index + count * k for a k drawn from the byte: every such value fits in
  // a byte and is `index` modulo `count`.
  cid[0] = static_cast<uint8_t>(index + count * (cid[0] % (kMaxSockets / count)));
}

bool attach_steering(int fd, uint32_t count) {
  if (count <= 1 || count > CidSteering::kMaxSockets) return false;
  // The program sees the UDP payload. A long header (first bit set) has its
  // destination ID at offset 6, after the version and the ID's length; a
  // short one at offset 1. A load past the end returns 0: socket 0.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_STMT(BPF_JMP | BPF_JA, 1),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, count),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

}  // namespace zov::quic::detail
