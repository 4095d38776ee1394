#pragma once
// Test fixture: the plugin library loaded as a node loads it, fed with node
// records, with its standard error captured so that tests can wait for log lines.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "client/subscriber.hpp"
#include "geyser_plugin_interface.hpp"
#include "testkit/temp_dir.hpp"

namespace e2e {

using namespace std::chrono_literals;

// Where a sanitizer writes its reports; present only in a sanitizer build.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

// Redirects file descriptor 2 into a buffer for the fixture's lifetime; the
// buffer is written out when the test has failed, so its log can be read.
// A sanitizer's report still goes to the real standard error: it may end the
// process before the buffer is written out.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    saved_ = dup(2);
    if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_)));
    dup2(fds[1], 2);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          text_.append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
      }
      close(fd);
    });
  }
  ~StderrCapture() {
    dup2(saved_, 2);
    if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(2)));
    close(saved_);
    reader_.join();
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- captured log ---\n%s--- end ---\n", text_.c_str());
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::size_t count(const std::string& needle) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  int saved_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A port no socket holds. It is taken below the range the kernel hands out to
// sockets bound to port 0: a plugin unloaded and loaded again on its port (a
// restarted node) must not find it taken meanwhile by another process's
// socket.
inline uint16_t free_udp_port() {
  asio::io_context io;
  unsigned ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  constexpr unsigned kLowest = 10000;
  if (ephemeral_low > kLowest + 1) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(kLowest, std::min(ephemeral_low, 65536u) - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto port = static_cast<uint16_t>(pick(random));
      asio::ip::udp::socket s(io, asio::ip::udp::v4());
      asio::error_code ec;
      s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
      if (!ec) return port;
    }
  }
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

using zov::testkit::TempDir;

struct ServerOptions {
  std::string log_level = "debug";
  uint64_t streams_per_client = 32;
  uint64_t connection_timeout = 10;
  bool disable_dictionary = false;
  uint64_t update_interval_secs = 3600;
  uint64_t min_samples_for_training = 125;
  std::string extra;  // more quic_plugin keys
};

