// Loopback tests of the transport: stream limits, bulk integrity over several
// streams, back-pressure with bounded memory, idle timeout, and handshakes
// that stall.

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "test_support.hpp"

namespace zov::quic {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits up to `patience` for `condition`.
asio::awaitable<bool> eventually(const std::function<bool()>& condition,
                                 std::chrono::milliseconds patience = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

struct Pair {
  std::shared_ptr<Endpoint> server;
  std::optional<Connection> client;
  std::optional<Connection> accepted;
};

asio::awaitable<Pair> connect_pair(asio::any_io_executor ex, TransportConfig server_transport = {},
                                   ClientConfig client = {}) {
  Pair p;
  auto endpoint = Endpoint::bind(ex, testing::loopback(), testing::server_config(server_transport));
  EXPECT_TRUE(endpoint.has_value());
  if (!endpoint) co_return p;
  p.server = *endpoint;
  auto conn = co_await connect(ex, p.server->local_endpoint(), std::move(client));
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
  if (!conn) co_return p;
  p.client = std::move(*conn);
  auto accepted = co_await p.server->accept();
  EXPECT_TRUE(accepted.has_value());
  if (accepted) p.accepted = std::move(*accepted);
  co_return p;
}

// The byte at `offset` of stream number `stream`: position-dependent, so that
// a lost, repeated or reordered piece shows.
uint8_t pattern(size_t stream, uint64_t offset) {
  return static_cast<uint8_t>(offset * 7 + (offset >> 11) + stream * 31);
}

TEST(StreamLimits, PeerGetsOneUnidirectionalStreamAtATimeAndNoBidirectional) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);  // the server allows 1 uni, 0 bidi
    CO_ASSERT_TRUE(p.accepted.has_value());
    auto params = co_await p.client->peer_transport_parameters();
    EXPECT_EQ(params.initial_max_streams_uni, 1u);
    EXPECT_EQ(params.initial_max_streams_bidi, 0u);

    auto first = co_await p.client->open_uni();
    CO_ASSERT_TRUE(first.has_value());
    CO_ASSERT_TRUE((co_await first->write_all(std::vector<uint8_t>(3, 1))).has_value());
    // A second concurrent stream waits for credit that does not come.
    auto second = co_await (p.client->open_uni() || sleep_for(500ms));
    EXPECT_EQ(second.index(), 1u) << static_cast<const char*>("a second unidirectional stream was opened while the first is open");

    // Once the first stream has ended on both sides, the credit is renewed.
    auto in = co_await p.accepted->accept_uni();
    CO_ASSERT_TRUE(in.has_value());
    CO_ASSERT_TRUE((co_await first->finish()).has_value());
    for (;;) {
      auto r = co_await in->read_chunk(100);
      if (!r.is_bytes()) {
        EXPECT_TRUE(r.is_end());
        break;
      }
    }
    auto third = co_await (p.client->open_uni() || sleep_for(20s));
    CO_ASSERT_TRUE(third.index() == 0);
    EXPECT_TRUE(std::get<0>(third).has_value()) << std::get<0>(third).error().message();
    p.server->close();
  });
}

// The peer's stream credit is renewed only as the application is done with
// its streams: streams it has not accepted (or not read to their end) hold
// their credit, whatever the peer did with them, so that a peer cannot pile
// up streams the application never takes.
TEST(StreamLimits, StreamsTheApplicationHasNotTakenHoldTheirCredit) {
  struct Case {
    const char* name;
    bool send_bytes;  // bytes before the end
    bool reset;       // reset instead of finished
  };
  const Case cases[] = {
      {"finished without data", false, false},
      {"finished after data", true, false},
      {"reset after data", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto p = co_await connect_pair(ex);  // the server allows 1 uni stream
      CO_ASSERT_TRUE(p.accepted.has_value());
      auto first = co_await p.client->open_uni();
      CO_ASSERT_TRUE(first.has_value());
      if (c.send_bytes) {
        std::vector<uint8_t> bytes(3, 1);
        auto written = co_await first->write_all(std::move(bytes));
        CO_ASSERT_TRUE(written.has_value());
      }
      if (c.reset) {
        first->reset(5);
      } else {
        auto finished = co_await first->finish();
        CO_ASSERT_TRUE(finished.has_value());
      }
      // The server's application has not accepted the stream: no credit.
      // (The trace above is not seen on the context's threads: the case is named.)
      auto second = co_await (p.client->open_uni() || sleep_for(1s));
      if (second.index() != 1)
        ADD_FAILURE() << c.name << static_cast<const char*>(": a second stream was opened before the first was taken");
      CO_ASSERT_TRUE(second.index() == 1);
      // Once the application has taken it to its end, the credit comes.
      auto in = co_await p.accepted->accept_uni();
      CO_ASSERT_TRUE(in.has_value());
      for (;;) {
        auto r = co_await in->read_chunk(100);
        if (!r.is_bytes()) {
          EXPECT_TRUE(c.reset ? r.is_reset() : r.is_end());
          break;
        }
      }
      auto third = co_await (p.client->open_uni() || sleep_for(20s));
      CO_ASSERT_TRUE(third.index() == 0);
      EXPECT_TRUE(std::get<0>(third).has_value());
      p.server->close();
    });
  }
}

constexpr size_t kStreams = 8;
constexpr uint64_t kPerStream = 100'000'000 / kStreams;

