#include "udp_socket.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <asio/ip/v6_only.hpp>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zov::quic::detail {
namespace {

constexpr int kSocketBufferBytes = 8 << 20;

// Larger buffers, and coalesced reads where the kernel offers them (a
// refusal leaves the socket reading one datagram per message).
void configure_receive(int fd) {
  int size = kSocketBufferBytes;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;
  (void)setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

constexpr size_t kControlSpace = CMSG_SPACE(sizeof(int));

Error socket_error(std::string_view what, const asio::ip::udp::endpoint& address, const asio::error_code& ec) {
  std::ostringstream text;
  text << what << ' ' << address << ": " << ec.message();
  return Error(Error::Kind::Setup, text.str());
}

}  // namespace

ReceiveBatch::ReceiveBatch()
    : storage_(new uint8_t[kMaxMessages * kBufferSize]),
      from_(kMaxMessages),
      messages_(kMaxMessages),
      iov_(kMaxMessages),
      control_(kMaxMessages * kControlSpace) {
  for (size_t i = 0; i < kMaxMessages; ++i) {
    iov_[i].iov_base = storage_.get() + i * kBufferSize;
    iov_[i].iov_len = kBufferSize;
  }
  datagrams_.reserve(kMaxMessages * 8);
}

ReceiveBatch::~ReceiveBatch() = default;

bool ReceiveBatch::truncated(size_t i) const {
  return (messages_[datagrams_[i].message].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}
socklen_t ReceiveBatch::from_len(size_t i) const { return messages_[datagrams_[i].message].msg_hdr.msg_namelen; }

void ReceiveBatch::split(size_t messages) {
  datagrams_.clear();
  for (size_t m = 0; m < messages; ++m) {
    msghdr& hdr = messages_[m].msg_hdr;
    const uint8_t* data = storage_.get() + m * kBufferSize;
    const size_t len = messages_[m].msg_len;
    size_t segment = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr; c = CMSG_NXTHDR(&hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int gso_size = 0;
        std::memcpy(&gso_size, CMSG_DATA(c), sizeof gso_size);
        if (gso_size > 0) segment = static_cast<size_t>(gso_size);
      }
    }
    if (len == 0 || segment == 0) {
      datagrams_.push_back({data, len, m});
      continue;
    }
    for (size_t at = 0; at < len; at += segment) datagrams_.push_back({data + at, std::min(segment, len - at), m});
  }
  count = datagrams_.size();
}

UdpSocket::UdpSocket(asio::ip::udp::socket socket, asio::ip::udp::endpoint local, bool gso)
    : socket_(std::move(socket)), local_(local), fd_(socket_.native_handle()), gso_(gso) {}

namespace {

// A socket of `executor` bound to `address`, non-blocking; with SO_REUSEPORT
// when `shared` (every socket of the group must set it before binding).
std::expected<asio::ip::udp::socket, Error> open_bound(const asio::any_io_executor& executor,
                                                       const asio::ip::udp::endpoint& address, bool shared) {
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.open(address.protocol(), ec);
  if (ec) return std::unexpected(socket_error("could not open a socket for", address, ec));
  if (address.address().is_v6()) (void)socket.set_option(asio::ip::v6_only(false), ec);
  if (shared) {
    int on = 1;
    if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      return std::unexpected(
          socket_error("could not share the port of", address, asio::error_code(errno, asio::system_category())));
  }
  socket.bind(address, ec);
  if (ec) return std::unexpected(socket_error("could not bind UDP socket to", address, ec));
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(socket_error("could not configure", address, ec));
  return socket;
}

}  // namespace

std::expected<std::unique_ptr<UdpSocket>, Error> UdpSocket::bind(const asio::any_io_executor& executor,
                                                                 const asio::ip::udp::endpoint& address,
                                                                 bool enable_gso) {
  auto socket = open_bound(executor, address, false);
  if (!socket) return std::unexpected(socket.error());
  return adopt_bound(std::move(*socket), address, enable_gso);
}

std::expected<std::unique_ptr<UdpSocket>, Error> UdpSocket::adopt_bound(asio::ip::udp::socket socket,
                                                                        const asio::ip::udp::endpoint& address,
                                                                        bool enable_gso) {
  asio::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(socket_error("could not read the address of", address, ec));
  configure_receive(socket.native_handle());
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(socket), local, enable_gso));
}