// The loaded library and one plugin object.
class PluginHost {
 public:
  // `port` 0: a free one. A host made again on the same port stands for a restarted node.
  explicit PluginHost(const std::filesystem::path& dir, uint16_t port = 0)
      : dir_(dir), port_(port ? port : free_udp_port()) {
    handle_ = dlopen(ZOV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
    auto create = reinterpret_cast<CreatePluginFn>(dlsym(handle_, "_create_plugin"));
    plugin_.reset(create());
  }
  ~PluginHost() {
    plugin_.reset();
    dlclose(handle_);
  }

  geyser::Result load(const ServerOptions& o) {
    std::string config = dir_ / "config.json";
    std::ofstream(config) << "{\"libpath\": \"x\", \"quic_plugin\": {"
                          << "\"address\": \"127.0.0.1:" << port_ << "\", \"log_level\": \"" << o.log_level << "\", "
                          << "\"quic_parameters\": {\"max_number_of_streams_per_client\": " << o.streams_per_client
                          << ", \"connection_timeout\": " << o.connection_timeout << "}, \"dictionary_compression_config\": {\"disable_dictionary\": "
                          << (o.disable_dictionary ? "true" : "false")
                          << ", \"update_interval_secs\": " << o.update_interval_secs
                          << ", \"min_samples_for_training\": " << o.min_samples_for_training << "}"
                          << (o.extra.empty() ? "" : ", " + o.extra) << "}}";
    return plugin_->on_load(config, false);
  }

  geyser::GeyserPlugin& plugin() { return *plugin_; }
  uint16_t port() const { return port_; }
  asio::ip::udp::endpoint address() const { return {asio::ip::address_v4::loopback(), port_}; }
  std::filesystem::path dictionary_file() const { return dir_ / "dictionaries.bin"; }

  // A subscriber, retrying while the server is still starting.
  std::unique_ptr<zov::client::Subscriber> subscribe(
      std::size_t queue_limit = 1 << 16,
      zov::quic::TransportConfig transport = zov::quic::client_transport_defaults()) {
    zov::client::SubscriberOptions options;
    options.server = address();
    options.queue_limit = queue_limit;
    options.quic.transport = transport;
    options.connect_timeout = 3s;
    auto s = connect(std::move(options));
    return s ? std::move(*s) : nullptr;
  }

  // Connects with `options` (the server address filled in), retrying while
  // the server is still starting; the last error otherwise.
  std::expected<std::unique_ptr<zov::client::Subscriber>, std::string> connect(zov::client::SubscriberOptions options) {
    options.server = address();
    std::expected<std::unique_ptr<zov::client::Subscriber>, std::string> s;
    for (int attempt = 0; attempt < 20; ++attempt) {
      s = zov::client::Subscriber::connect(options);
      if (s) return s;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }

  geyser::Result slot(uint64_t slot, std::optional<uint64_t> parent = std::nullopt,
                      geyser::SlotStatus::Kind kind = geyser::SlotStatus::Kind::Processed) {
    return plugin_->update_slot_status(slot, parent, geyser::SlotStatus{kind, ""});
  }

  geyser::Result account(const kelnor::Pubkey& key, const kelnor::Pubkey& owner, uint64_t lamports,
                         std::vector<uint8_t> data, uint64_t slot = 1) {
    geyser::ReplicaAccountInfoV3 info{key.bytes, lamports, owner.bytes, false, 0, data, slot * 10, nullptr};
    return plugin_->update_account({geyser::ReplicaAccountInfoVersions::Version::V0_0_3, &info}, slot, false);
  }

  geyser::Result transaction(const kelnor::SanitizedTransaction& tx, const geyser::TransactionStatusMeta& meta,
                             uint64_t slot) {
    geyser::ReplicaTransactionInfoV3 info{nullptr, false, &tx, &meta, 3, {}};
    return plugin_->notify_transaction({geyser::ReplicaTransactionInfoVersions::Version::V0_0_3, &info}, slot);
  }

  geyser::Result block(uint64_t slot) {
    geyser::ReplicaBlockInfoV4 b;
    b.slot = slot;
    b.parent_slot = slot - 1;
    b.blockhash = "hash";
    b.parent_blockhash = "parent";
    b.block_time = 1700000000;
    return plugin_->notify_block_metadata({geyser::ReplicaBlockInfoVersions::Version::V0_0_4, &b});
  }

 private:
  std::filesystem::path dir_;
  uint16_t port_;
  void* handle_ = nullptr;
  std::unique_ptr<geyser::GeyserPlugin> plugin_;
};

// ---- subscribing helpers ----

inline constexpr uint64_t kMarkerSlot = 1'000'000'000;

inline kelnor::Pubkey key(uint8_t b) {
  kelnor::Pubkey k;
  k.bytes.fill(b);
  k.bytes[31] = 0x5a;
  return k;
}

// Publishes marker slots until the subscriber sees one: its filters are then
// in force. Then drains what is still in flight (the markers, and whatever
// else arrives within a short while, even under continuous traffic).
inline bool is_marker(const zov::client::Event& e) {
  return e.kind == zov::client::Event::Kind::Message && e.message.slot() && e.message.slot()->slot == kMarkerSlot;
}

inline bool sync_with(PluginHost& host, zov::client::Subscriber& sub) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + 15s;
  bool seen = false;
  while (!seen && Clock::now() < deadline) {
    (void)host.slot(kMarkerSlot);
    for (auto until = Clock::now() + 50ms; !seen && Clock::now() < until;) {
      auto e = sub.next(5ms);
      seen = e && is_marker(*e);
    }
  }
  if (!seen) return false;
  for (auto quiet_until = Clock::now() + 200ms, stop = Clock::now() + 1s;
       Clock::now() < quiet_until && Clock::now() < stop;) {
    auto e = sub.next(5ms);
    if (e && is_marker(*e)) quiet_until = Clock::now() + 200ms;
  }
  return true;
}

// Slots, blocks, every account but those of the vote and stake programs, and
// every transaction with all its parts.
inline std::vector<zov_geyser_common::Filter> full_feed() {
  namespace common = zov_geyser_common;
  common::TransactionFilter all_transactions;
  all_transactions.output_type = {true, true, true, true};
  return {{common::filter_kind::Slot{}},
          {common::filter_kind::BlockMeta{}},
          {common::filter_kind::AccountsAll{}},
          {common::filter_kind::FilterTransaction{all_transactions}}};
}

// Message events until `n` arrived or `timeout` passed.
inline std::vector<zov::client::Event> collect(zov::client::Subscriber& sub, std::size_t n, std::chrono::milliseconds timeout = 10s) {
  std::vector<zov::client::Event> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    auto e = sub.next(50ms);
    if (e && e->kind == zov::client::Event::Kind::Message) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace e2e