TEST(Streams, HundredMegabytesOverSeveralServerStreamsArriveIntactAndInOrder) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        CO_ASSERT_TRUE(p.accepted.has_value());
        std::vector<uint64_t> verified(kStreams, 0);
        std::vector<int> ended(kStreams, 0);
        std::atomic<int> done{0};
        for (size_t s = 0; s < kStreams; ++s) {
          auto out = co_await p.accepted->open_uni();
          CO_ASSERT_TRUE(out.has_value());
          // Writes of varying sizes, as frames of events would come.
          asio::co_spawn(
              ex,
              [](SendStream out, size_t s) -> asio::awaitable<void> {
                uint64_t offset = 0;
                size_t size = 100 + s;
                while (offset < kPerStream) {
                  size = std::min<uint64_t>(kPerStream - offset, 100 + (size * 7919) % 30000);
                  std::vector<uint8_t> bytes(size);
                  for (size_t i = 0; i < size; ++i) bytes[i] = pattern(s, offset + i);
                  offset += size;
                  if (!co_await out.write_all(std::move(bytes))) co_return;
                }
                co_await out.finish();
              }(std::move(*out), s),
              asio::detached);
        }
        for (size_t i = 0; i < kStreams; ++i) {
          auto in = co_await p.client->accept_uni();
          CO_ASSERT_TRUE(in.has_value());
          // Server streams are numbered 3, 7, 11, ... in the order they were opened.
          const size_t s = static_cast<size_t>(in->id() / 4);
          CO_ASSERT_TRUE(s < kStreams);
          asio::co_spawn(
              ex,
              [](RecvStream in, size_t s, uint64_t& verified, int& ended, std::atomic<int>& done)
                  -> asio::awaitable<void> {
                // Half the readers take less than a receive block holds.
                const size_t read_max = s % 2 == 0 ? 65536 : 1500 + 997 * s;
                for (;;) {
                  auto r = co_await in.read_chunk(read_max);
                  if (!r.is_bytes()) {
                    ended = r.is_end();
                    break;
                  }
                  for (uint8_t b : r.bytes()) {
                    if (b != pattern(s, verified)) {
                      ADD_FAILURE() << static_cast<const char*>("stream ") << s << static_cast<const char*>(" differs at offset ") << verified;
                      ended = 0;
                      ++done;
                      co_return;
                    }
                    ++verified;
                  }
                }
                ++done;
              }(std::move(*in), s, verified[s], ended[s], done),
              asio::detached);
        }
        while (done.load() < static_cast<int>(kStreams)) co_await sleep_for(5ms);
        for (size_t s = 0; s < kStreams; ++s) {
          EXPECT_EQ(verified[s], kPerStream) << static_cast<const char*>("stream ") << s;
          EXPECT_TRUE(ended[s]) << static_cast<const char*>("stream ") << s;
        }
        p.server->close();
      },
      std::chrono::seconds(240));
}

constexpr size_t kChunk = 16 << 10;
constexpr uint64_t kTotal = 8 << 20;

TEST(Streams, ReaderThatStopsHoldsTheWriterBackWithinTheWindows) {
  TransportConfig server;
  server.send_window = 1 << 20;
  ClientConfig client;
  client.transport.stream_receive_window = 256 << 10;
  client.transport.receive_window = 512 << 10;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex, server, client);
    CO_ASSERT_TRUE(p.accepted.has_value());
    auto out = co_await p.accepted->open_uni();
    CO_ASSERT_TRUE(out.has_value());
    std::atomic<uint64_t> accepted_bytes{0};
    std::atomic<bool> writer_done{false};
    asio::co_spawn(
        ex,
        [](SendStream out, std::atomic<uint64_t>& accepted_bytes,
           std::atomic<bool>& writer_done) -> asio::awaitable<void> {
          while (accepted_bytes.load() < kTotal) {
            std::vector<uint8_t> chunk(kChunk, 0x5a);
            if (!co_await out.write_all(std::move(chunk))) break;
            accepted_bytes += kChunk;
          }
          co_await out.finish();
          writer_done = true;
        }(std::move(*out), accepted_bytes, writer_done),
        asio::detached);
    auto in = co_await p.client->accept_uni();
    CO_ASSERT_TRUE(in.has_value());

    // The client does not read: the writer stalls once the send window is full.
    uint64_t last = ~uint64_t{0};
    for (int stable = 0; stable < 10;) {
      co_await sleep_for(50ms);
      const uint64_t now = accepted_bytes.load();
      stable = now == last ? stable + 1 : 0;
      last = now;
    }
    // Unacknowledged bytes stay within the send window; what the receiver
    // acknowledged but holds for its reader stays within its stream window.
    EXPECT_FALSE(writer_done.load());
    EXPECT_LE(accepted_bytes.load(), server.send_window + client.transport.stream_receive_window + kChunk);
    auto sender = co_await p.accepted->stats();
    auto receiver = co_await p.client->stats();
    EXPECT_LE(sender.unacked_send_bytes, server.send_window + kChunk);
    EXPECT_LE(receiver.buffered_receive_bytes, client.transport.stream_receive_window);

    // Reading resumes the writer, and everything arrives.
    uint64_t received = 0;
    for (;;) {
      auto r = co_await in->read_chunk(65536);
      if (!r.is_bytes()) {
        EXPECT_TRUE(r.is_end());
        break;
      }
      received += r.bytes().size();
    }
    EXPECT_EQ(received, kTotal);
    // finish() completes once the server has seen the last acknowledgement.
    while (!writer_done.load()) co_await sleep_for(5ms);
    p.server->close();
  });
}

TEST(Streams, WriterWithinTheWindowGivesItsThreadBack) {
  // On one thread, a writer that never has to wait for the window would keep
  // the thread until the window is full: 24 MiB of 60-byte writes.
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        CO_ASSERT_TRUE(p.accepted.has_value());
        auto out = co_await p.accepted->open_uni();
        CO_ASSERT_TRUE(out.has_value());
        auto writes = std::make_shared<std::atomic<uint64_t>>(0);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(
            ex,
            [](SendStream out, std::shared_ptr<std::atomic<uint64_t>> writes,
               std::shared_ptr<std::atomic<bool>> stop) -> asio::awaitable<void> {
              while (!stop->load()) {
                std::vector<uint8_t> frame(60, 1);
                if (!co_await out.write_all(std::move(frame))) co_return;
                ++*writes;
              }
            }(std::move(*out), writes, stop),
            asio::detached);
        co_await asio::post(ex, asio::use_awaitable);
        const uint64_t writes_before_our_turn = writes->load();
        *stop = true;
        EXPECT_GT(writes_before_our_turn, 0u);
        EXPECT_LT(writes_before_our_turn, 10000u);
        p.server->close();
      },
      std::chrono::seconds(30), 1);
}

