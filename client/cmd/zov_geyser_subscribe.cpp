// zov-geyser-subscribe: connects to the streaming server, sends filters, and
// prints every event as a JSON line or a statistics line each second, on
// standard output and flushed line by line. Diagnostics and the optional
// progress line go to standard error.
//
// Exit status: 0 when it stopped as asked (--duration, --count, Ctrl-C or
// SIGTERM); 1 when the connection failed or was lost (without --reconnect);
// 2 for bad options, filters or key files.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "client/event_json.hpp"
#include "client/filter_cli.hpp"
#include "client/filter_options.hpp"
#include "client/subscriber.hpp"
#include "slot_gaps.hpp"
#include "subscribe_stats.hpp"
#include "quic/connection.hpp"
#include "quic/key_file.hpp"
#include "sdk/pubkey.hpp"

namespace {

using namespace std::chrono_literals;
namespace common = zov_geyser_common;
using zov::client::cmd::SlotGapTracker;
using zov::client::cmd::Stats;
using zov::client::cmd::stats_line;
using Clock = std::chrono::steady_clock;

constexpr int kExitStopped = 0;
constexpr int kExitConnection = 1;
constexpr int kExitUsage = 2;

// `sig_atomic_t` is a type a signal handler may write. The handler only sets the flag; the loops
// in `main` and `sleep_unless_stopped` poll it.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// One line of text on `out`, flushed at once: readers of a pipe see each
// line as it is made.
void put_line(std::FILE* out, std::string_view line) {
  // `line` need not end in a zero byte, so it is written by length.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// Sleeps up to `wait`, returning early on a stop signal or at `deadline`.
void sleep_unless_stopped(std::chrono::milliseconds wait, std::optional<Clock::time_point> deadline) {
  // The wait is cut into naps of at most 50 ms, so a stop signal takes effect within about that
  // time.
  auto until = Clock::now() + wait;
  if (deadline) until = std::min(until, *deadline);
  while (!g_stop && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
}

// Kept for the whole run and passed to every `subscribe`, which fills in `options.server` from
// `address_text` at each attempt.
struct ConnectionSettings {
  std::string address_text;
  zov::client::SubscriberOptions options;
  std::vector<common::Filter> filters;
};

// Resolves, connects and sends the filters; the error is the line to print.
std::expected<std::unique_ptr<zov::client::Subscriber>, std::string> subscribe(ConnectionSettings& settings) {
  auto server = zov::client::parse_socket_address(settings.address_text);
  if (!server) return std::unexpected(fmt::format("cannot connect to {}: {}", settings.address_text, server.error()));
  // Worked out anew on each call, so a host name can lead to a different address after a
  // reconnection.
  settings.options.server = *server;
  put_line(stderr, fmt::format("connecting to {} ({}), waiting up to {:.1f} s for the handshake...",
                               settings.address_text, zov::quic::to_string(*server),
                               settings.options.connect_timeout.count() / 1000.0));
  // Ctrl-C while waiting for the handshake ends the command at once.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  auto sub = zov::client::Subscriber::connect(settings.options);
  // Restored before the result is looked at, so that a failed attempt too leaves the flag-setting
  // handlers in place for the back-off wait.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (!sub) return std::unexpected(fmt::format("cannot connect to {}: {}", settings.address_text, sub.error()));
  if (auto sent = (*sub)->send_filters(settings.filters); !sent)
    return std::unexpected(fmt::format("cannot send filters: {}", sent.error()));
  put_line(stderr, fmt::format("subscribed to {}; waiting for events", settings.address_text));
  return std::move(*sub);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Subscribe to a zov-geyser streaming server and print its events."};
  std::string address = "127.0.0.1:10800";
  std::string output = "json";
  std::string filters_file;
  std::string key_file;
  std::string server_key;
  double duration = 0;
  double connect_timeout = 10;
  uint64_t count = 0;
  bool progress = false;
  bool reconnect = false;
  bool print_public_key = false;
  zov::client::FilterOptions f;
  app.set_version_flag("-V,--version", std::string("zov-geyser-subscribe ") + ZOV_GEYSER_VERSION);
  app.add_option("-a,--address", address, "server address: ip:port, [ipv6]:port or host:port")->capture_default_str();
  app.add_option("-o,--output", output, "json: one JSON line per event; stats: a statistics line each second")
      ->check(CLI::IsMember({"json", "stats"}))
      ->capture_default_str();
  app.add_flag("--progress", progress, "also a progress line each second on stderr (rate, lag, bytes)");
  app.add_option("--connect-timeout", connect_timeout, "seconds to wait for the server's handshake")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_flag("--reconnect", reconnect,
               "when the connection fails or ends, connect again (back-off from 0.5 s to 30 s) and re-send the "
               "filters");
  app.add_option("--key-file", key_file,
                 "this subscriber's Ed25519 key (PKCS#8 PEM), created with mode 0600 if missing; default: a fresh "
                 "key per connection");
  app.add_flag("--print-public-key", print_public_key, "print the public key of --key-file (base58) and exit");
  app.add_option("--server-key", server_key, "the server's public key (base58): refuse any other server");
  app.add_option("--filters-file", filters_file, "filters as a JSON array (see the README)");
  zov::client::add_filter_options(app, f);
  app.add_option("--duration", duration, "stop after this many seconds");
  app.add_option("--count", count, "stop after this many events");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // `exit` prints the help or the error and returns 0 for --help and --version; any other CLI11
    // code becomes 2, to match the documented exit status.
    const int code = app.exit(e);
    return code == 0 ? kExitStopped : kExitUsage;
  }

  ConnectionSettings settings;
  settings.address_text = address;
  // Whole milliseconds, at least one: 2.5 s gives 2500 ms, while 0.0004 s would otherwise be cut
  // to zero.
  const auto connect_wait = std::chrono::milliseconds(static_cast<int64_t>(std::max(connect_timeout, 0.001) * 1000));
  settings.options.connect_timeout = connect_wait;
  if (print_public_key && key_file.empty()) {
    put_line(stderr, "error: --print-public-key needs --key-file");
    return kExitUsage;
  }
  if (!key_file.empty()) {
    // Creates a missing file even with --print-public-key, so that option can also serve to make a
    // new key without connecting.
    auto identity = zov::quic::load_or_create_key_file(key_file);
    if (!identity) {
      put_line(stderr, "error: " + identity.error().message());
      return kExitUsage;
    }
    const auto& key = identity->keypair.public_key;
    const std::string public_key = kelnor::base58_encode(key.data(), key.size());
    // The key alone goes to standard output, so a script can capture it.
    if (print_public_key) {
      put_line(stdout, public_key);
      return kExitStopped;
    }
    put_line(stderr, fmt::format("{} key file {}; this subscriber's public key is {}",
                                 identity->created ? "created" : "using", key_file, public_key));
    settings.options.identity = identity->keypair;
  }
  if (!server_key.empty()) {
    auto key = zov::client::parse_public_key(server_key, "--server-key");
    if (!key) {
      put_line(stderr, "error: " + key.error());
      return kExitUsage;
    }
    settings.options.server_key = *key;
  }

  // Both branches replace this value; with --filters-file the filter options collected in `f` are
  // not used.
  std::expected<std::vector<common::Filter>, std::string> filters;
  if (!filters_file.empty()) {
    std::ifstream in(filters_file);
    if (!in) {
      put_line(stderr, "error: cannot read " + filters_file);
      return kExitUsage;
    }
    std::stringstream text;
    text << in.rdbuf();
    filters = zov::client::filters_from_json(text.str());
  } else {
    filters = zov::client::filters_from_options(f);
  }
  if (!filters) {
    put_line(stderr, "error: " + filters.error());
    return kExitUsage;
  }
  settings.filters = std::move(*filters);
  // Checked once here so that an unusable address ends with status 2; inside the loop it would
  // count as a failed connection, which --reconnect would retry over and over.
  if (auto server = zov::client::parse_socket_address(address); !server) {
    put_line(stderr, fmt::format("error: invalid address '{}': {}", address, server.error()));
    return kExitUsage;
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  const auto start = Clock::now();
  auto last_report = start;
  // `stats` grows over the whole run, across reconnections; `reported` is its copy at the last
  // report, and the difference between the two gives the rates.
  Stats stats, reported;
  uint64_t events = 0;
  SlotGapTracker gaps;
  int status = kExitStopped;
  const auto minimum_backoff = std::chrono::milliseconds(500);
  auto backoff = minimum_backoff;
  bool connected_before = false;
  std::optional<Clock::time_point> end;
  // Rounded up, so that once `end` has passed `time_is_up` is true too and a sleep ending there
  // does not lead into another attempt. Without --duration it stays empty and back-off waits are
  // not shortened.
  if (duration > 0)
    end = start + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(duration));
  // For either limit 0 means no limit; with both set, the first one reached ends the run.
  auto time_is_up = [&] {
    return (duration > 0 && Clock::now() - start >= std::chrono::duration<double>(duration)) ||
           (count > 0 && events >= count);
  };

  while (!g_stop && !time_is_up()) {
    if (duration > 0) {
      // A handshake may not outlast the run.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(duration) -
                                                                        (Clock::now() - start));
      // With 3 s left of the run and a timeout of 10 s, the handshake gets 3 s. The lower bound
      // keeps it from becoming zero or negative when the time has just run out.
      settings.options.connect_timeout = std::clamp(left, std::chrono::milliseconds(1), connect_wait);
    }
    auto sub = subscribe(settings);
    if (!sub) {
      put_line(stderr, sub.error());
      if (!reconnect) {
        status = kExitConnection;
        break;
      }
      put_line(stderr, fmt::format("connecting again in {:.1f} s", backoff.count() / 1000.0));
      sleep_unless_stopped(backoff, end);
      // While attempts fail in a row the waits grow: 0.5, 1, 2, 4, 8, 16 and then 30 s.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
      continue;
    }
    // A success starts the series over, so the wait after a lost connection is 0.5 s.
    backoff = minimum_backoff;
    // The tracker has to know before the first event of the new connection is read, as it compares
    // that event's slot with the last one from before. The first connection has nothing to compare
    // with.
    if (connected_before) gaps.reconnected();
    connected_before = true;

    std::optional<std::string> lost;
    while (!g_stop && !time_is_up()) {
      // Gives up after 100 ms without an event, so that the stop signal, the time limit and the
      // report each second are still handled when the server is quiet.
      auto e = (*sub)->next(100ms);
      if (e) {
        stats.add(*e);
        if (e->kind == zov::client::Event::Kind::Message) {
          // Only messages count toward --count; dictionary updates reach `stats` alone.
          ++events;
          if (auto gap = gaps.observe(e->message)) put_line(stderr, *gap);
          if (output == "json") put_line(stdout, zov::client::event_to_json_line(e->message));
        }
      } else if (e.error().kind == zov::client::SubscriberError::Kind::Closed) {
        // Only a closed connection sets `lost` and ends the inner loop. An undecodable frame is
        // reported and reading goes on; other errors fall through to the report below.
        lost = e.error().message;
        break;
      } else if (e.error().kind == zov::client::SubscriberError::Kind::Undecodable) {
        ++stats.undecodable;
        put_line(stderr,
                 fmt::format("undecodable frame on stream {}: {}", e.error().stream_index, e.error().message));
      }
      if (Clock::now() - last_report >= 1s) {
        // The measured interval is used, since an iteration may end well after the full second.
        double secs = std::chrono::duration<double>(Clock::now() - last_report).count();
        if (output == "stats") put_line(stdout, stats_line(stats, reported, secs));
        if (progress)
          put_line(stderr, fmt::format("progress: {} events ({:.0f}/s), {:.2f} MB on the wire ({:.2f} MB/s), lag {} "
                                       "decoded events not yet printed, latest slot {}",
                                       events, (stats.total_events() - reported.total_events()) / secs,
                                       stats.wire_bytes / 1e6, (stats.wire_bytes - reported.wire_bytes) / secs / 1e6,
                                       (*sub)->queued(), gaps.latest() ? std::to_string(*gaps.latest()) : "-"));
        reported = stats;
        last_report = Clock::now();
      }
    }
    if (!lost) break;  // stopped as asked
    put_line(stderr, "connection lost: " + *lost);
    if (!reconnect) {
      status = kExitConnection;
      break;
    }
    // Destroys the old subscriber now instead of holding it through the back-off wait.
    sub->reset();
    put_line(stderr, fmt::format("connecting again in {:.1f} s", backoff.count() / 1000.0));
    sleep_unless_stopped(backoff, end);
  }
  if (output == "stats") {
    // Runs from the start, waits between connections included. Comparing with an empty `Stats{}`
    // makes the rates averages over the whole run, and the fallback of 1 avoids dividing by zero.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::string per_kind;
    for (const auto& [kind, n] : stats.events) per_kind += fmt::format("{}{} {}", per_kind.empty() ? "" : ", ", kind, n);
    put_line(stdout, fmt::format("total: {} events in {:.1f} s ({}); {}", events, secs,
                                 per_kind.empty() ? "none" : per_kind, stats_line(stats, Stats{}, secs > 0 ? secs : 1)));
  }
  return status;
}
