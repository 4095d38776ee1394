// The socket layer alone: a segmented send must be read back as the same
// datagrams, whether the kernel delivers them one by one or coalesced.
#include "../src/udp_socket.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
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

}  // namespace
}  // namespace zov::quic::detail