TEST(Connections, IdleTimeoutClosesASilentConnection) {
  TransportConfig server;
  server.max_idle_timeout_ms = 1000;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex, server);
    CO_ASSERT_TRUE(p.accepted.has_value());
    auto params = co_await p.client->peer_transport_parameters();
    EXPECT_EQ(params.max_idle_timeout_ms, 1000u);
    // Both sides end on their own, without a word on the wire.
    auto server_side = co_await p.accepted->closed();
    auto client_side = co_await p.client->closed();
    EXPECT_EQ(server_side.kind(), Error::Kind::TimedOut) << server_side.message();
    EXPECT_EQ(client_side.kind(), Error::Kind::TimedOut) << client_side.message();
    p.server->close();
  });
}

asio::awaitable<void> connect_and_forget(asio::any_io_executor ex, asio::ip::udp::endpoint to) {
  co_await connect(ex, to, ClientConfig{});
}

// A real client's first Initial, caught by pointing the client at a plain socket.
asio::awaitable<std::vector<uint8_t>> capture_initial(asio::any_io_executor ex) {
  asio::ip::udp::socket decoy(ex, testing::loopback());
  asio::co_spawn(ex, connect_and_forget(ex, decoy.local_endpoint()), asio::detached);
  std::vector<uint8_t> initial(65536);
  asio::ip::udp::endpoint from;
  const size_t n = co_await decoy.async_receive_from(asio::buffer(initial), from, asio::use_awaitable);
  initial.resize(n);
  co_return initial;
}

TEST(Connections, StalledHandshakeDoesNotDelayAnotherClient) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto initial = co_await capture_initial(ex);
    asio::ip::udp::endpoint from;
    auto endpoint = Endpoint::bind(ex, testing::loopback(), testing::server_config());
    CO_ASSERT_TRUE(endpoint.has_value());
    auto server = *endpoint;
    // The stalled peer: sends that Initial and never answers.
    asio::ip::udp::socket stalled(ex, testing::loopback());
    co_await stalled.async_send_to(asio::buffer(initial), server->local_endpoint(), asio::use_awaitable);
    std::vector<uint8_t> reply(65536);
    const size_t got = co_await stalled.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
    EXPECT_GT(got, 0u) << static_cast<const char*>("the server did not answer the stalled Initial");

    // Meanwhile a real client connects and is the one accepted.
    auto conn = co_await connect(ex, server->local_endpoint(), ClientConfig{});
    CO_ASSERT_TRUE(conn.has_value());
    auto accepted = co_await (server->accept() || sleep_for(20s));
    CO_ASSERT_TRUE(accepted.index() == 0 && std::get<0>(accepted).has_value());
    EXPECT_NE(std::get<0>(accepted)->remote_address(), stalled.local_endpoint());
    server->close();
  });
}

std::atomic<int> g_refused_handshakes{0};

// A raw peer's Initial and the first answer to it, if one comes soon.
asio::awaitable<std::optional<std::vector<uint8_t>>> answer_to(asio::ip::udp::socket& peer,
                                                               const std::vector<uint8_t>& initial,
                                                               asio::ip::udp::endpoint server) {
  co_await peer.async_send_to(asio::buffer(initial), server, asio::use_awaitable);
  std::vector<uint8_t> reply(65536);
  asio::ip::udp::endpoint from;
  auto receive = peer.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
  auto patience = sleep_for(std::chrono::milliseconds(300));
  auto got = co_await (std::move(receive) || std::move(patience));
  if (got.index() != 0) co_return std::nullopt;
  reply.resize(std::get<0>(got));
  co_return reply;
}

// Handshakes that never complete (Initials from forged addresses, say) hold
// state until they idle out; beyond `max_handshakes` of them an Initial is
// dropped and reported, and once they have idled out, or completed, new ones
// are served again.
TEST(Connections, HandshakesInProgressAreBounded) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::vector<uint8_t>> initials;
    for (int i = 0; i < 3; ++i) initials.push_back(co_await capture_initial(ex));
    TransportConfig transport;
    transport.max_idle_timeout_ms = 1000;
    auto config = testing::server_config(transport);
    config.max_handshakes = 2;
    config.retry_threshold = 3;  // above the bound: no Retry, the bound alone
    g_refused_handshakes = 0;
    config.on_handshake_refused = [](const asio::ip::udp::endpoint&, std::size_t in_progress) {
      EXPECT_EQ(in_progress, 2u);
      ++g_refused_handshakes;
    };
    auto endpoint = Endpoint::bind(ex, testing::loopback(), std::move(config));
    CO_ASSERT_TRUE(endpoint.has_value());
    auto server = *endpoint;

    // Two stalled peers are answered; the third is not.
    std::vector<std::unique_ptr<asio::ip::udp::socket>> peers;
    std::vector<bool> answered;
    for (const auto& initial : initials) {
      peers.push_back(std::make_unique<asio::ip::udp::socket>(ex, testing::loopback()));
      auto answer = co_await answer_to(*peers.back(), initial, server->local_endpoint());
      answered.push_back(answer.has_value());
    }
    EXPECT_EQ(answered, (std::vector<bool>{true, true, false}));
    // The refusal is reported on the endpoint's thread, which nothing orders
    // before this one but the patience above.
    const std::function<bool()> refusal_counted = [] { return g_refused_handshakes.load() >= 1; };
    const bool refusal_reported = co_await eventually(refusal_counted);
    EXPECT_TRUE(refusal_reported);
    EXPECT_EQ(g_refused_handshakes.load(), 1);

    // The stalled handshakes idle out; then clients are served again, and an
    // established connection no longer counts.
    const std::chrono::milliseconds idled_out(3000);
    co_await sleep_for(idled_out);
    for (int i = 0; i < 3; ++i) {
      auto conn = co_await connect(ex, server->local_endpoint(), ClientConfig{});
      if (!conn) ADD_FAILURE() << "client " << i << ": " << conn.error().message();
      CO_ASSERT_TRUE(conn.has_value());
      auto accepted = co_await (server->accept() || sleep_for(20s));
      CO_ASSERT_TRUE(accepted.index() == 0 && std::get<0>(accepted).has_value());
    }
    EXPECT_EQ(g_refused_handshakes.load(), 1);
    server->close();
  });
}

