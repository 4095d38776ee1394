/*
 * Turns a finished BenchReport into Markdown text, a JSON document and a gnuplot chart. The three
 * public functions only read the report and are independent of each other, so they may be called
 * in whatever order. They take their per-round figures from the RoundReport aggregates and their
 * yardstick from reference_limit(), which keeps the outputs consistent with one another. The small
 * formatters at the top serve the Markdown tables, where figures are rounded, while the JSON keeps
 * the raw numbers. Only write_chart() touches the disk and starts another process.
 */
#include "e2e_load_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numeric>

#include <fmt/core.h>

namespace zov::bench {
namespace {

// 1234 -> "1.23k", 3120000 -> "3.12M".
std::string si(double v) {
  // The magnitude picks the suffix and the signed value is printed, so a negative gap is scaled
  // too: -2500 gives "-2.5k".
  const double a = std::fabs(v);
  if (a >= 1e9) return fmt::format("{:.3g}G", v / 1e9);
  if (a >= 1e6) return fmt::format("{:.3g}M", v / 1e6);
  if (a >= 1e3) return fmt::format("{:.3g}k", v / 1e3);
  return fmt::format("{:.3g}", v);
}

// Decimal megabytes (1e6), not MiB: 1500000 gives "1.50". Callers pass bytes per second, so the
// cell reads as MB/s.
std::string mb(double bytes) { return fmt::format("{:.2f}", bytes / 1e6); }

// Drops decimals as the value grows, to keep about three significant digits: 1.234 gives "1.23",
// 12.34 gives "12.3" and 123.4 gives "123".
std::string ms(double v) {
  if (v >= 100) return fmt::format("{:.0f}", v);
  if (v >= 10) return fmt::format("{:.1f}", v);
  return fmt::format("{:.2f}", v);
}

std::string latency_cell(const Percentiles& p) {
  // With no samples the percentiles mean nothing, and a dash keeps them from being read as a
  // latency of zero.
  if (p.count == 0) return "–";
  return fmt::format("{} / {} / {}", ms(p.p50), ms(p.p99), ms(p.p999));
}

// The gap is signed because a subscriber's own gap goes negative when it received more than was
// expected. The share is relative to expected: 50 of 2000 gives "50 (2.5%)". Nothing expected
// counts as 0% and avoids a division by zero.
std::string gap_cell(int64_t gap, uint64_t expected) {
  const double share = expected == 0 ? 0 : 100.0 * static_cast<double>(gap) / static_cast<double>(expected);
  return fmt::format("{} ({:.1f}%)", si(static_cast<double>(gap)), share);
}

// The count goes along with the percentiles so that a reader of the JSON can tell a latency of
// zero from a round without samples.
nlohmann::json json_of(const Percentiles& p) {
  return {{"count", p.count}, {"p50", p.p50}, {"p99", p.p99}, {"p99_9", p.p999}, {"max", p.max}};
}

nlohmann::json json_of(const CompressionLimit& c) {
  return {{"dictionaries", c.dictionaries},     {"messages", c.messages},
          {"seconds", c.seconds},               {"messages_per_s", c.messages_per_sec},
          {"wire_bytes_per_s", c.wire_bytes_per_sec}, {"input_bytes_per_s", c.input_bytes_per_sec}};
}

}  // namespace

double RoundReport::mean_events_per_sec() const { return mean_of(&SubscriberReport::events_per_sec); }
double RoundReport::mean_wire_bytes_per_sec() const { return mean_of(&SubscriberReport::wire_bytes_per_sec); }

// Starts from the first subscriber's rate, since starting from 0 would make 0 the result for every
// round. Rates of 900 and 700 give 700; without subscribers the result is 0.
double RoundReport::min_events_per_sec() const {
  double m = subscribers.empty() ? 0 : subscribers.front().events_per_sec;
  for (const auto& s : subscribers) m = std::min(m, s.events_per_sec);
  return m;
}

// Takes a pointer to the member to average, so that the public means share one loop and one rule
// for an empty round, which yields 0. The mean is unweighted: rates of 100 and 300 give 200,
// however long each subscriber was active.
double RoundReport::mean_of(double SubscriberReport::*field) const {
  if (subscribers.empty()) return 0;
  double sum = 0;
  for (const auto& s : subscribers) sum += s.*field;
  return sum / static_cast<double>(subscribers.size());
}

// Negative gaps count as 0, so one subscriber's surplus cannot hide another's loss: gaps of 5 and
// -3 give 5, not 2. The clamp also has to come before the cast, as a negative value would wrap to
// a huge unsigned one.
uint64_t RoundReport::total_gap() const {
  uint64_t g = 0;
  for (const auto& s : subscribers) g += static_cast<uint64_t>(std::max<int64_t>(0, s.gap));
  return g;
}

// An event counts once for each subscriber that should get it: three subscribers expecting 1000
// each give 3000. That makes it the matching denominator for total_gap().
uint64_t RoundReport::total_expected() const {
  uint64_t e = 0;
  for (const auto& s : subscribers) e += s.expected;
  return e;
}

// Relies on the order of the vector, which has the trained set last. The pointer refers into this
// report, so it must not outlive it or a change to the vector, and it is null when no limit was
// measured.
const CompressionLimit* BenchReport::reference_limit() const {
  return compression.empty() ? nullptr : &compression.back();
}

// The settings must be a JSON object, because value() throws on other types, null included. A
// missing key just gets the default given in the call.
std::string markdown(const BenchReport& r) {
  std::string out;
  const auto& s = r.settings;
  out += fmt::format(
      "Node: the plugin loaded by the node process, synthetic workload from {} threads {} for {} s per round; "
      "subscribers in another process take every event (all accounts, slots, block metadata, all transactions "
      "with full detail). Latency: node call to subscriber decode, 1 in {} events sampled.\n\n",
      s.value("threads", 0), s.value("rate", 0.0) > 0 ? fmt::format("at {} events/s", si(s.value("rate", 0.0))) : "at full speed",
      s.value("duration_s", 0.0), s.value("sample_every", 0));
  // Setting the plugin's or the subscribers' CPUs brings up this paragraph; node_cpus alone does
  // not.
  if (!s.value("plugin_cpus", std::string()).empty() || !s.value("subscriber_cpus", std::string()).empty())
    out += fmt::format("CPUs: the node's threads that call the plugin on {}, the plugin's threads on {} (its "
                       "`cpu_affinity`), the subscribers' process on {}.\n\n",
                       s.value("node_cpus", std::string("any")), s.value("plugin_cpus", std::string("any")),
                       s.value("subscriber_cpus", std::string("any")));
  if (const auto preload = s.value("node_preload", std::string()); !preload.empty())
    out += fmt::format("The node process ran with `LD_PRELOAD={}`.\n\n", preload);
  out += "Events/s per subscriber: events received over the time from the start of the workload to the "
         "subscriber's last event (the drain after the workload included). Gap: events the plugin published "
         "that the filters select and the subscriber never received. Node CPU includes building the synthetic "
         "events. The last column compares the mean events/s per subscriber with `compress_message` on one "
         "core using the dictionaries the plugin trained (LZ4 only when it trained none).\n\n";

  out += "| subscribers | node calls/s | published | events/s per subscriber (mean / min) | wire MB/s per subscriber "
         "| gap (all subscribers) | dropped by the server (backlog / lagged) | latency ms p50 / p99 / p99.9 "
         "| node CPU s, whole process (cores during the run) | node peak RSS MiB | of compression limit |\n";
  out += "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  const CompressionLimit* limit = r.reference_limit();
  for (const auto& round : r.rounds) {
    const auto& n = round.node;
    // CPU seconds over wall seconds is the average number of busy cores: 12 s of CPU in a 10 s run
    // is 1.20. It uses the CPU time of the run alone, not the whole-process figure printed beside
    // it.
    const double cores = n.run_secs > 0 ? n.cpu_run_secs / n.run_secs : 0;
    // Both a missing limit and a rate of zero end in a dash, which covers the null pointer and the
    // division. A mean of 50k events/s against a limit of 200k messages/s gives "25.00%".
    const std::string ratio = limit && limit->messages_per_sec > 0
                                  ? fmt::format("{:.2f}%", 100.0 * round.mean_events_per_sec() / limit->messages_per_sec)
                                  : "–";
    // The argument order has to follow the header row above; a new column needs a change in the
    // header, the alignment row, this format string and the arguments.
    out += fmt::format("| {} | {} | {} | {} / {} | {} | {} | {} / {} | {} | {:.1f} s ({:.2f}) | {:.0f} | {} |\n",
                       round.subscriber_count, si(n.events_per_sec), si(static_cast<double>(n.published)),
                       si(round.mean_events_per_sec()), si(round.min_events_per_sec()),
                       mb(round.mean_wire_bytes_per_sec()),
                       gap_cell(static_cast<int64_t>(round.total_gap()), round.total_expected()), n.dropped_backlog,
                       n.dropped_lagged,
                       latency_cell(round.latency_ms), n.cpu_user_secs + n.cpu_system_secs, cores,
                       static_cast<double>(n.max_rss_kib) / 1024.0, ratio);
  }

  out += "\nCompression limit (`compress_message` alone on one core, same workload's messages):\n\n";
  out += "| dictionaries | messages/s | payload MB/s in | wire MB/s out |\n|---|---:|---:|---:|\n";
  for (const auto& c : r.compression)
    out += fmt::format("| {} | {} | {} | {} |\n", c.dictionaries, si(c.messages_per_sec), mb(c.input_bytes_per_sec),
                       mb(c.wire_bytes_per_sec));

  out += "\nPer subscriber:\n\n";
  out += "| round | subscriber | events | events/s | wire MB/s | gap | latency ms p50 / p99 / p99.9 | end |\n";
  out += "|---:|---:|---:|---:|---:|---:|---:|---|\n";
  // The round column holds the round's subscriber count, not an index, and subscribers are
  // numbered from 1. Gaps here keep their sign, unlike the clamped total in the first table, so
  // the rows need not add up to it.
  for (const auto& round : r.rounds)
    for (std::size_t i = 0; i < round.subscribers.size(); ++i) {
      const auto& sub = round.subscribers[i];
      out += fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} |\n", round.subscriber_count, i + 1,
                         si(static_cast<double>(sub.events)), si(sub.events_per_sec), mb(sub.wire_bytes_per_sec),
                         gap_cell(sub.gap, sub.expected), latency_cell(sub.latency_ms), sub.end);
    }
  return out;
}

