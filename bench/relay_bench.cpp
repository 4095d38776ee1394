// The JetStream relay on a three-server NATS cluster on loopback:
//   * throughput of the relay into a stream with 1 and with 3 replicas
//     (events/s and MB/s acknowledged by JetStream; the node is held back only
//     when the relay lags by more than a window, so nothing is dropped);
//   * latency from the node's call to a consumer reading the stream (p50,
//     p99), paced, with one cluster server stopped and started again during
//     the run: every event must still arrive, once;
//   * 100 consumers with different subject filters reading the stream at once,
//     each checked against what its filter selects.
// Prints a table and, last, one JSON line. Run by bench/relay_cluster.sh.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <unordered_map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/filter_options.hpp"
#include "common/filters.hpp"
#include "nats_server.hpp"
#include "relay/event_record.hpp"
#include "relay/jetstream_publisher.hpp"
#include "relay/jetstream_source.hpp"
#include "relay/plugin_feed.hpp"
#include "tools/node_event.hpp"
#include "tools/plugin_library.hpp"
#include "tools/synthetic_workload.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace common = zov_geyser_common;
namespace relay = zov::relay;
using relay::testing::NatsServer;

// Slot number of the updates `start_relay` sends to find out whether the relay is subscribed.
constexpr uint64_t kMarkerSlot = 7;

struct Node {
  zov::tools::PluginLibrary library;
  asio::ip::udp::endpoint address;
};

std::unique_ptr<Node> start_node(const std::filesystem::path& dir, const std::string& plugin_path) {
  std::filesystem::create_directories(dir);
  // Binding to port 0 lets the system pick an unused port; the socket is closed when the lambda
  // returns, so that the plugin can bind the same number.
  const uint16_t port = [] {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
  }();
  const auto config = dir / "config.json";
  // The file stream is a temporary, destroyed at the end of this statement, so the config is
  // flushed and closed before `load` reads it.
  std::ofstream(config) << fmt::format(
      R"({{"libpath":"x","quic_plugin":{{"address":"127.0.0.1:{}","log_level":"warn",)"
      R"("dictionary_compression_config":{{"disable_dictionary":true}}}}}})",
      port);
  auto library = zov::tools::PluginLibrary::open(plugin_path);
  if (!library) throw std::runtime_error(library.error());
  if (!library->load(config.string())) throw std::runtime_error("the plugin did not load");
  return std::unique_ptr<Node>(
      new Node{std::move(*library), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)});
}

// Members are destroyed in reverse order, so the feed goes before the publisher it was built on.
// Both runs declare the `Relay` after the `Node`, so it is gone before the plugin library is.
struct Relay {
  std::shared_ptr<relay::RelayStats> stats = std::make_shared<relay::RelayStats>();
  std::unique_ptr<relay::JetStreamPublisher> publisher;
  std::unique_ptr<relay::PluginFeed> feed;
};

// Connects the publisher, attaches the feed to the node and returns only when an event has come
// through, so callers may deliver their workload at once. Throws when connecting fails or no event
// arrives within 20 s.
void start_relay(Relay& r, Node& node, const std::string& urls, const relay::StreamSettings& stream) {
  relay::PublisherOptions o;
  o.nats_urls = urls;
  o.stream = stream;
  o.max_pending = 4096;
  o.ack_wait = 3000ms;
  auto p = relay::JetStreamPublisher::connect(o, r.stats);
  if (!p) throw std::runtime_error(p.error());
  r.publisher = std::move(*p);
  relay::FeedOptions f;
  f.plugin = node.address;
  r.feed = std::make_unique<relay::PluginFeed>(f, *r.publisher, r.stats);
  // A subscription shows only by its effect: a marker is sent every 20 ms until the relay counts
  // one as received. Several may be sent, and callers have to allow for them in their totals.
  const auto deadline = Clock::now() + 20s;
  while (r.stats->received.load() == 0) {
    if (Clock::now() > deadline) throw std::runtime_error("the relay did not subscribe");
    (void)node.library.plugin().update_slot_status(kMarkerSlot, std::nullopt, geyser::SlotStatus{});
    std::this_thread::sleep_for(20ms);
  }
}

