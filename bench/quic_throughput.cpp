// QUIC throughput of one connection on loopback, as the plugin uses it: the
// server opens 31 unidirectional streams and writes length-prefixed frames of
// realistic sizes on them (one write per frame); the client reads and checks
// every frame.
//
//   bench_quic_throughput [--megabytes N] [--threads N] [--client-threads N]
//                         [--streams N] [--rate FRAMES_PER_S]
//
// The server and the client run on separate pools (--threads and
// --client-threads worker threads), as the plugin and a subscriber run in
// separate processes. The server's pool is one thread by default, as each of
// the plugin's shards is: a connection, its socket's reads and its writers
// all run on the one thread of its shard. A larger pool shows what hand-offs
// between threads would add.
//
// Without --rate the writers write as fast as the send window lets them; with
// it, frames are produced at that total rate, one at a time, the way events
// reach the plugin's stream senders (then the MB/s shows whether the
// connection keeps up with the rate).
// Prints a table and, as the last line, a JSON summary.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quic/client.hpp"
#include "quic/endpoint.hpp"
#include "server/configure_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t megabytes = 512;
  int threads = 1;
  int client_threads = 1;
  int streams = 31;
  double rate = 0;  // frames per second over all streams; 0: as fast as the window allows
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (key == "--megabytes") o.megabytes = static_cast<uint64_t>(value);
    else if (key == "--threads") o.threads = static_cast<int>(value);
    else if (key == "--client-threads") o.client_threads = static_cast<int>(value);
    else if (key == "--streams") o.streams = static_cast<int>(value);
    else if (key == "--rate") o.rate = static_cast<double>(value);
    else {
      std::fprintf(stderr,
                   "usage: %s [--megabytes N] [--threads N] [--client-threads N] [--streams N] "
                   "[--rate FRAMES_PER_S]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// Payload sizes of the event mix: mostly small slot and account frames, many
// transactions of 1 to 3 KB, now and then a large account.
size_t next_payload_size(std::mt19937_64& rng) {
  const auto pick = rng() % 100;
  if (pick < 55) return 150 + rng() % 100;
  if (pick < 97) return 1000 + rng() % 2000;
  return 10000 + rng() % 20000;
}

// One frame: 8-byte little-endian length, then the payload, whose bytes derive
// from the stream and frame number so that the reader can check them.
// Written in place, as the plugin writes its frames.
zov::quic::SharedBytes make_frame(size_t payload, uint64_t seed) {
  return zov::quic::SharedBytes::make(8 + payload, [&](std::span<uint8_t> frame) {
    for (int i = 0; i < 8; ++i) frame[i] = static_cast<uint8_t>(uint64_t{payload} >> (8 * i));
    const auto fill = static_cast<uint8_t>(seed * 131 + 7);
    std::memset(frame.data() + 8, fill, payload);
    frame[8] = static_cast<uint8_t>(seed);
  });
}

struct Totals {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bad_frames{0};
  std::atomic<int> streams_done{0};
  std::atomic<int> writers_failed{0};
};

asio::awaitable<void> write_stream(zov::quic::SendStream stream, uint64_t bytes_to_send, uint64_t seed,
                                   double frames_per_s, Totals& totals) {
  std::mt19937_64 rng(seed);
  asio::steady_timer pace(co_await asio::this_coro::executor);
  const auto interval = frames_per_s > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 / frames_per_s))
                                         : std::chrono::nanoseconds(0);
  auto next = Clock::now();
  uint64_t sent = 0;
  uint64_t frame_no = 0;
  while (sent < bytes_to_send) {
    if (interval.count() > 0) {
      next += interval;
      if (next > Clock::now()) {
        pace.expires_at(next);
        co_await pace.async_wait(asio::use_awaitable);
      }
    }
    auto frame = make_frame(next_payload_size(rng), seed + frame_no++);
    sent += frame.size();
    if (!co_await stream.write_all(std::move(frame))) {
      ++totals.writers_failed;
      co_return;
    }
  }
  if (!co_await stream.finish()) ++totals.writers_failed;
}