bool UdpSocket::port_sharing_available(const asio::ip::udp::endpoint& address) {
  const int fd = ::socket(address.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  const bool shared = setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  ::close(fd);
  return shared;
}

std::expected<std::vector<std::unique_ptr<UdpSocket>>, Error> UdpSocket::bind_group(
    std::span<const asio::any_io_executor> executors, const asio::ip::udp::endpoint& address, bool enable_gso) {
  // A port shared with SO_REUSEPORT would also take in another process of
  // this user that shares it (a second node on the same address): first make
  // sure the port is free, with a socket that shares nothing, and take the
  // port it was given when `address` names none.
  asio::ip::udp::endpoint at = address;
  {
    auto probe = open_bound(executors.front(), address, false);
    if (!probe) return std::unexpected(probe.error());
    asio::error_code ec;
    at = probe->local_endpoint(ec);
    if (ec) return std::unexpected(socket_error("could not read the address of", address, ec));
    at.address(address.address());
  }
  std::vector<std::unique_ptr<UdpSocket>> group;
  for (const auto& executor : executors) {
    auto socket = open_bound(executor, at, true);
    if (!socket) return std::unexpected(socket.error());
    auto shared = adopt_bound(std::move(*socket), at, enable_gso);
    if (!shared) return std::unexpected(shared.error());
    group.push_back(std::move(*shared));
  }
  return group;
}

std::expected<std::unique_ptr<UdpSocket>, Error> UdpSocket::connect(const asio::any_io_executor& executor,
                                                                    const asio::ip::udp::endpoint& server,
                                                                    bool enable_gso) {
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.open(server.protocol(), ec);
  if (ec) return std::unexpected(socket_error("could not open a socket for", server, ec));
  socket.connect(server, ec);
  if (ec) return std::unexpected(socket_error("could not connect a UDP socket to", server, ec));
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(socket_error("could not configure", server, ec));
  auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(socket_error("could not read the local address towards", server, ec));
  configure_receive(socket.native_handle());
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(socket), local, enable_gso));
}

UdpSocket::SendResult UdpSocket::send(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len,
                                      size_t segment) {
  if (len > segment && gso_.load(std::memory_order_relaxed)) {
    iovec iov{const_cast<uint8_t*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to ? to_len : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment_size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &segment_size, sizeof segment_size);
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return {SendStatus::Sent, len, 1};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendStatus::WouldBlock, 0, 0};
    // The kernel or the device refuses segmentation offload: stop using it.
    gso_.store(false, std::memory_order_relaxed);
  }
  return send_one_by_one(to, to_len, data, len, segment);
}

UdpSocket::SendResult UdpSocket::send_one_by_one(const sockaddr* to, socklen_t to_len, const uint8_t* data,
                                                 size_t len, size_t segment) {
  size_t sent = 0;
  size_t datagrams = 0;
  while (sent < len) {
    const size_t n = std::min(segment, len - sent);
    ssize_t rv;
    do {
      rv = to ? ::sendto(fd_, data + sent, n, 0, to, to_len) : ::send(fd_, data + sent, n, 0);
    } while (rv < 0 && errno == EINTR);
    if (rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {SendStatus::WouldBlock, sent, datagrams};
    if (rv >= 0) ++datagrams;
    sent += n;  // sent, or refused for good (the packet counts as lost)
  }
  return {SendStatus::Sent, sent, datagrams};
}

bool UdpSocket::receive(ReceiveBatch& batch) {
  for (size_t i = 0; i < ReceiveBatch::kMaxMessages; ++i) {
    auto& hdr = batch.messages_[i].msg_hdr;
    hdr = msghdr{};
    hdr.msg_name = &batch.from_[i];
    hdr.msg_namelen = sizeof(sockaddr_storage);
    hdr.msg_iov = &batch.iov_[i];
    hdr.msg_iovlen = 1;
    hdr.msg_control = batch.control_.data() + i * kControlSpace;
    hdr.msg_controllen = kControlSpace;
    batch.messages_[i].msg_len = 0;
  }
  int n;
  do {
    n = ::recvmmsg(fd_, batch.messages_.data(), ReceiveBatch::kMaxMessages, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  batch.split(n > 0 ? static_cast<size_t>(n) : 0);
  return n > 0;
}

}  // namespace zov::quic::detail