nlohmann::json to_json(const BenchReport& r) {
  nlohmann::json rounds = nlohmann::json::array();
  for (const auto& round : r.rounds) {
    const auto& n = round.node;
    // Shared by the full-feed and the sparse subscribers, so both lists have the same shape in the
    // document.
    auto json_of_subscribers = [](const std::vector<SubscriberReport>& list) {
      nlohmann::json subs = nlohmann::json::array();
      for (const auto& s : list)
        subs.push_back({{"events", s.events},
                      {"wire_bytes", s.wire_bytes},
                      {"expected", s.expected},
                      {"gap", s.gap},
                      {"active_s", s.active_secs},
                      {"events_per_s", s.events_per_sec},
                      {"wire_bytes_per_s", s.wire_bytes_per_sec},
                      {"end", s.end},
                      {"dictionary_updates", s.dictionary_updates},
                      {"undecodable", s.undecodable},
                      {"latency_ms", json_of(s.latency_ms)},
                      {"unmatched_samples", s.unmatched_samples}});
      return subs;
    };
    // The mean, minimum, gap and expected figures cover the full-feed subscribers; the sparse ones
    // appear only in their own list.
    rounds.push_back({{"subscribers", round.subscriber_count},
                      {"node",
                       {{"sent", n.sent},
                        {"published", n.published},
                        {"errors", n.errors},
                        {"run_s", n.run_secs},
                        {"calls_per_s", n.events_per_sec},
                        {"cpu_user_s", n.cpu_user_secs},
                        {"cpu_system_s", n.cpu_system_secs},
                        {"cpu_run_s", n.cpu_run_secs},
                        {"max_rss_kib", n.max_rss_kib},
                        {"exit", n.exit},
                        {"dropped_backlog", n.dropped_backlog},
                        {"dropped_lagged", n.dropped_lagged}}},
                      {"mean_events_per_s", round.mean_events_per_sec()},
                      {"min_events_per_s", round.min_events_per_sec()},
                      {"mean_wire_bytes_per_s", round.mean_wire_bytes_per_sec()},
                      {"gap", round.total_gap()},
                      {"expected", round.total_expected()},
                      {"latency_ms", json_of(round.latency_ms)},
                      {"per_subscriber", json_of_subscribers(round.subscribers)},
                      {"sparse", json_of_subscribers(round.sparse)},
                      {"extra", round.extra}});
  }
  nlohmann::json compression = nlohmann::json::array();
  for (const auto& c : r.compression) compression.push_back(json_of(c));
  nlohmann::json j = {{"bench", "e2e_load"}, {"settings", r.settings}, {"compression_limit", compression},
                      {"rounds", rounds}};
  // Adds the ratio once the rounds are in the document, relying on rounds having been pushed in
  // the order of r.rounds. It is a fraction, 0.25 where the Markdown says "25.00%", and the key is
  // absent when there is no usable limit.
  if (const auto* limit = r.reference_limit(); limit && limit->messages_per_sec > 0)
    for (std::size_t i = 0; i < r.rounds.size(); ++i)
      j["rounds"][i]["of_compression_limit"] = r.rounds[i].mean_events_per_sec() / limit->messages_per_sec;
  return j;
}