// Waits until the relay has acknowledged `events` events (markers included).
bool wait_acknowledged(const Relay& r, uint64_t events, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto c = r.stats->snapshot();
    // Reaching the count is not enough: nothing may be outstanding either, so that the caller's
    // clock stops after the last acknowledgement.
    if (c.acknowledged() >= events && c.outstanding == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct Throughput {
  int replicas;
  uint64_t events;
  double seconds, events_per_second, megabytes_per_second;
  uint64_t retries;
};

// Delivers the workload as fast as the relay's lag allows and waits for the acknowledgements. The
// stream is left on the cluster, where `run_fan_out` reads BENCH_R3. If 120 s are not enough, the
// figures reached so far are still returned.
Throughput run_throughput(const std::string& urls, int replicas, uint64_t events, const std::string& plugin,
                          const std::filesystem::path& dir) {
  relay::StreamSettings stream;
  stream.name = fmt::format("BENCH_R{}", replicas);
  stream.subject_prefix = fmt::format("bench_r{}", replicas);
  stream.replicas = replicas;
  stream.max_age = 3600s;
  auto node = start_node(dir / stream.name, plugin);
  Relay r;
  start_relay(r, *node, urls, stream);
  const uint64_t markers = r.stats->received.load();
  // The replica count is also the workload's argument: `run_fan_out` passes 3 to regenerate the
  // events of the run with 3 replicas, so the two have to change together.
  zov::tools::SyntheticWorkload workload(replicas);
  uint64_t published = 0;
  const auto bytes_before = r.stats->stored_bytes.load();
  const auto t0 = Clock::now();
  for (uint64_t n = 0; n < events; ++n) {
    const auto event = workload.event(n);
    // An event may yield no message, so only those that do are counted. Counting comes before the
    // wait and so includes the event about to be delivered: with 3 markers and 10003 received,
    // delivery pauses once `published` exceeds 30000.
    if (zov::tools::published_message(event)) ++published;
    // The node is held back only while the relay lags by more than a window.
    while (published + markers > r.stats->received.load() + 20000) std::this_thread::sleep_for(100us);
    (void)zov::tools::deliver(node->library.plugin(), event);
  }
  if (!wait_acknowledged(r, published + markers, 120s)) std::cerr << "relay did not catch up\n";
  // Read after the wait, so the rate is that of acknowledged events, not of calls into the plugin.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto c = r.stats->snapshot();
  // The feed was built on `*r.publisher`, so it has to go first.
  r.feed.reset();
  r.publisher.reset();
  return {replicas, c.acknowledged() - markers, secs, (c.acknowledged() - markers) / secs,
          (c.stored_bytes - bytes_before) / secs / 1e6, c.retries};
}

// `v` is a copy, so sorting leaves the caller's order alone. The index is p times the size,
// rounded down: of 10 values, p = 0.5 picks index 5, the sixth smallest. The `min` keeps p = 1
// inside the vector, and an empty one gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Latency {
  uint64_t sent = 0, received = 0, duplicates_in_stream = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  uint64_t relay_retries = 0, nats_reconnects = 0, lost = 0;
};

// A consumer thread reads the stream while this thread delivers events on a fixed schedule. The
// two meet through message ids, which lead from a received message back to its event index and so
// to its send time.
Latency run_latency(std::vector<std::unique_ptr<NatsServer>>& cluster, const std::string& urls, double rate,
                    double seconds, const std::string& plugin, const std::filesystem::path& dir) {
  relay::StreamSettings stream;
  stream.name = "BENCH_LATENCY";
  stream.subject_prefix = "bench_latency";
  stream.replicas = 3;
  auto node = start_node(dir / stream.name, plugin);
  Relay r;
  start_relay(r, *node, urls, stream);

  zov::tools::SyntheticWorkload workload(77);
  const auto events = static_cast<uint64_t>(rate * seconds);
  // Filled before the consumer starts and not changed afterwards, so lookups need no lock.
  // Preparing the events here also keeps their cost out of the paced loop.
  std::unordered_map<std::string, std::size_t> index_of;
  std::vector<zov::tools::NodeEvent> node_events;
  for (uint64_t n = 0; n < events; ++n) {
    node_events.push_back(workload.event(n));
    if (auto m = zov::tools::published_message(node_events.back()))
      index_of.emplace(relay::address_of(*m, stream.subject_prefix).msg_id, n);
  }
  std::vector<Clock::time_point> sent_at(events);
  std::vector<std::atomic<uint8_t>> seen(events);

  std::atomic<bool> done{false};
  Latency out;
  std::vector<double> latencies;
  std::thread consumer([&] {
    relay::SourceOptions o;
    o.nats_urls = urls;
    o.stream = stream.name;
    o.subject_prefix = stream.subject_prefix;
    o.filters = zov::client::full_feed_filters();
    o.durable = "latency";
    o.start = {relay::SourceStart::Kind::Newest, 0};
    std::unique_ptr<relay::JetStreamSource> source;
    while (!done.load()) {
      if (!source) {
        auto s = relay::JetStreamSource::open(o);
        if (!s) {
          std::this_thread::sleep_for(200ms);
          continue;
        }
        source = std::move(*s);
      }
      auto e = source->next(200ms);
      if (!e) {
        if (e.error().kind == relay::SourceError::Kind::Failed) source.reset();  // resume with the durable name
        continue;
      }
      // Read before the id is derived and looked up, so that this work does not count as latency.
      const auto now = Clock::now();
      auto it = index_of.find(relay::address_of(e->message, stream.subject_prefix).msg_id);
      if (it == index_of.end()) continue;  // a marker
      // `fetch_add` returns the count before this arrival: 0 the first time, more for a repeat,
      // which is counted but gives no latency sample.
      if (seen[it->second].fetch_add(1) > 0) {
        ++out.duplicates_in_stream;
        continue;
      }
      ++out.received;
      latencies.push_back(std::chrono::duration<double, std::milli>(now - sent_at[it->second]).count());
    }
  });
  std::this_thread::sleep_for(1s);  // the consumer is in place

  const auto interval = std::chrono::duration<double>(1.0 / rate);
  const auto t0 = Clock::now();
  // With the default 5000/s for 12 s there are 60000 events, so the server stops at event 24000,
  // about 4.8 s in, and starts again at event 42000, about 8.4 s in.
  bool stopped = false, restarted = false;
  std::size_t stopped_index = 0;
  for (uint64_t n = 0; n < events; ++n) {
    // Due times count from `t0`, not from the previous event, so delays do not add up: at 5000/s
    // event 10000 is due at 2 s whatever happened before. Events overdue after `stop` or `start`
    // go out without sleeping until the schedule is met again.
    const auto due = t0 + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(n));
    std::this_thread::sleep_until(due);
    // The server the relay is connected to goes away for a while.
    if (!stopped && n >= events * 4 / 10) {
      const auto on = r.publisher->connected_url();
      // The server is recognised by its port in the publisher's URL; with no match `stopped_index`
      // stays 0 and the first server is stopped.
      for (std::size_t i = 0; i < cluster.size(); ++i)
        if (on.find(fmt::format(":{}", cluster[i]->port())) != std::string::npos) stopped_index = i;
      std::cerr << "stopping cluster server " << stopped_index << " (" << on << ")\n";
      cluster[stopped_index]->stop();
      stopped = true;
    }
    if (!restarted && n >= events * 7 / 10) {
      std::cerr << "starting cluster server " << stopped_index << " again\n";
      cluster[stopped_index]->start();
      restarted = true;
    }
    // Has to be stored before the delivery: the consumer may read the event, and with it this
    // entry, before `deliver` returns.
    sent_at[n] = Clock::now();
    (void)zov::tools::deliver(node->library.plugin(), node_events[n]);
    if (index_of.size() > 0 && zov::tools::published_message(node_events[n])) ++out.sent;
  }
  const auto deadline = Clock::now() + 60s;
  while (out.received < out.sent && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // Leaves time for late duplicates to reach the consumer before it is told to stop.
  std::this_thread::sleep_for(500ms);
  done.store(true);
  consumer.join();
  // `latencies` is filled by the consumer thread without a lock, so it may be read only after the
  // join.
  out.p50_ms = percentile(latencies, 0.50);
  out.p99_ms = percentile(latencies, 0.99);
  out.max_ms = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  out.relay_retries = r.stats->retries.load();
  out.lost = r.stats->lost.load();
  out.nats_reconnects = r.stats->nats_reconnects.load();
  return out;
}

// `consumers` is the number started, lower than asked when the workload has fewer addresses;
// `correct` counts those that read as many events as their filter selects.
struct FanOut {
  std::size_t consumers = 0, correct = 0;
  uint64_t events = 0;
  double seconds = 0;
};

// 100 consumers, each on one account address of the throughput run's stream.
FanOut run_fan_out(const std::vector<std::string>& server_urls, uint64_t events, std::size_t consumers) {
  // Regenerates the workload of the run with 3 replicas, to know what its stream holds. `events`
  // has to be the value that run was given, or the expected counts will be off.
  zov::tools::SyntheticWorkload workload(3);
  std::vector<common::Message> messages;
  std::map<std::string, std::size_t> per_address;
  for (uint64_t n = 0; n < events; ++n)
    if (auto m = zov::tools::published_message(workload.event(n))) {
      if (const auto* a = m->account()) per_address[a->pubkey.to_base58()]++;
      messages.push_back(std::move(*m));
    }
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const auto& [address, count] : per_address) ranked.emplace_back(count, address);
  // Sorting through reverse iterators puts the highest count first, so the consumers get the
  // busiest addresses.
  std::sort(ranked.rbegin(), ranked.rend());
  ranked.resize(std::min(ranked.size(), consumers));

  FanOut out;
  out.consumers = ranked.size();
  std::atomic<uint64_t> total{0};
  std::atomic<std::size_t> correct{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      zov::client::FilterOptions f;
      f.addresses = {ranked[i].second};
      auto filters = zov::client::filters_from_options(f);
      std::size_t want = 0;
      for (const auto& m : messages)
        if (common::first_accepting(*filters, m)) ++want;
      relay::SourceOptions o;
      o.nats_urls = server_urls[i % server_urls.size()];
      o.stream = "BENCH_R3";
      o.subject_prefix = "bench_r3";
      o.filters = *filters;
      o.start = {relay::SourceStart::Kind::All, 0};
      auto source = relay::JetStreamSource::open(o);
      if (!source) {
        std::cerr << source.error() << "\n";
        return;
      }
      // Reading ends when `next` yields nothing for 2 s, or with an error. That idle wait is what
      // the 2.0 below takes off the total time.
      std::size_t got = 0;
      while ((*source)->next(2s)) ++got;
      total += got;
      if (got == want) ++correct;
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count() - 2.0;  // the last wait
  out.events = total.load();
  out.correct = correct.load();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The JetStream relay on a three-server NATS cluster on loopback."};
  std::string plugin = ZOV_PLUGIN_PATH;
  uint64_t events = 100000;
  double rate = 5000, seconds = 12;
  std::size_t consumers = 100;
  app.add_option("--plugin", plugin, "plugin library")->capture_default_str();
  app.add_option("--events", events, "node events per throughput run")->capture_default_str();
  app.add_option("--rate", rate, "events per second of the latency run")->capture_default_str();
  app.add_option("--seconds", seconds, "length of the latency run")->capture_default_str();
  app.add_option("--consumers", consumers, "consumers reading at once")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (relay::testing::nats_server_path().empty()) {
    std::cerr << "nats-server is not installed (scripts/install-deps.sh installs it)\n";
    return 2;
  }

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("zov-relay-bench-{}", getpid());
  std::vector<std::unique_ptr<NatsServer>> cluster;
  // These pointers stay valid while `cluster` grows: the servers live on the heap and only their
  // owning pointers move.
  std::vector<const NatsServer*> members;
  for (int i = 0; i < 3; ++i) {
    cluster.push_back(std::make_unique<NatsServer>(dir / fmt::format("n{}", i), fmt::format("n{}", i)));
    members.push_back(cluster.back().get());
  }
  std::string urls;
  std::vector<std::string> server_urls;
  for (auto& s : cluster) {
    s->join(members);
    server_urls.push_back(s->url());
    urls += (urls.empty() ? "" : ",") + s->url();
  }
  int status = 0;
  try {
    for (auto& s : cluster)
      if (!s->start()) throw std::runtime_error("a cluster server did not start");
    std::this_thread::sleep_for(3s);  // the cluster elects its JetStream leader

    std::vector<Throughput> throughput;
    // The run with 3 replicas has to come before the fan-out, which reads its stream. The latency
    // run, which stops a server, comes last.
    for (int replicas : {1, 3}) throughput.push_back(run_throughput(urls, replicas, events, plugin, dir));
    const auto fan_out = run_fan_out(server_urls, events, consumers);
    const auto latency = run_latency(cluster, urls, rate, seconds, plugin, dir);

    fmt::print("| run | events | s | events/s | MB/s | retries |\n|---|---|---|---|---|---|\n");
    for (const auto& t : throughput)
      fmt::print("| relay into R{} | {} | {:.2f} | {:.0f} | {:.2f} | {} |\n", t.replicas, t.events, t.seconds,
                 t.events_per_second, t.megabytes_per_second, t.retries);
    fmt::print("\n| latency, R3, {:.0f}/s, relay's server stopped | sent | received | duplicates | p50 ms | p99 ms | "
               "max ms | relay retries | reconnects |\n|---|---|---|---|---|---|---|---|---|\n"
               "| | {} | {} | {} | {:.2f} | {:.2f} | {:.2f} | {} | {} |\n",
               rate, latency.sent, latency.received, latency.duplicates_in_stream, latency.p50_ms, latency.p99_ms,
               latency.max_ms, latency.relay_retries, latency.nats_reconnects);
    fmt::print("\n| {} consumers, one address each | correct | events | s | events/s |\n|---|---|---|---|---|\n"
               "| | {} | {} | {:.2f} | {:.0f} |\n",
               fan_out.consumers, fan_out.correct, fan_out.events, fan_out.seconds,
               fan_out.seconds > 0 ? fan_out.events / fan_out.seconds : 0);

    nlohmann::json j;
    for (const auto& t : throughput)
      j["throughput"].push_back({{"replicas", t.replicas}, {"events", t.events}, {"seconds", t.seconds},
                                 {"events_per_second", t.events_per_second},
                                 {"megabytes_per_second", t.megabytes_per_second}, {"retries", t.retries}});
    j["latency"] = {{"rate", rate}, {"sent", latency.sent}, {"received", latency.received},
                    {"duplicates", latency.duplicates_in_stream}, {"p50_ms", latency.p50_ms},
                    {"p99_ms", latency.p99_ms}, {"max_ms", latency.max_ms},
                    {"relay_retries", latency.relay_retries}, {"nats_reconnects", latency.nats_reconnects},
                    {"lost", latency.lost}};
    j["fan_out"] = {{"consumers", fan_out.consumers}, {"correct", fan_out.correct}, {"events", fan_out.events},
                    {"seconds", fan_out.seconds}};
    // The standard streams are synchronised with stdio by default, so this line follows the tables
    // printed through fmt.
    std::cout << j.dump() << std::endl;
    // Missing or repeated events and wrong consumer counts fail the run; slow figures do not.
    if (latency.received != latency.sent || latency.duplicates_in_stream != 0 || fan_out.correct != fan_out.consumers)
      status = 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    status = 1;
  }
  // Destroyed first because their directories lie in `dir`, which is removed next.
  cluster.clear();
  std::filesystem::remove_all(dir);
  return status;
}
