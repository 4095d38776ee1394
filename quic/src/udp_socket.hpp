#pragma once
// Internal: a non-blocking UDP socket with batched receive (recvmmsg, and
// UDP_GRO where the kernel coalesces a sender's run of packets into one
// read) and segmented send (UDP_SEGMENT).
//
// `send` may be called from any thread at once (it only uses the descriptor);
// `receive` and the asio socket's own operations belong to one strand. The
// descriptor is closed when the object is destroyed or close() is called on
// that strand.

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "quic/error.hpp"

namespace zov::quic::detail {

// Received datagrams: `count` of them, each with its bytes and sender. A
// read that the kernel coalesced is split back into its datagrams here.
class ReceiveBatch {
 public:
  static constexpr size_t kMaxMessages = 16;
  static constexpr size_t kBufferSize = 65536;

  ReceiveBatch();
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  size_t count = 0;
  const uint8_t* data(size_t i) const { return datagrams_[i].data; }
  size_t size(size_t i) const { return datagrams_[i].size; }
  bool truncated(size_t i) const;
  const sockaddr* from(size_t i) const {
    return reinterpret_cast<const sockaddr*>(&from_[datagrams_[i].message]);
  }
  socklen_t from_len(size_t i) const;

 private:
  friend class UdpSocket;
  struct Datagram {
    const uint8_t* data;
    size_t size;
    size_t message;
  };
  // Splits the `messages` read into datagrams.
  void split(size_t messages);

  // Left uninitialised: an endpoint holds one batch per socket, and only
  // what the kernel writes need become resident.
  std::unique_ptr<uint8_t[]> storage_;
  std::vector<sockaddr_storage> from_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> iov_;
  std::vector<uint8_t> control_;
  std::vector<Datagram> datagrams_;
};

class UdpSocket {
 public:
  enum class SendStatus { Sent, WouldBlock };
  struct SendResult {
    SendStatus status;
    size_t bytes_sent;  // whole packets sent before blocking
    size_t datagrams;   // sendmsg calls that went through
  };

  // Opens a socket for `address` and binds it (IPV6_V6ONLY off for IPv6).
  static std::expected<std::unique_ptr<UdpSocket>, Error> bind(const asio::any_io_executor& executor,
                                                               const asio::ip::udp::endpoint& address,
                                                               bool enable_gso);
  // Opens one socket per executor, in that order, all bound to `address`
  // (SO_REUSEPORT: the kernel spreads datagrams over them). Fails as bind()
  // does when the port is taken, by anyone.
  static std::expected<std::vector<std::unique_ptr<UdpSocket>>, Error> bind_group(
      std::span<const asio::any_io_executor> executors, const asio::ip::udp::endpoint& address, bool enable_gso);
  // Whether this kernel lets sockets for `address` share a port.
  static bool port_sharing_available(const asio::ip::udp::endpoint& address);
  // Opens a socket bound to an ephemeral port and connected to `server`.
  static std::expected<std::unique_ptr<UdpSocket>, Error> connect(const asio::any_io_executor& executor,
                                                                  const asio::ip::udp::endpoint& server,
                                                                  bool enable_gso);

  // Sends `len` bytes as packets of `segment` bytes (the last may be shorter)
  // to `to` (nullptr on a connected socket). Drops what the kernel refuses
  // outright (QUIC recovers from loss); reports how far it got on EAGAIN.
  SendResult send(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len, size_t segment);
  // Fills `batch`; returns false when nothing was waiting (EAGAIN) or on error.
  bool receive(ReceiveBatch& batch);

  asio::ip::udp::socket& socket() { return socket_; }
  const asio::ip::udp::endpoint& local_endpoint() const { return local_; }
  bool gso_enabled() const { return gso_.load(std::memory_order_relaxed); }

 private:
  UdpSocket(asio::ip::udp::socket socket, asio::ip::udp::endpoint local, bool gso);
  // A socket bound to `address`, configured for receiving.
  static std::expected<std::unique_ptr<UdpSocket>, Error> adopt_bound(asio::ip::udp::socket socket,
                                                                      const asio::ip::udp::endpoint& address,
                                                                      bool enable_gso);
  SendResult send_one_by_one(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len,
                             size_t segment);

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  int fd_;
  std::atomic<bool> gso_;
};

}  // namespace zov::quic::detail
