// zov-geyser-subscribe: connects to the streaming server, sends filters, and
// prints every event as a JSON line or a statistics line each second.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "client/event_json.hpp"
#include "client/filter_options.hpp"
#include "client/subscriber.hpp"

namespace {

using namespace std::chrono_literals;
namespace common = zov_geyser_common;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::string payload_category(const common::CompressionType& t) {
  if (auto* z = std::get_if<common::compression_kind::ZstdDictionary>(&t))
    return "zstd:" + std::string(common::to_string(z->dict_type));
  if (std::holds_alternative<common::compression_kind::Lz4Fast>(t)) return "lz4";
  return "none";
}

const char* kind_of(const common::Message& m) {
  if (m.account()) return "account";
  if (m.slot()) return "slot";
  if (m.block_meta()) return "block";
  return "transaction";
}

struct Stats {
  std::map<std::string, uint64_t> events;  // per kind
  uint64_t wire_bytes = 0, decoded_bytes = 0;
  std::map<std::string, std::pair<uint64_t, uint64_t>> ratio;  // category -> (compressed, uncompressed)
  std::map<std::size_t, uint64_t> per_stream;
  uint64_t dictionary_set = 0;
  bool has_dictionary = false;
  uint64_t undecodable = 0;

  void add(const zov::client::Event& e) {
    per_stream[e.stream_index]++;
    wire_bytes += e.frame_size;
    if (e.kind == zov::client::Event::Kind::DictionaryUpdate) {
      dictionary_set = e.dictionary_set_id;
      has_dictionary = true;
      return;
    }
    events[kind_of(e.message)]++;
    for (const auto& p : e.payloads) {
      decoded_bytes += p.uncompressed_size;
      auto& r = ratio[payload_category(p.compression)];
      r.first += p.compressed_size;
      r.second += p.uncompressed_size;
    }
  }
};

std::string stats_line(const Stats& now, const Stats& before, double seconds) {
  std::string line;
  for (const char* k : {"account", "slot", "block", "transaction"}) {
    auto get = [&](const Stats& s) { auto it = s.events.find(k); return it == s.events.end() ? 0 : it->second; };
    line += fmt::format("{}={:.0f}/s ", k, (get(now) - get(before)) / seconds);
  }
  line += fmt::format("wire={:.2f}MB/s decoded={:.2f}MB/s ", (now.wire_bytes - before.wire_bytes) / seconds / 1e6,
                      (now.decoded_bytes - before.decoded_bytes) / seconds / 1e6);
  line += "ratio[";
  bool first = true;
  for (const auto& [cat, r] : now.ratio) {
    line += fmt::format("{}{}={:.2f}", first ? "" : " ", cat, r.first ? double(r.second) / double(r.first) : 0.0);
    first = false;
  }
  line += "] ";
  line += now.has_dictionary ? fmt::format("dict_set={} ", now.dictionary_set) : "dict_set=- ";
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const auto& [_, n] : now.per_stream) {
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  line += fmt::format("streams={} per_stream=[{}..{}]", now.per_stream.size(), now.per_stream.empty() ? 0 : lo, hi);
  if (now.undecodable) line += fmt::format(" undecodable={}", now.undecodable);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Subscribe to a zov-geyser streaming server and print its events."};
  std::string address = "127.0.0.1:10800";
  std::string output = "json";
  std::string filters_file;
  double duration = 0;
  uint64_t count = 0;
  zov::client::FilterOptions f;
  app.add_option("-a,--address", address, "server address, ip:port or [ipv6]:port")->capture_default_str();
  app.add_option("-o,--output", output, "json: one JSON line per event; stats: a statistics line each second")
      ->check(CLI::IsMember({"json", "stats"}))
      ->capture_default_str();
  app.add_option("--filters-file", filters_file, "filters as a JSON array (see the README)");
  app.add_flag("--slots", f.slots, "slot status changes");
  app.add_flag("--blocks", f.blocks, "block metadata");
  app.add_flag("--all-accounts", f.all_accounts, "every account update except vote and stake accounts");
  app.add_flag("--deleted-accounts", f.deleted_accounts, "account updates with 0 lamports");
  app.add_option("--owner", f.owners, "accounts owned by this program (base58); repeatable");
  app.add_option("--address-filter", f.addresses, "accounts at this address (base58); repeatable");
  app.add_option("--datasize", f.datasize, "with --owner: data exactly this long");
  app.add_option("--memcmp", f.memcmp, "with --owner: OFFSET:BASE58 bytes at the offset; repeatable");
  app.add_flag("--exclude", f.exclude, "invert the account filter: everything it does not match");
  app.add_flag("--transactions", f.all_transactions, "every transaction");
  app.add_option("--tx-account", f.tx_accounts, "transactions listing this account (base58); repeatable");
  app.add_option("--tx-signature", f.tx_signatures, "the transaction with this first signature; repeatable");
  app.add_option("--details", f.details, "transaction parts: all, none, or message,inner,return,steps")
      ->capture_default_str();
  app.add_flag("--merge-accounts", f.merge_accounts, "with transaction filters: also account updates");
  app.add_option("--duration", duration, "stop after this many seconds");
  app.add_option("--count", count, "stop after this many events");
  CLI11_PARSE(app, argc, argv);

  std::expected<std::vector<common::Filter>, std::string> filters;
  if (!filters_file.empty()) {
    std::ifstream in(filters_file);
    if (!in) {
      std::cerr << "error: cannot read " << filters_file << "\n";
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    filters = zov::client::filters_from_json(text.str());
  } else {
    filters = zov::client::filters_from_options(f);
  }
  if (!filters) {
    std::cerr << "error: " << filters.error() << "\n";
    return 2;
  }

  zov::client::SubscriberOptions options;
  auto server = zov::client::parse_socket_address(address);
  if (!server) {
    std::cerr << "error: invalid address '" << address << "': " << server.error() << "\n";
    return 2;
  }
  options.server = *server;
  auto sub = zov::client::Subscriber::connect(options);
  if (!sub) {
    std::cerr << "error: cannot connect to " << address << ": " << sub.error() << "\n";
    return 1;
  }
  if (auto sent = (*sub)->send_filters(std::move(*filters)); !sent) {
    std::cerr << "error: cannot send filters: " << sent.error() << "\n";
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  const auto start = Clock::now();
  auto last_report = start;
  Stats stats, reported;
  uint64_t events = 0;
  int status = 0;
  while (!g_stop) {
    if (duration > 0 && Clock::now() - start >= std::chrono::duration<double>(duration)) break;
    if (count > 0 && events >= count) break;
    auto e = (*sub)->next(100ms);
    if (e) {
      stats.add(*e);
      if (e->kind == zov::client::Event::Kind::Message) {
        ++events;
        if (output == "json") std::cout << zov::client::event_to_json_line(e->message) << "\n";
      }
    } else if (e.error().kind == zov::client::SubscriberError::Kind::Closed) {
      std::cerr << "connection closed: " << e.error().message << "\n";
      status = 1;
      break;
    } else if (e.error().kind == zov::client::SubscriberError::Kind::Undecodable) {
      ++stats.undecodable;
      std::cerr << "undecodable frame on stream " << e.error().stream_index << ": " << e.error().message << "\n";
    }
    if (output == "stats" && Clock::now() - last_report >= 1s) {
      double secs = std::chrono::duration<double>(Clock::now() - last_report).count();
      std::cerr << stats_line(stats, reported, secs) << std::endl;
      reported = stats;
      last_report = Clock::now();
    }
  }
  std::cout.flush();
  if (output == "stats") {
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::cerr << "total: " << events << " events in " << fmt::format("{:.1f}", secs) << " s; "
              << stats_line(stats, Stats{}, secs > 0 ? secs : 1) << std::endl;
  }
  return status;
}