// What on_handshake_failed reported, from the connections' threads.
struct FailedHandshakes {
  mutable std::atomic<int> failed{0};
  mutable std::atomic<int> refused_by_client_policy{0};
};

void count_failed_handshake(const void* context, const asio::ip::udp::endpoint&, bool refused_by_client_policy) {
  const auto* counts = static_cast<const FailedHandshakes*>(context);
  ++counts->failed;
  if (refused_by_client_policy) ++counts->refused_by_client_policy;
}

// Every connection that ends before its handshake completed is reported
// once, saying whether the client-certificate policy refused it; neither a
// completed handshake nor one the endpoint's own close ended is.
TEST(Connections, EachHandshakeThatEndsUncompletedIsReportedOnce) {
  enum class Peer { Completes, OffersAnotherProtocol, RefusedByPolicy, Stalls, StallsUntilTheEndpointCloses };
  struct Case {
    const char* name;
    Peer peer;
    int failed;
    int refused_by_client_policy;
  };
  const Case cases[] = {
      {"a client that completes the handshake", Peer::Completes, 0, 0},
      {"a client offering another protocol", Peer::OffersAnotherProtocol, 1, 0},
      {"a client the certificate policy refuses", Peer::RefusedByPolicy, 1, 1},
      {"a peer that stalls until the handshake idles out", Peer::Stalls, 1, 0},
      {"a peer that stalls until the endpoint closes", Peer::StallsUntilTheEndpointCloses, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      std::vector<uint8_t> initial;
      if (c.peer == Peer::Stalls || c.peer == Peer::StallsUntilTheEndpointCloses)
        initial = co_await capture_initial(ex);
      TransportConfig transport;
      transport.max_idle_timeout_ms = 1000;
      auto config = testing::server_config(transport);
      if (c.peer == Peer::RefusedByPolicy) {
        auto options = config.tls->options();
        options.client_policy = std::make_shared<testing::RequireAnyClientCertificate>(false);
        auto tls = ServerTlsContext::create(std::move(options));
        CO_ASSERT_TRUE(tls.has_value());
        config.tls = *tls;
      }
      auto counts = std::make_shared<const FailedHandshakes>();
      config.on_handshake_failed = count_failed_handshake;
      config.on_handshake_failed_context = counts;
      auto endpoint = Endpoint::bind(ex, testing::loopback(), std::move(config));
      CO_ASSERT_TRUE(endpoint.has_value());
      auto server = *endpoint;

      std::optional<Connection> client;
      asio::ip::udp::socket stalled(ex, testing::loopback());
      if (c.peer == Peer::Stalls || c.peer == Peer::StallsUntilTheEndpointCloses) {
        co_await stalled.async_send_to(asio::buffer(initial), server->local_endpoint(), asio::use_awaitable);
        std::vector<uint8_t> reply(65536);
        asio::ip::udp::endpoint from;
        const size_t got = co_await stalled.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
        EXPECT_GT(got, 0u);
      } else {
        ClientConfig client_config;
        if (c.peer == Peer::OffersAnotherProtocol) client_config.alpn = {"another_protocol"};
        auto conn = co_await connect(ex, server->local_endpoint(), std::move(client_config));
        EXPECT_EQ(conn.has_value(), c.peer == Peer::Completes);
        if (conn) client = std::move(*conn);
      }
      if (c.peer == Peer::Completes) {
        auto accepted = co_await server->accept();
        CO_ASSERT_TRUE(accepted.has_value());
      }
      // Whatever is reported is reported by the time the endpoint's
      // connections have all ended.
      const std::chrono::milliseconds poll(100);
      for (int i = 0; i < 100 && counts->failed.load() < c.failed; ++i) co_await sleep_for(poll);
      auto closed = server->close(0, "done");
      EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(counts->failed.load(), c.failed);
      EXPECT_EQ(counts->refused_by_client_policy.load(), c.refused_by_client_policy);
    });
  }
}

// ---------------------------------------------------------------------------
// Address validation with Retry

// A long-header packet of QUIC version 1 of type Retry.
bool is_retry(std::span<const uint8_t> packet) {
  return packet.size() > 5 && (packet[0] & 0xf0) == 0xf0 && packet[1] == 0 && packet[2] == 0 && packet[3] == 0 &&
         packet[4] == 1;
}

// Where the token of an Initial of version 1 lies: {offset, length}; none
// for any other packet.
std::optional<std::pair<size_t, size_t>> initial_token(std::span<const uint8_t> packet) {
  if (packet.size() < 7 || (packet[0] & 0xf0) != 0xc0) return std::nullopt;
  size_t at = 5;
  at += 1 + packet[at];  // destination ID
  if (at >= packet.size()) return std::nullopt;
  at += 1 + packet[at];  // source ID
  if (at >= packet.size()) return std::nullopt;
  const size_t varint = size_t{1} << (packet[at] >> 6);
  if (at + varint > packet.size()) return std::nullopt;
  uint64_t len = packet[at] & 0x3f;
  for (size_t i = 1; i < varint; ++i) len = len << 8 | packet[at + i];
  at += varint;
  if (at + len > packet.size()) return std::nullopt;
  return std::pair<size_t, size_t>{at, static_cast<size_t>(len)};
}

// Sits between a client and the server, on a strand of its own, and passes
// datagrams both ways, but does to the client's Initial that carries a token
// what its mode says.
struct Proxy : std::enable_shared_from_this<Proxy> {
  enum class Mode {
    BlackHoleAfterToken,      // passes it, then keeps the server's answers from the client
    GarbleToken,              // changes a byte of the token
    TokenFromAnotherAddress,  // sends it from another address
  };
  Proxy(asio::any_io_executor ex, asio::ip::udp::endpoint to, Mode m)
      : strand(asio::make_strand(ex)),
        front(strand, testing::loopback()),
        back(strand, testing::loopback()),
        other(strand, testing::loopback()),
        server(to),
        mode(m) {}

