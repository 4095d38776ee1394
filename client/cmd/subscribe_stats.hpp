/*
 * Accumulates what a subscriber receives and turns it into one line of text. `Stats::add` takes
 * each event in turn and only ever adds to the totals. The caller keeps an earlier copy, and
 * `stats_line` divides the difference between the two by the elapsed time to get rates. The ratios
 * and stream counts in that line are totals since the start instead.
 */
#pragma once
// The statistics of zov-geyser-subscribe: counts per event kind, bytes on the
// wire and decoded, the compression ratio per payload category and method,
// frames per stream, and the line that shows them. Plain values; one thread.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/subscriber.hpp"

namespace zov::client::cmd {

namespace common = zov_geyser_common;

inline std::string payload_category(const common::CompressionType& t) {
  if (auto* z = std::get_if<common::compression_kind::ZstdDictionary>(&t))
    return "zstd:" + std::string(common::to_string(z->dict_type));
  if (std::holds_alternative<common::compression_kind::Lz4Fast>(t)) return "lz4";
  return "none";
}

// What is neither account, slot nor block counts as a transaction. The names have to match the
// list in `stats_line`.
inline const char* kind_of(const common::Message& m) {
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

  uint64_t total_events() const {
    uint64_t n = 0;
    for (const auto& [_, count] : events) n += count;
    return n;
  }

  void add(const zov::client::Event& e) {
    per_stream[e.stream_index]++;
    wire_bytes += e.frame_size;
    // A dictionary update counts toward the stream and the wire bytes, but is not an event.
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

// `before` has to be an earlier copy of `now`, as the unsigned differences would wrap otherwise,
// and `seconds` must not be zero.
inline std::string stats_line(const Stats& now, const Stats& before, double seconds) {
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
    // Uncompressed over compressed: 1000 bytes sent as 250 show 4.00. A category without
    // compressed bytes shows 0.
    line += fmt::format("{}{}={:.2f}", first ? "" : " ", cat, r.first ? double(r.second) / double(r.first) : 0.0);
    first = false;
  }
  line += "] ";
  line += now.has_dictionary ? fmt::format("dict_set={} ", now.dictionary_set) : "dict_set=- ";
  // Finds the least and the most frames seen on one stream, to show how evenly they are spread.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const auto& [_, n] : now.per_stream) {
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  line += fmt::format("streams={} per_stream=[{}..{}]", now.per_stream.size(), now.per_stream.empty() ? 0 : lo, hi);
  if (now.undecodable) line += fmt::format(" undecodable={}", now.undecodable);
  return line;
}

}  // namespace zov::client::cmd