// The data and script take the chart's path with another extension: out/load.png goes with
// out/load.dat and out/load.gnuplot.
std::expected<void, std::string> write_chart(const BenchReport& r, const std::filesystem::path& png) {
  const auto data = std::filesystem::path(png).replace_extension(".dat");
  const auto script = std::filesystem::path(png).replace_extension(".gnuplot");
  const CompressionLimit* limit = r.reference_limit();
  // Starts at 1 so that the upper end of the logarithmic x axis stays positive even without
  // rounds. The axis ends a quarter beyond the largest round: 64 subscribers give a range up to
  // 80.
  std::size_t max_subscribers = 1;
  for (const auto& round : r.rounds) max_subscribers = std::max(max_subscribers, round.subscriber_count);
  {
    // The block ends the stream's life, so the data is flushed and the file closed before gnuplot
    // reads it. The script below is handled the same way.
    std::ofstream d(data);
    d << "# subscribers mean_events_per_s min_events_per_s node_published_per_s compression_limit p50_ms p99_ms "
         "p99.9_ms\n";
    for (const auto& round : r.rounds) {
      const double published = round.node.run_secs > 0 ? static_cast<double>(round.node.published) / round.node.run_secs : 0;
      // A logarithmic axis cannot show zero, so subscriber rates are raised to at least 1 and
      // latencies to at least 0.001 ms. A point on that floor may therefore stand for no data.
      d << fmt::format("{} {:.1f} {:.1f} {:.1f} {:.1f} {:.3f} {:.3f} {:.3f}\n", round.subscriber_count,
                       std::max(1.0, round.mean_events_per_sec()), std::max(1.0, round.min_events_per_sec()),
                       published, limit ? limit->messages_per_sec : 0.0, std::max(0.001, round.latency_ms.p50),
                       std::max(0.001, round.latency_ms.p99), std::max(0.001, round.latency_ms.p999));
    }
    // A stream's error state sticks, so this one check covers the opening and the writes before
    // it.
    if (!d) return std::unexpected("cannot write " + data.string());
  }
  {
    std::ofstream g(script);
    // With noenhanced gnuplot prints underscores as they are; otherwise the one in
    // compress_message would turn the next letter into a subscript.
    g << "set terminal pngcairo size 1200,500 noenhanced font ',10'\n"
      << "set output '" << png.string() << "'\n"
      << fmt::format("set multiplot layout 1,2 title 'zov-geyser end to end: the plugin in a node process {}, "
                     "subscribers taking every event'\n",
                     r.settings.value("rate", 0.0) > 0 ? fmt::format("at {} events/s", si(r.settings.value("rate", 0.0)))
                                                       : "at full speed")
      << "set logscale xy\nset xtics (1, 2, 4, 8, 16, 32, 64, 128, 256)\n"
      << fmt::format("set xrange [0.8:{}]\n", 1.25 * static_cast<double>(max_subscribers))
      << "set grid\nset key bottom left opaque\n"
      << "set xlabel 'subscribers'\nset ylabel 'events per second'\nset title 'throughput'\n"
      << "plot '" << data.string() << "' using 1:2 with linespoints lw 2 title 'per subscriber (mean)', \\\n"
      << "     '' using 1:3 with linespoints dt 2 title 'per subscriber (min)', \\\n"
      << "     '' using 1:4 with linespoints title 'node published'";
    // Each limit becomes a horizontal line, appended to the plot command through a comma and a
    // line continuation. The title stops before the first " (", so "trained (4 kB)" would show as
    // "trained"; without one, find() returns npos and substr() keeps the whole name.
    for (const auto& c : r.compression)
      g << fmt::format(", \\\n     {:.1f} with lines dt 3 lw 2 title 'compress_message, one core: {}'",
                       c.messages_per_sec, c.dictionaries.substr(0, c.dictionaries.find(" (")));
    // The log scale, x range and grid set for the first plot stay in force for this one, so only
    // the key, labels and title change.
    g << "\nset key top right\nset ylabel 'milliseconds'\nset title 'latency, node call to subscriber decode'\n"
      << "plot '" << data.string() << "' using 1:6 with linespoints lw 2 title 'p50', \\\n"
      << "     '' using 1:7 with linespoints title 'p99', \\\n"
      << "     '' using 1:8 with linespoints title 'p99.9'\n"
      << "unset multiplot\n";
    if (!g) return std::unexpected("cannot write " + script.string());
  }
  const std::string command = fmt::format("gnuplot '{}' 2>&1", script.string());
  // A nonzero result covers a shell that cannot find gnuplot as well as a script that fails. The
  // data and script stay on disk either way, so the chart can be drawn again by hand.
  if (std::system(command.c_str()) != 0) return std::unexpected("gnuplot failed on " + script.string());
  return {};
}

}  // namespace zov::bench