// Reassembles frames from the chunks of one stream and checks each.
asio::awaitable<void> read_stream(zov::quic::RecvStream stream, uint64_t seed, Totals& totals) {
  std::vector<uint8_t> pending;
  size_t start = 0;
  uint64_t frame_no = 0;
  for (;;) {
    auto chunk = co_await stream.read_chunk(65536);
    if (!chunk.is_bytes()) break;
    totals.bytes.fetch_add(chunk.bytes().size(), std::memory_order_relaxed);
    auto bytes = chunk.bytes();
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    while (pending.size() - start >= 8) {
      uint64_t len = 0;
      for (int i = 0; i < 8; ++i) len |= uint64_t{pending[start + i]} << (8 * i);
      if (pending.size() - start < 8 + len) break;
      const uint8_t* payload = pending.data() + start + 8;
      const uint64_t expected_seed = seed + frame_no++;
      const auto fill = static_cast<uint8_t>(expected_seed * 131 + 7);
      if (payload[0] != static_cast<uint8_t>(expected_seed) || (len > 1 && payload[len - 1] != fill))
        totals.bad_frames.fetch_add(1, std::memory_order_relaxed);
      totals.frames.fetch_add(1, std::memory_order_relaxed);
      start += 8 + len;
    }
    if (start > 0 && start == pending.size()) {
      pending.clear();
      start = 0;
    } else if (start > (1u << 20)) {
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(start));
      start = 0;
    }
  }
  ++totals.streams_done;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const uint64_t total_bytes = options.megabytes << 20;
  const uint64_t per_stream = total_bytes / static_cast<uint64_t>(options.streams);

  auto config = zov_geyser_server::configure_server({}, zov::quic::Keypair::generate());
  if (!config) {
    std::fprintf(stderr, "configure_server: %s\n", config.error().c_str());
    return 1;
  }
  asio::io_context io;         // the server's pool
  asio::io_context client_io;  // the subscriber's
  auto endpoint = zov::quic::Endpoint::bind(io, {asio::ip::make_address("127.0.0.1"), 0}, std::move(*config));
  if (!endpoint) {
    std::fprintf(stderr, "bind: %s\n", endpoint.error().message().c_str());
    return 1;
  }
  auto server = *endpoint;

  Totals totals;
  zov::quic::ConnectionStats server_stats;
  std::atomic<bool> failed{false};
  std::atomic<bool> server_stats_ready{false};
  Clock::time_point start{}, end{};
  double cpu_start = 0, cpu_end = 0;

  // Server: accept one connection and write on all streams.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await server->accept();
        if (!conn) co_return;
        for (int i = 0; i < options.streams; ++i) {
          auto stream = co_await conn->open_uni();
          if (!stream) {
            failed = true;
            co_return;
          }
          asio::co_spawn(io, write_stream(std::move(*stream), per_stream, uint64_t(i) << 32, options.rate / options.streams, totals), asio::detached);
        }
        while (totals.streams_done.load() < options.streams) {
          asio::steady_timer ticker(io.get_executor(), std::chrono::milliseconds(10));
          co_await ticker.async_wait(asio::use_awaitable);
        }
        server_stats = co_await conn->stats();
        server_stats_ready = true;
        co_await conn->closed();
      },
      asio::detached);

  // Client: accept the streams in order and read them all.
  asio::co_spawn(
      client_io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await zov::quic::connect(client_io.get_executor(), server->local_endpoint(), {});
        if (!conn) {
          std::fprintf(stderr, "connect: %s\n", conn.error().message().c_str());
          failed = true;
          client_io.stop();
          io.stop();
          co_return;
        }
        start = Clock::now();
        cpu_start = cpu_seconds();
        for (int i = 0; i < options.streams; ++i) {
          auto stream = co_await conn->accept_uni();
          if (!stream) {
            failed = true;
            client_io.stop();
            io.stop();
            co_return;
          }
          asio::co_spawn(client_io, read_stream(std::move(*stream), uint64_t(i) << 32, totals), asio::detached);
        }
        asio::steady_timer ticker(client_io.get_executor());
        while (totals.streams_done.load() < options.streams) {
          ticker.expires_after(std::chrono::milliseconds(2));
          co_await ticker.async_wait(asio::use_awaitable);
        }
        end = Clock::now();
        cpu_end = cpu_seconds();
        while (!server_stats_ready.load()) {
          ticker.expires_after(std::chrono::milliseconds(10));
          co_await ticker.async_wait(asio::use_awaitable);
        }
        server->close();
        client_io.stop();
        io.stop();
      },
      asio::detached);

  std::vector<std::thread> pool;
  for (int i = 0; i < options.threads; ++i) pool.emplace_back([&] { io.run(); });
  for (int i = 0; i < options.client_threads; ++i) pool.emplace_back([&] { client_io.run(); });
  for (auto& t : pool) t.join();

  if (failed || totals.writers_failed > 0 || totals.bad_frames > 0 || end == Clock::time_point{}) {
    std::fprintf(stderr, "benchmark failed: %d writers failed, %llu bad frames\n", totals.writers_failed.load(),
                 static_cast<unsigned long long>(totals.bad_frames.load()));
    return 1;
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double bytes = static_cast<double>(totals.bytes.load());
  const double mb_per_s = bytes / seconds / 1e6;
  const double frames_per_s = static_cast<double>(totals.frames.load()) / seconds;
  const double cpu_ns_per_byte = (cpu_end - cpu_start) * 1e9 / bytes;

  fmt::print("quic_throughput: one connection, {} streams, {} server and {} client threads, {}\n",
             options.streams, options.threads, options.client_threads,
             options.rate > 0 ? fmt::format("{:.0f} frames/s offered", options.rate) : std::string("unpaced"));
  fmt::print("  {:<18} {:>12.1f}\n", "MB received", bytes / 1e6);
  fmt::print("  {:<18} {:>12.0f}\n", "frames", static_cast<double>(totals.frames.load()));
  fmt::print("  {:<18} {:>12.3f}\n", "seconds", seconds);
  fmt::print("  {:<18} {:>12.1f}\n", "MB/s", mb_per_s);
  fmt::print("  {:<18} {:>12.0f}\n", "frames/s", frames_per_s);
  fmt::print("  {:<18} {:>12.2f}\n", "CPU ns/byte", cpu_ns_per_byte);
  fmt::print("  {:<18} {:>12} ({:.1f} per sendmsg)\n", "server packets", server_stats.packets_sent,
             static_cast<double>(server_stats.packets_sent) / static_cast<double>(std::max<uint64_t>(1, server_stats.datagrams_sent)));
  fmt::print("  {:<18} {:>12} bytes, srtt {} us\n", "server cwnd", server_stats.congestion_window,
             server_stats.smoothed_rtt.count() / 1000);
  fmt::print("{{\"bench\":\"quic_throughput\",\"mb_per_s\":{:.1f},\"frames_per_s\":{:.0f},\"cpu_ns_per_byte\":{:.3f}}}\n",
             mb_per_s, frames_per_s, cpu_ns_per_byte);
  return 0;
}
