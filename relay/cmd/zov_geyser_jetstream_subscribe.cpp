// zov-geyser-jetstream-subscribe: reads relayed events from a JetStream stream
// with a subscriber's filters and prints them as zov-geyser-subscribe does.
#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "client/event_json.hpp"
#include "client/filter_cli.hpp"
#include "client/filter_options.hpp"
#include "relay/jetstream_source.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Read zov-geyser events from a NATS JetStream stream and print them."};
  zov::relay::SourceOptions options;
  std::string start = "new";
  std::string output = "json";
  std::string filters_file;
  double duration = 0;
  double idle_exit = 0;
  uint64_t count = 0;
  zov::client::FilterOptions f;
  app.add_option("--nats", options.nats_urls, "NATS server URLs, comma-separated")->capture_default_str();
  app.add_option("--stream", options.stream, "JetStream stream name")->capture_default_str();
  app.add_option("--subject-prefix", options.subject_prefix, "first subject token")->capture_default_str();
  app.add_option("--start", start, "new, all, seq:N, slot:S or time:YYYY-MM-DDTHH:MM:SSZ")->capture_default_str();
  app.add_option("--durable", options.durable, "durable consumer name: resume where the last run stopped");
  app.add_option("-o,--output", output, "json: one JSON line per event; stats: a statistics line each second")
      ->check(CLI::IsMember({"json", "stats"}))
      ->capture_default_str();
  app.add_option("--filters-file", filters_file, "filters as a JSON array (see the README)");
  zov::client::add_filter_options(app, f);
  app.add_option("--duration", duration, "stop after this many seconds");
  app.add_option("--idle-exit", idle_exit, "stop once nothing arrived for this many seconds");
  app.add_option("--count", count, "stop after this many events");
  CLI11_PARSE(app, argc, argv);

  auto parsed_start = zov::relay::parse_source_start(start);
  if (!parsed_start) {
    std::cerr << "error: " << parsed_start.error() << "\n";
    return 2;
  }
  options.start = *parsed_start;
  auto filters = zov::client::filters_for_command(filters_file, f);
  if (!filters) {
    std::cerr << "error: " << filters.error() << "\n";
    return 2;
  }
  options.filters = std::move(*filters);

  auto source = zov::relay::JetStreamSource::open(options);
  if (!source) {
    std::cerr << "error: " << source.error() << "\n";
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  const auto begin = Clock::now();
  auto last_event = begin, last_report = begin;
  uint64_t events = 0, bytes = 0, reported_events = 0, reported_bytes = 0, last_sequence = 0;
  int status = 0;
  while (!g_stop) {
    const auto now = Clock::now();
    if (duration > 0 && now - begin >= std::chrono::duration<double>(duration)) break;
    if (idle_exit > 0 && now - last_event >= std::chrono::duration<double>(idle_exit)) break;
    if (count > 0 && events >= count) break;
    auto e = (*source)->next(100ms);
    if (e) {
      ++events;
      bytes += e->body_size;
      last_sequence = e->stream_sequence;
      last_event = Clock::now();
      if (output == "json") std::cout << zov::client::event_to_json_line(e->message) << "\n";
    } else if (e.error().kind == zov::relay::SourceError::Kind::Skipped) {
      std::cerr << "skipped: " << e.error().message << "\n";
    } else if (e.error().kind == zov::relay::SourceError::Kind::Failed) {
      std::cerr << "error: " << e.error().message << "\n";
      status = 1;
      break;
    }
    if (output == "stats" && Clock::now() - last_report >= 1s) {
      const double secs = std::chrono::duration<double>(Clock::now() - last_report).count();
      std::cerr << fmt::format("events={:.0f}/s bytes={:.2f}MB/s total={} last_sequence={}", (events - reported_events) / secs,
                               (bytes - reported_bytes) / secs / 1e6, events, last_sequence)
                << std::endl;
      reported_events = events;
      reported_bytes = bytes;
      last_report = Clock::now();
    }
  }
  std::cout.flush();
  (*source)->close();
  if (output == "stats") std::cerr << "total: " << events << " events, last stream sequence " << last_sequence << std::endl;
  return status;
}