  void start() {
    asio::co_spawn(strand, from_client(shared_from_this()), asio::detached);
    asio::co_spawn(strand, from_server(shared_from_this(), back), asio::detached);
    asio::co_spawn(strand, from_server(shared_from_this(), other), asio::detached);
  }
  void stop() {
    asio::post(strand, [self = shared_from_this()] {
      asio::error_code ec;
      self->front.close(ec);
      self->back.close(ec);
      self->other.close(ec);
    });
  }

  static asio::awaitable<void> from_client(std::shared_ptr<Proxy> self) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await self->front.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      self->client = from;
      std::span<uint8_t> packet(buf.data(), n);
      auto* via = &self->back;
      if (auto token = initial_token(packet); token && token->second > 0) {
        self->token_passed = true;
        if (self->mode == Mode::GarbleToken) packet[token->first + token->second - 1] ^= 0x5a;
        if (self->mode == Mode::TokenFromAnotherAddress) via = &self->other;
      }
      auto [sent_ec, sent] = co_await via->async_send_to(asio::buffer(packet.data(), packet.size()), self->server, asio::experimental::as_tuple(asio::use_awaitable));
      (void)sent_ec;
      (void)sent;
    }
  }

  static asio::awaitable<void> from_server(std::shared_ptr<Proxy> self, asio::ip::udp::socket& socket) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (self->mode == Mode::BlackHoleAfterToken && self->token_passed) {
        self->answered_token = true;
        continue;
      }
      auto [sent_ec, sent] = co_await self->front.async_send_to(asio::buffer(buf.data(), n), self->client,
                                                               asio::experimental::as_tuple(asio::use_awaitable));
      (void)sent_ec;
      (void)sent;
    }
  }

  asio::strand<asio::any_io_executor> strand;
  asio::ip::udp::socket front, back, other;
  const asio::ip::udp::endpoint server;
  const Mode mode;
  asio::ip::udp::endpoint client;
  std::atomic<bool> token_passed{false};
  std::atomic<bool> answered_token{false};  // the server answered it, in vain
};


std::atomic<int> g_retries{0};
std::atomic<int> g_refused_validated{0};

// Under a flood of Initials from forged addresses the handshakes in progress
// reach the threshold; from then on a token-less Initial gets a Retry and
// nothing is kept for it. A real client follows the Retry and is served while
// the stalled handshakes remain; validated handshakes are bounded too.
TEST(Connections, FromTheRetryThresholdOnARealClientIsServedThroughRetry) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::vector<uint8_t>> initials;
    for (int i = 0; i < 2; ++i) initials.push_back(co_await capture_initial(ex));
    auto config = testing::server_config();
    config.max_handshakes = 2;
    config.retry_threshold = 1;
    g_retries = 0;
    g_refused_validated = 0;
    config.on_retry_sent = [](const asio::ip::udp::endpoint&, std::size_t) { ++g_retries; };
    config.on_handshake_refused = [](const asio::ip::udp::endpoint&, std::size_t in_progress) {
      EXPECT_EQ(in_progress, 2u);
      ++g_refused_validated;
    };
    auto endpoint = Endpoint::bind(ex, testing::loopback(), std::move(config));
    CO_ASSERT_TRUE(endpoint.has_value());
    auto server = *endpoint;

    // The first stalled peer is served; the second, at the threshold, gets a Retry.
    asio::ip::udp::socket first(ex, testing::loopback());
    auto first_answer = co_await answer_to(first, initials[0], server->local_endpoint());
    CO_ASSERT_TRUE(first_answer.has_value());
    EXPECT_FALSE(is_retry(*first_answer));
    asio::ip::udp::socket second(ex, testing::loopback());
    auto second_answer = co_await answer_to(second, initials[1], server->local_endpoint());
    CO_ASSERT_TRUE(second_answer.has_value());
    EXPECT_TRUE(is_retry(*second_answer));
    // The Retry is reported once it has been sent: the peer may read it on
    // another thread before the endpoint's thread has reported it.
    const std::function<bool()> retry_counted = [] { return g_retries.load() >= 1; };
    const bool retry_reported = co_await eventually(retry_counted);
    EXPECT_TRUE(retry_reported);
    EXPECT_EQ(g_retries.load(), 1);

    // A real client follows its Retry and is the one accepted.
    auto conn = co_await connect(ex, server->local_endpoint(), ClientConfig{});
    if (!conn) ADD_FAILURE() << conn.error().message();
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(g_retries.load(), 2);
    auto accepted = co_await (server->accept() || sleep_for(20s));
    CO_ASSERT_TRUE(accepted.index() == 0 && std::get<0>(accepted).has_value());
    EXPECT_NE(std::get<0>(accepted)->remote_address(), first.local_endpoint());
    EXPECT_EQ(g_refused_validated.load(), 0);

    // A validated client that stalls after its token fills the bound (with
    // the first stalled peer); the Initial of the next validated one is dropped.
    auto stalled = std::make_shared<Proxy>(ex, server->local_endpoint(), Proxy::Mode::BlackHoleAfterToken);
    stalled->start();
    asio::co_spawn(ex, connect_and_forget(ex, stalled->front.local_endpoint()), asio::detached);
    const bool stalled_after_token = co_await eventually([&] { return stalled->answered_token.load(); });
    CO_ASSERT_TRUE(stalled_after_token);
    EXPECT_EQ(g_refused_validated.load(), 0);
    asio::co_spawn(ex, connect_and_forget(ex, server->local_endpoint()), asio::detached);
    const bool refused = co_await eventually([] { return g_refused_validated.load() > 0; });
    EXPECT_TRUE(refused);
    EXPECT_EQ(g_retries.load(), 4);
    auto more = co_await (server->accept() || sleep_for(500ms));
    EXPECT_EQ(more.index(), 1u) << static_cast<const char*>("a connection beyond max_handshakes was accepted");
    stalled->stop();
    server->close();
  });
}

