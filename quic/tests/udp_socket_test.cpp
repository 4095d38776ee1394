// The socket layer alone: a segmented send must be read back as the same
// datagrams, whether the kernel delivers them one by one or coalesced.
#include "../src/udp_socket.hpp"
#include "../src/cid_steering.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace zov::quic::detail {
namespace {

TEST(UdpSocketTest, ASegmentedSendIsReadBackAsTheSameDatagrams) {
  struct Case {
    const char* what;
    size_t segment;
    size_t full_segments;
    size_t last;  // size of a shorter last datagram; 0: none
  };
  const Case cases[] = {
      {"one datagram", 1200, 1, 0},
      {"a run with a short last one", 1200, 5, 300},
      {"a run of 40, about the most one read can coalesce", 1200, 40, 0},
  };
  asio::io_context io;
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto receiver = UdpSocket::bind(io.get_executor(), loopback, true);
  ASSERT_TRUE(receiver);
  auto sender = UdpSocket::connect(io.get_executor(), (*receiver)->local_endpoint(), true);
  ASSERT_TRUE(sender);
  ReceiveBatch batch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every datagram's bytes are its index, so a wrong split shows.
    std::vector<size_t> sizes(c.full_segments, c.segment);
    if (c.last > 0) sizes.push_back(c.last);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < sizes.size(); ++i) bytes.insert(bytes.end(), sizes[i], static_cast<uint8_t>(i));
    auto sent = (*sender)->send(nullptr, 0, bytes.data(), bytes.size(), c.segment);
    ASSERT_EQ(sent.status, UdpSocket::SendStatus::Sent);

    std::vector<std::vector<uint8_t>> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received.size() < sizes.size() && std::chrono::steady_clock::now() < deadline) {
      if (!(*receiver)->receive(batch)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (size_t i = 0; i < batch.count; ++i) {
        EXPECT_FALSE(batch.truncated(i));
        received.emplace_back(batch.data(i), batch.data(i) + batch.size(i));
      }
    }
    ASSERT_EQ(received.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(received[i], std::vector<uint8_t>(sizes[i], static_cast<uint8_t>(i))) << "datagram " << i;
    }
  }
}

// Reads what arrives on each socket of `group` until `expected` datagrams came
// or a second passed; the index of the socket for each datagram's first bytes.
std::map<std::vector<uint8_t>, size_t> where_they_arrive(std::vector<std::unique_ptr<UdpSocket>>& group,
                                                         size_t expected, size_t prefix) {
  std::map<std::vector<uint8_t>, size_t> arrived;
  ReceiveBatch batch;
  size_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (count < expected && std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (size_t s = 0; s < group.size(); ++s) {
      while (group[s]->receive(batch)) {
        any = true;
        for (size_t i = 0; i < batch.count; ++i, ++count)
          arrived[std::vector<uint8_t>(batch.data(i), batch.data(i) + std::min(prefix, batch.size(i)))] = s;
      }
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return arrived;
}

TEST(UdpSocketTest, AGroupOfSocketsSharesThePortAndTheSteeringPicksTheSocketByConnectionId) {
  asio::io_context io;
  const std::vector<asio::any_io_executor> executors(4, asio::any_io_executor(io.get_executor()));
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto group = UdpSocket::bind_group(executors, loopback, false);
  ASSERT_TRUE(group) << group.error().message();
  ASSERT_EQ(group->size(), 4u);
  const auto port = group->front()->local_endpoint().port();
  for (const auto& socket : *group) EXPECT_EQ(socket->local_endpoint().port(), port);

  // The port is the group's: a socket that does not share it is refused, so
  // is a second group on it.
  const asio::ip::udp::endpoint taken(loopback.address(), port);
  EXPECT_FALSE(UdpSocket::bind(io.get_executor(), taken, false));
  EXPECT_FALSE(UdpSocket::bind_group(executors, taken, false));

  if (!attach_steering(group->front()->socket().native_handle(), 4))
    GTEST_SKIP() << "this kernel refuses the steering program";
  auto sender = UdpSocket::connect(io.get_executor(), group->front()->local_endpoint(), false);
  ASSERT_TRUE(sender);
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;  // its first three bytes name it
    size_t socket;
  };
  std::vector<Case> cases;
  for (uint8_t tag = 0; tag < 8; ++tag) {
    // A short header: the ID starts at the second byte.
    std::vector<uint8_t> short_header{0x40, tag, 0x11};
    short_header.resize(40, 0);
    cases.push_back({"short header", short_header, tag % 4u});
    // A long header: the ID starts after the version and its length.
    std::vector<uint8_t> long_header{0xc0, tag, 0x22, 0, 1, 18, tag};
    long_header.resize(1200, 0);
    cases.push_back({"long header", long_header, tag % 4u});
  }
  // Shorter than a long header's ID: socket 0.
  cases.push_back({"truncated long header", {0xc0, 9, 0x33}, 0});
  for (const auto& c : cases) {
    auto sent = (*sender)->send(nullptr, 0, c.datagram.data(), c.datagram.size(), c.datagram.size());
    ASSERT_EQ(sent.status, UdpSocket::SendStatus::Sent);
  }
  const auto arrived = where_they_arrive(*group, cases.size(), 3);
  ASSERT_EQ(arrived.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << " starting " << int(c.datagram[0]) << ' ' << int(c.datagram[1]));
    auto it = arrived.find(std::vector<uint8_t>(c.datagram.begin(), c.datagram.begin() + 3));
    ASSERT_NE(it, arrived.end());
    EXPECT_EQ(it->second, c.socket);
  }
}

TEST(CidSteeringTest, EveryTaggedIdNamesItsSocketAndKeepsTheRestOfItsBytes) {
  for (const uint32_t count : {2u, 3u, 14u, 255u, 256u}) {
    for (uint32_t index = 0; index < count; index += std::max(1u, count / 5)) {
      SCOPED_TRACE(::testing::Message() << "socket " << index << " of " << count);
      const CidSteering steering{index, count};
      std::set<uint8_t> first_bytes;
      for (unsigned byte = 0; byte < 256; ++byte) {
        std::array<uint8_t, 4> cid{static_cast<uint8_t>(byte), 7, 8, 9};
        steering.tag(cid);
        EXPECT_EQ(CidSteering::socket_of(cid[0], count), index);
        EXPECT_EQ(cid[1], 7);
        first_bytes.insert(cid[0]);
      }
      // As many distinct first bytes as name this socket.
      EXPECT_EQ(first_bytes.size(), CidSteering::kMaxSockets / count);
    }
  }
}

}  // namespace
}  // namespace zov::quic::detail
