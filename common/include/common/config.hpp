#pragma once
// The configuration records read from the plugin's JSON file, with their defaults.
// Members are in declaration order (the order of the array form).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "common/compression.hpp"

namespace geyser {
struct GeyserPluginError;
}

namespace zov_geyser_common {

struct QuicParameters {
  uint64_t max_number_of_streams_per_client = 32;
  uint64_t recieve_window_size = 25165824;
  uint64_t connection_timeout = 10;  // seconds
  uint64_t max_number_of_connections = 10;
  uint64_t max_ack_delay = 25;
  uint64_t ack_exponent = 3;
  bool enable_pacing = true;
  std::string cc_algorithm = "cubic";
  bool incremental_priority = true;
  bool enable_gso = true;
  bool discover_pmtu = true;
  bool disconnect_laggy_client = true;
  bool operator==(const QuicParameters&) const = default;
};

struct CompressionParameters {
  CompressionType compression_type = lz4_fast(8);
  bool operator==(const CompressionParameters&) const = default;
};

struct DictionaryCompressionConfig {
  bool disable_dictionary = false;
  uint64_t update_interval_secs = 60;
  uint64_t min_samples_for_training = 125;
  uint64_t max_dictionary_size = 65536;
  uint64_t training_window_size = 10000;
  bool operator==(const DictionaryCompressionConfig&) const = default;
};

struct ConfigQuicPlugin {
  static std::string default_log_level() { return "info"; }
  static std::string default_cc_algorithm() { return "cubic"; }
  static std::string default_dictionary_load_path() { return "dictionaries.bin"; }
  static asio::ip::udp::endpoint default_address() {
    return {asio::ip::address_v6::any(), 10800};
  }

  std::string log_level = default_log_level();
  asio::ip::udp::endpoint address = default_address();
  QuicParameters quic_parameters{};
  CompressionParameters compression_parameters{};
  uint64_t number_of_retries = 100;
  bool allow_accounts = true;
  bool allow_accounts_at_startup = false;
  bool build_blocks_with_accounts = true;
  DictionaryCompressionConfig dictionary_compression_config{};
  std::string dictionary_load_path = default_dictionary_load_path();
  // Bytes of published events a subscriber may fall behind by before it is
  // dropped; the events it holds back stay in memory until then.
  uint64_t max_backlog_bytes = uint64_t{1} << 30;
  // Subscribers connected at once; a connection past it is closed at once
  // ("too many subscribers").
  uint64_t max_subscribers = 2000;
  // Filters one subscriber may send, in number and in bytes of Filters
  // messages; past either its connection is closed ("filter limit reached").
  uint64_t max_filters_per_subscriber = 10000;
  uint64_t max_filter_bytes_per_subscriber = uint64_t{64} << 20;
  // The CPUs every thread of the plugin runs on, sorted ("cpu_affinity":
  // "4-15" in the file). Empty: wherever the kernel puts them.
  std::vector<unsigned> cpu_affinity;
  // The TCP address of the Prometheus endpoint; none: no endpoint.
  std::optional<asio::ip::tcp::endpoint> metrics_address;
  // The server's Ed25519 identity: a key file, created on first use. Empty: a
  // fresh identity on every load. Resolved like `dictionary_load_path`.
  std::string identity_key_path;
  // Ed25519 public keys of the subscribers that may connect. Empty: any.
  std::vector<std::array<uint8_t, 32>> allowed_subscribers;
  bool operator==(const ConfigQuicPlugin&) const = default;
};

struct Config {
  std::string libpath;
  ConfigQuicPlugin quic_plugin;
  bool operator==(const Config&) const = default;
};

}  // namespace zov_geyser_common