// A Retry token binds the peer's address and the Initial it answered: a
// token that does not validate lets nothing in, and its client learns at once.
TEST(Connections, AnInitialWhoseRetryTokenDoesNotValidateIsClosedWithInvalidToken) {
  struct Case {
    const char* name;
    Proxy::Mode mode;
  };
  const Case cases[] = {
      {"garbled token", Proxy::Mode::GarbleToken},
      {"token sent from another address", Proxy::Mode::TokenFromAnotherAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto config = testing::server_config();
      config.retry_threshold = 0;  // a Retry for every token-less Initial
      g_retries = 0;
      config.on_retry_sent = [](const asio::ip::udp::endpoint&, std::size_t) { ++g_retries; };
      auto endpoint = Endpoint::bind(ex, testing::loopback(), std::move(config));
      CO_ASSERT_TRUE(endpoint.has_value());
      auto server = *endpoint;
      auto proxy = std::make_shared<Proxy>(ex, server->local_endpoint(), c.mode);
      proxy->start();
      auto conn = co_await connect(ex, proxy->front.local_endpoint(), ClientConfig{});
      if (conn) ADD_FAILURE() << c.name << static_cast<const char*>(": the client connected");
      CO_ASSERT_TRUE(!conn.has_value());
      EXPECT_EQ(conn.error().code(), 0xbu) << c.name << ": " << conn.error().message();  // INVALID_TOKEN
      EXPECT_TRUE(proxy->token_passed.load());
      EXPECT_GE(g_retries.load(), 1);
      auto accepted = co_await (server->accept() || sleep_for(500ms));
      EXPECT_EQ(accepted.index(), 1u) << c.name;
      proxy->stop();
      server->close();
    });
  }
}

// Below the threshold a client is served as without Retry: no extra round trip.
TEST(Connections, BelowTheRetryThresholdNoRetryIsSent) {
  struct Case {
    const char* name;
    std::size_t max_handshakes;
    std::optional<std::size_t> retry_threshold;
    int stalled;  // raw peers whose handshakes stay in progress
  };
  const Case cases[] = {
      {"default threshold, half of max_handshakes", 4, std::nullopt, 1},
      {"threshold above the stalled ones", 8, 3, 2},
      {"threshold above max_handshakes: never a Retry", 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      std::vector<std::vector<uint8_t>> initials;
      for (int i = 0; i < c.stalled; ++i) initials.push_back(co_await capture_initial(ex));
      auto config = testing::server_config();
      config.max_handshakes = c.max_handshakes;
      config.retry_threshold = c.retry_threshold;
      g_retries = 0;
      config.on_retry_sent = [](const asio::ip::udp::endpoint&, std::size_t) { ++g_retries; };
      auto endpoint = Endpoint::bind(ex, testing::loopback(), std::move(config));
      CO_ASSERT_TRUE(endpoint.has_value());
      auto server = *endpoint;
      std::vector<std::unique_ptr<asio::ip::udp::socket>> peers;
      for (const auto& initial : initials) {
        peers.push_back(std::make_unique<asio::ip::udp::socket>(ex, testing::loopback()));
        auto answer = co_await answer_to(*peers.back(), initial, server->local_endpoint());
        CO_ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(is_retry(*answer)) << c.name;
      }
      auto conn = co_await connect(ex, server->local_endpoint(), ClientConfig{});
      if (!conn) ADD_FAILURE() << c.name << ": " << conn.error().message();
      CO_ASSERT_TRUE(conn.has_value());
      auto accepted = co_await (server->accept() || sleep_for(20s));
      CO_ASSERT_TRUE(accepted.index() == 0 && std::get<0>(accepted).has_value());
      EXPECT_EQ(g_retries.load(), 0) << c.name;
      server->close();
    });
  }
}

// ---------------------------------------------------------------------------
// The client's address changes under way

// Stands for a NAT between a client and the server: the client talks to
// `front`, the server sees the datagrams come from the current `outer`
// socket. rebind() moves the mapping to the next outer socket, as a NAT does
// when it forgets one: from then on the server's datagrams to an earlier
// outer address are lost.
struct Rebinder : std::enable_shared_from_this<Rebinder> {
  static constexpr size_t kOuter = 3;
  Rebinder(asio::any_io_executor ex, asio::ip::udp::endpoint to)
      : strand(asio::make_strand(ex)),
        front(strand, testing::loopback()),
        outer{asio::ip::udp::socket(strand, testing::loopback()), asio::ip::udp::socket(strand, testing::loopback()),
              asio::ip::udp::socket(strand, testing::loopback())},
        stranger(strand, testing::loopback()),
        server(to) {}

  void start() {
    asio::co_spawn(strand, from_client(shared_from_this()), asio::detached);
    for (size_t i = 0; i < kOuter; ++i) asio::co_spawn(strand, from_server(shared_from_this(), i), asio::detached);
    asio::co_spawn(strand, to_stranger(shared_from_this()), asio::detached);
  }
  void rebind() {
    asio::post(strand, [self = shared_from_this()] {
      if (self->current + 1 < kOuter) ++self->current;
    });
  }
  void stop() {
    asio::post(strand, [self = shared_from_this()] {
      asio::error_code ec;
      self->front.close(ec);
      for (auto& s : self->outer) s.close(ec);
      self->stranger.close(ec);
    });
  }

  static asio::awaitable<void> from_client(std::shared_ptr<Rebinder> self) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await self->front.async_receive_from(asio::buffer(buf), from,
                                                             asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      self->client = from;
      if (self->noise.load()) {
        // Damaged copies from an address of no connection, each with the
        // connection's ID, ahead of the real datagram.
        std::vector<std::vector<uint8_t>> copies;
        copies.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n / 2));  // truncated
        copies.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));      // garbled tail
        copies.back().back() ^= 0x5a;
        copies.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(std::min<size_t>(n, 19)));  // header only
        copies.emplace_back(buf.begin(), buf.begin() + 1);  // one byte
        for (auto& copy : copies) {
          auto [noise_ec, noise_sent] = co_await self->stranger.async_send_to(
              asio::buffer(copy), self->server, asio::experimental::as_tuple(asio::use_awaitable));
          (void)noise_ec;
          (void)noise_sent;
        }
      }
      auto& via = self->outer[self->current];
      auto [sent_ec, sent] = co_await via.async_send_to(asio::buffer(buf.data(), n), self->server,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
      (void)sent_ec;
      (void)sent;
    }
  }

  static asio::awaitable<void> from_server(std::shared_ptr<Rebinder> self, size_t index) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await self->outer[index].async_receive_from(asio::buffer(buf), from,
                                                                    asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (index != self->current) {
        ++self->to_forgotten;
        continue;
      }
      auto [sent_ec, sent] = co_await self->front.async_send_to(asio::buffer(buf.data(), n), self->client,
                                                               asio::experimental::as_tuple(asio::use_awaitable));
      (void)sent_ec;
      (void)sent;
    }
  }

  static asio::awaitable<void> to_stranger(std::shared_ptr<Rebinder> self) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await self->stranger.async_receive_from(asio::buffer(buf), from,
                                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++self->to_stranger_count;
    }
  }

  asio::strand<asio::any_io_executor> strand;
  asio::ip::udp::socket front;
  std::array<asio::ip::udp::socket, kOuter> outer;
  asio::ip::udp::socket stranger;  // sends the damaged copies when `noise`
  const asio::ip::udp::endpoint server;
  asio::ip::udp::endpoint client;
  std::atomic<bool> noise{false};
  size_t current = 0;  // on the strand
  std::atomic<uint64_t> to_forgotten{0};  // server datagrams to an address the NAT forgot
  std::atomic<uint64_t> to_stranger_count{0};
};

constexpr uint64_t kRebindBytes = 5 << 20;

// A subscriber behind a NAT whose mapping changes while the server streams to
// it keeps receiving: the server follows the peer to its new address (the
// path the transport validated) and the stream arrives whole and in order.
// Damaged datagrams that carry the connection's ID from another address
// (truncated, garbled, a bare header, a single byte) change nothing.
TEST(Connections, StreamFollowsTheClientThroughNatRebindingAndIgnoresDamagedCopies) {
  struct Case {
    const char* name;
    std::vector<uint64_t> rebind_at;  // offsets read by the client when its NAT rebinds
    bool noise;                       // damaged copies of the client's datagrams from a stranger, once connected
  };
  const Case cases[] = {
      {"one rebinding", {1 << 20}, false},
      {"two rebindings", {1 << 20, 3 << 20}, false},
      {"no rebinding, damaged copies from a stranger", {}, true},
      {"one rebinding, damaged copies from a stranger", {2 << 20}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto endpoint = Endpoint::bind(ex, testing::loopback(), testing::server_config());
      CO_ASSERT_TRUE(endpoint.has_value());
      auto server = *endpoint;
      auto nat = std::make_shared<Rebinder>(ex, server->local_endpoint());
      nat->start();
      auto conn = co_await connect(ex, nat->front.local_endpoint(), ClientConfig{});
      CO_ASSERT_TRUE(conn.has_value());
      auto accepted = co_await server->accept();
      CO_ASSERT_TRUE(accepted.has_value());
      nat->noise = c.noise;
      auto out = co_await accepted->open_uni();
      CO_ASSERT_TRUE(out.has_value());
      asio::co_spawn(
          ex,
          [](SendStream out) -> asio::awaitable<void> {
            for (uint64_t offset = 0; offset < kRebindBytes;) {
              const size_t size = static_cast<size_t>(std::min<uint64_t>(kRebindBytes - offset, 4000));
              std::vector<uint8_t> bytes(size);
              for (size_t i = 0; i < size; ++i) bytes[i] = pattern(0, offset + i);
              offset += size;
              if (!co_await out.write_all(std::move(bytes))) co_return;
            }
            co_await out.finish();
          }(std::move(*out)),
          asio::detached);
      auto in = co_await conn->accept_uni();
      CO_ASSERT_TRUE(in.has_value());
      uint64_t verified = 0;
      size_t next_rebind = 0;
      bool ended = false;
      for (;;) {
        if (next_rebind < c.rebind_at.size() && verified >= c.rebind_at[next_rebind]) {
          nat->rebind();
          ++next_rebind;
        }
        // When the client's last datagram went out before its NAT rebound,
        // the server hears of the new address only from the client's 3 s
        // keep-alive, then validates the path after its own probes have
        // backed off: allow that several times over, as under the sanitizers.
        auto read = co_await (in->read_chunk(65536) || sleep_for(15s));
        if (read.index() != 0) {
          ADD_FAILURE() << c.name << static_cast<const char*>(": nothing arrived for 15 s after ") << verified
                        << static_cast<const char*>(" bytes; datagrams to a forgotten address: ")
                        << nat->to_forgotten.load();
          break;
        }
        auto& r = std::get<0>(read);
        if (!r.is_bytes()) {
          ended = r.is_end();
          break;
        }
        bool intact = true;
        for (uint8_t b : r.bytes()) {
          if (b != pattern(0, verified)) {
            ADD_FAILURE() << c.name << static_cast<const char*>(": differs at offset ") << verified;
            intact = false;
            break;
          }
          ++verified;
        }
        if (!intact) break;
      }
      EXPECT_EQ(verified, kRebindBytes) << c.name;
      EXPECT_TRUE(ended) << c.name;
      // The damaged copies moved nothing: not one datagram went to the stranger.
      EXPECT_EQ(nat->to_stranger_count.load(), 0u) << c.name;
      nat->stop();
      server->close();
    }, std::chrono::seconds(60));
  }
}

}  // namespace
}  // namespace zov::quic

namespace zov::quic {
namespace {

asio::awaitable<void> write_small_frames(SendStream out, std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    std::vector<uint8_t> frame(60, 1);
    if (!co_await out.write_all(std::move(frame))) co_return;
  }
}

asio::awaitable<void> serve(Connection conn, int streams, std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto out = co_await conn.open_uni();
    if (!out) co_return;
    asio::co_spawn(ex, write_small_frames(std::move(*out), stop), asio::detached);
  }
  co_await conn.closed();
}

asio::awaitable<void> count_bytes(RecvStream in, std::shared_ptr<std::atomic<uint64_t>> total) {
  for (;;) {
    auto r = co_await in.read_chunk(65536);
    if (!r.is_bytes()) co_return;
    *total += r.bytes().size();
  }
}

TEST(Connections, ReaderThatStopsDoesNotHoldBackAnotherConnection) {
  constexpr int kStreams = 31;
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto endpoint = Endpoint::bind(ex, testing::loopback(), testing::server_config());
        CO_ASSERT_TRUE(endpoint.has_value());
        auto server = *endpoint;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto reading = co_await connect(ex, server->local_endpoint(), ClientConfig{});
        CO_ASSERT_TRUE(reading.has_value());
        auto a = co_await server->accept();
        CO_ASSERT_TRUE(a.has_value());
        auto idle = co_await connect(ex, server->local_endpoint(), ClientConfig{});
        CO_ASSERT_TRUE(idle.has_value());
        auto b = co_await server->accept();
        CO_ASSERT_TRUE(b.has_value());
        asio::co_spawn(ex, serve(std::move(*a), kStreams, stop), asio::detached);
        asio::co_spawn(ex, serve(std::move(*b), kStreams, stop), asio::detached);

        auto received = std::make_shared<std::atomic<uint64_t>>(0);
        std::vector<RecvStream> held;
        for (int i = 0; i < kStreams; ++i) {
          auto in = co_await reading->accept_uni();
          CO_ASSERT_TRUE(in.has_value());
          asio::co_spawn(ex, count_bytes(std::move(*in), received), asio::detached);
          auto unread = co_await idle->accept_uni();
          CO_ASSERT_TRUE(unread.has_value());
          held.push_back(std::move(*unread));
        }
        // Well past what the unread connection can absorb (its client's
        // connection window and the server's send window).
        uint64_t last = 0;
        auto last_progress = std::chrono::steady_clock::now();
        while (received->load() < (100u << 20)) {
          co_await sleep_for(50ms);
          const uint64_t now = received->load();
          if (now != last) {
            last = now;
            last_progress = std::chrono::steady_clock::now();
          } else if (std::chrono::steady_clock::now() - last_progress > 20s) {
            ADD_FAILURE() << static_cast<const char*>("the reading connection stalled at ") << now;
            break;
          }
        }
        *stop = true;
        server->close();
      },
      std::chrono::seconds(240));
}

asio::awaitable<void> send_and_finish(Connection conn, size_t bytes) {
  auto out = co_await conn.open_uni();
  if (!out) co_return;
  std::vector<uint8_t> data(bytes, 7);
  if (co_await out->write_all(std::move(data))) (void)co_await out->finish();
  co_await conn.closed();
}

// Connections spread over contexts of their own: each reads its peer's
// datagrams on its own context's socket, and closing the endpoint ends
// every one of them. Where the datagrams cannot be steered (one socket, or a
// shared port the kernel spreads by address), they are handed over to the
// connection's context and every byte still arrives.
TEST(Connections, ConnectionsSpreadOverContextsReadTheirDatagramsOnTheirOwnThread) {
  constexpr int kContexts = 3;
  constexpr int kClients = 6;
  constexpr size_t kBytes = 2 << 20;
  using Sockets = ServerConfig::Sockets;
  struct Case {
    const char* name;
    Sockets sockets;
  };
  const Case cases[] = {
      {"steered by connection ID", Sockets::Steered},
      {"one socket, every datagram handed over", Sockets::OneSocket},
      {"a shared port the kernel spreads by address", Sockets::SharedUnsteered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    ServerConfig config = testing::server_config();
    config.sockets = c.sockets;
    for (int i = 0; i < kContexts; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>());
      guards.push_back(asio::make_work_guard(*contexts.back()));
      config.connection_executors.emplace_back(contexts.back()->get_executor());
    }
    for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
    run([&config](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto endpoint = Endpoint::bind(ex, testing::loopback(), config);
      CO_ASSERT_TRUE(endpoint.has_value());
      auto server = *endpoint;
      auto received = std::make_shared<std::atomic<uint64_t>>(0);
      std::vector<Connection> clients;
      for (int i = 0; i < kClients; ++i) {
        auto client = co_await connect(ex, server->local_endpoint(), ClientConfig{});
        CO_ASSERT_TRUE(client.has_value());
        auto accepted = co_await server->accept();
        CO_ASSERT_TRUE(accepted.has_value());
        asio::co_spawn(ex, send_and_finish(std::move(*accepted), kBytes), asio::detached);
        auto in = co_await client->accept_uni();
        CO_ASSERT_TRUE(in.has_value());
        asio::co_spawn(ex, count_bytes(std::move(*in), received), asio::detached);
        clients.push_back(std::move(*client));
      }
      for (int i = 0; i < 400 && received->load() < kClients * kBytes; ++i) co_await sleep_for(25ms);
      EXPECT_EQ(received->load(), kClients * kBytes);
      if (config.sockets == Sockets::Steered) {
        // Only each client's first flight, sent before it knew the server's
        // IDs, may have come in on another socket.
        EXPECT_LE(server->handed_over_datagrams(), kClients * 4u);
      } else if (config.sockets == Sockets::OneSocket) {
        // Read on the endpoint's executor, where no connection runs: every
        // datagram (the clients' acknowledgements, mostly) is handed over.
        EXPECT_GE(server->handed_over_datagrams(), kClients * 10u);
      }
      auto closed = server->close(0, "done");
      for (auto& client : clients) {
        Error why = co_await client.closed();
        EXPECT_EQ(why.kind(), Error::Kind::ApplicationClosed) << why.message();
      }
      closed.wait();
    }, std::chrono::seconds(30), 4, [&] {
      // The endpoint's receives on the other contexts hold it until they
      // complete, and it holds a strand of this context: they finish first.
      guards.clear();
      for (auto& t : threads) t.join();
    });
  }
}

}  // namespace
}  // namespace zov::quic
