// The loaded plugin streaming to subscribers over a path that loses,
// duplicates and reorders datagrams, while dictionaries are trained and
// published: every subscriber still gets every event its filters take, in
// the order of its stream, without a gap or a fault.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "common/types.hpp"
#include "plugin_host.hpp"

namespace e2e {
namespace {

namespace common = zov_geyser_common;
using zov::client::Event;
using zov::client::Subscriber;
using Clock = std::chrono::steady_clock;

// A UDP relay on loopback between subscribers and the server. Each client
// address gets a socket of its own towards the server. Every datagram, in
// either direction, is dropped, duplicated or held back a few milliseconds
// (so that later ones overtake it) by a seeded random draw.
class LossyRelay {
 public:
  // Loss and duplication are drawn once per datagram, delay once per copy, so one copy of a
  // duplicated datagram can leave at once while the other is held.
  struct Faults {
    double loss = 0.03;
    double duplicate = 0.01;
    double delay = 0.03;
    std::chrono::milliseconds max_delay{8};
  };

  LossyRelay(asio::ip::udp::endpoint server, Faults faults, uint32_t seed)
      : server_(server), faults_(faults), random_(seed) {
    // The socket is bound to port 0, so the kernel picks the port and getsockname reads it back.
    // Both front_ and port_ must be set before the thread starts, because run() polls front_ from
    // its first pass.
    front_ = bound_socket();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    // The thread has to end before the sockets are closed, since run() polls and sends on them.
    // Its poll waits 1 ms at most, so it notices stop_ soon. Datagrams still held at that point
    // are never sent.
    stop_ = true;
    thread_.join();
    ::close(front_);
    for (auto& [from, fd] : upstream_) ::close(fd);
  }

  asio::ip::udp::endpoint address() const { return {asio::ip::address_v4::loopback(), port_}; }
  uint64_t dropped() const { return dropped_; }
  uint64_t duplicated() const { return duplicated_; }
  uint64_t delayed() const { return delayed_; }

 private:
  // Owns a copy of the payload, because run() overwrites its one receive buffer with the next
  // datagram.
  struct Held {
    Clock::time_point at;
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
  };

  static int bound_socket() {
    // Non-blocking, so that the receive loop in run() ends when the socket is empty instead of
    // hanging there.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
  }

  sockaddr_in server_address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_.port());
    return a;
  }

  // The address fills the bits above the 16-bit port, so clients that all sit on loopback still
  // get different keys through their ports.
  static uint64_t key_of(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

  // Passes one datagram on, or not, or twice, now or a little later.
  void forward(int fd, const sockaddr_in& to, const uint8_t* data, std::size_t size) {
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    // A draw lies in [0, 1), so a probability of 0 never applies and one of 1 always does.
    if (draw(random_) < faults_.loss) {
      ++dropped_;
      return;
    }
    const int copies = draw(random_) < faults_.duplicate ? 2 : 1;
    duplicated_ += copies - 1;
    for (int c = 0; c < copies; ++c) {
      if (draw(random_) < faults_.delay) {
        ++delayed_;
        // Both bounds are included: 1 to 8 ms by default. max_delay must be at least 1 ms, or the
        // range is invalid.
        std::uniform_int_distribution<int> ms(1, static_cast<int>(faults_.max_delay.count()));
        held_.push_back({Clock::now() + std::chrono::milliseconds(ms(random_)), fd, to,
                         std::vector<uint8_t>(data, data + size)});
      } else {
        (void)::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    }
  }

  void release_due() {
    const auto now = Clock::now();
    // held_ is in order of arrival, not of due time: a datagram held for 8 ms may stand before one
    // held for 1 ms, so the scan cannot stop at the first that is not yet due. What is released
    // goes straight to sendto and not through forward(), so it is not dropped or delayed a second
    // time.
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->at <= now) {
        (void)::sendto(it->fd, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                       sizeof it->to);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      // Rebuilt on each pass to take in clients that appeared during the last one. Entry 0 is the
      // front socket, and clients gets an empty entry 0 so that the same index fits both vectors.
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      std::vector<sockaddr_in> clients{sockaddr_in{}};
      for (auto& [k, fd] : upstream_) {
        fds.push_back({fd, POLLIN, 0});
        clients.push_back(client_of_.at(k));
      }
      // The 1 ms timeout keeps held datagrams moving and stop_ checked even when no traffic
      // arrives.
      if (::poll(fds.data(), fds.size(), 1) < 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // At most 64 datagrams per socket and pass, so a busy socket cannot starve the others or
        // the held datagrams. What is left makes poll report the socket again on the next pass.
        for (int burst = 0; burst < 64; ++burst) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          if (i == 0) {
            auto k = key_of(from);
            // The first datagram from an address opens its upstream socket, which gives the server
            // a separate peer address for each client. Replies on it are picked up from the next
            // pass on, when it joins the poll set.
            auto [it, fresh] = upstream_.try_emplace(k, -1);
            if (fresh) {
              it->second = bound_socket();
              client_of_[k] = from;
            }
            forward(it->second, server_address(), buf.data(), static_cast<std::size_t>(n));
          } else {
            // Replies leave through the front socket, so the client sees them come from the
            // address it sent to.
            forward(front_, clients[i], buf.data(), static_cast<std::size_t>(n));
          }
        }
      }
      release_due();
    }
  }

  asio::ip::udp::endpoint server_;
  Faults faults_;
  std::mt19937 random_;
  int front_ = -1;
  uint16_t port_ = 0;
  std::map<uint64_t, int> upstream_;
  // Holds the same keys as upstream_; run() looks them up with at(), which throws if one is
  // absent.
  std::map<uint64_t, sockaddr_in> client_of_;
  std::deque<Held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0}, duplicated_{0}, delayed_{0};
  std::thread thread_;
};

const kelnor::Pubkey& books_program() {
  static const auto k = *kelnor::Pubkey::from_base58("zovK8mPq3XtRwd6FhJ2nYcLs9VbGaE4uTrN7eZkMoBx");
  return k;
}

std::vector<uint8_t> lossy_book_data(uint64_t seed) {
  std::vector<uint8_t> d(600);
  d[0] = 2;
  // Only every 16th byte depends on the seed: for seed 3, byte 16 is 3 * 7 + 16 = 37. The rest is
  // the same in each account, which gives dictionary training content that repeats.
  for (std::size_t i = 1; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i % 16 == 0 ? seed * 7 + i : i % 5);
  return d;
}

// What one published step is: a slot, an account (every other one of the
// order-book program) and, every fourth step, a block.
enum Part : int { kSlot = 0, kAccount = 1, kBlock = 2 };
using Tag = std::pair<uint64_t, int>;  // (step, part)

bool is_book_step(uint64_t n) { return n % 2 == 0; }

// Reads the step number back from the field that the publishing loop put it in: the slot for slots
// and blocks, the lamports for accounts. Marker slots from sync_with belong to no step and give no
// tag.
std::optional<Tag> tag_of(const Event& e) {
  if (const auto* s = e.message.slot()) {
    if (s->slot == kMarkerSlot) return std::nullopt;
    return Tag{s->slot, kSlot};
  }
  if (const auto* a = e.message.account()) return Tag{a->account.lamports, kAccount};
  if (const auto* b = e.message.block_meta()) return Tag{b->slot, kBlock};
  return std::nullopt;
}

// While the reader threads run, each Reader belongs to its own thread. The test looks at the
// results only after joining them.
struct Reader {
  std::string name;
  std::vector<common::Filter> filters;
  // Must accept exactly what filters lets through: it decides both which arrivals are faults and
  // which events are expected.
  std::function<bool(const Tag&)> wants;
  zov::quic::TransportConfig transport = zov::quic::client_transport_defaults();
  std::unique_ptr<Subscriber> sub;
  std::set<Tag> got;
  std::vector<std::string> faults;  // duplicates, out of order, errors
  std::map<std::size_t, Tag> last_on_stream;
  uint64_t newest_set = 0;
  std::size_t zstd_payloads = 0;

  void take(const Event& e) {
    if (e.kind == Event::Kind::DictionaryUpdate) {
      // Stays 0 if no dictionary update ever arrives.
      newest_set = std::max(newest_set, e.dictionary_set_id);
      return;
    }
    for (const auto& p : e.payloads)
      zstd_payloads += std::holds_alternative<common::compression_kind::ZstdDictionary>(p.compression);
    auto t = tag_of(e);
    if (!t) return;
    if (!wants(*t)) faults.push_back("not asked for: step " + std::to_string(t->first));
    if (!got.insert(*t).second) faults.push_back("twice: step " + std::to_string(t->first));
    auto [it, fresh] = last_on_stream.try_emplace(e.stream_index, *t);
    if (!fresh) {
      // Tags compare by step, then by part, so the values of Part must follow the publishing
      // order: (4, kAccount) < (4, kBlock) < (5, kSlot). Order is checked within a stream only, as
      // different streams may overtake each other.
      if (!(it->second < *t))
        faults.push_back("out of order on stream " + std::to_string(e.stream_index) + ": step " +
                         std::to_string(t->first) + " after " + std::to_string(it->second.first));
      it->second = *t;
    }
  }
};

class LossyPathTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse, so the plugin goes first, while its directory still exists
  // and its log is still captured.
  StderrCapture log;
  TempDir dir;
  std::unique_ptr<PluginHost> host = std::make_unique<PluginHost>(dir.path());
};

TEST_F(LossyPathTest, EveryEventArrivesInStreamOrderDespiteLossDuplicatesAndReordering) {
  ServerOptions o;
  o.log_level = "info";
  // Trains every second from as few as 20 samples, so that new sets are published within the four
  // seconds of traffic.
  o.update_interval_secs = 1;
  o.min_samples_for_training = 20;
  ASSERT_TRUE(host->load(o));
  LossyRelay relay(host->address(), {}, /*seed=*/20240611);

  common::AccountFilter books;
  books.owner = books_program();
  std::vector<Reader> readers;
  // The lambda below hands out references into this vector. Growing past the reserved four would
  // invalidate them.
  readers.reserve(4);
  auto reader = [&readers](std::string name, std::vector<common::Filter> filters,
                           std::function<bool(const Tag&)> wants) -> Reader& {
    readers.emplace_back();
    readers.back().name = std::move(name);
    readers.back().filters = std::move(filters);
    readers.back().wants = std::move(wants);
    return readers.back();
  };
  reader("full feed", full_feed(), [](const Tag&) { return true; });
  reader("slots and books", {{common::filter_kind::Slot{}}, {common::filter_kind::Account{books}}},
         [](const Tag& t) { return t.second == kSlot || (t.second == kAccount && is_book_step(t.first)); });
  reader("slots and blocks", {{common::filter_kind::Slot{}}, {common::filter_kind::BlockMeta{}}},
         [](const Tag& t) { return t.second != kAccount; });
  // Short windows: the server waits for credit often, and the dictionary
  // stream competes with the data streams for it.
  auto& narrow = reader("full feed, short windows", full_feed(), [](const Tag&) { return true; });
  // 16 KiB per stream and 64 KiB for the connection: four full streams use up all the credit. Both
  // must be set before the connect loop below copies the transport settings.
  narrow.transport.stream_receive_window = 16 << 10;
  narrow.transport.receive_window = 64 << 10;

  for (auto& r : readers) {
    SCOPED_TRACE(r.name);
    zov::client::SubscriberOptions options;
    options.server = relay.address();
    options.connect_timeout = 5s;
    options.quic.transport = r.transport;
    auto s = Subscriber::connect(options);
    // The handshake crosses the lossy path too and may time out, so up to five attempts are made.
    for (int attempt = 1; attempt < 5 && !s.has_value(); ++attempt) s = Subscriber::connect(options);
    ASSERT_TRUE(s.has_value()) << s.error();
    r.sub = std::move(*s);
    ASSERT_TRUE(r.sub->send_filters(r.filters));
  }
  // Marker slots reach the readers already synced as well, so some may still arrive later; tag_of
  // skips them.
  for (auto& r : readers) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(sync_with(*host, *r.sub));
  }

  // Readers take events from here on; the node publishes from this thread.
  std::atomic<bool> stop{false};
  std::vector<std::atomic<std::size_t>> arrived(readers.size());
  std::vector<std::thread> threads;
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // would end the process. Declared after stop and threads, this is destroyed before them.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop, threads};
  for (std::size_t i = 0; i < readers.size(); ++i) {
    threads.emplace_back([&r = readers[i], &arrived = arrived[i], &stop] {
      while (!stop) {
        // The short timeout lets the thread notice stop when nothing arrives.
        auto e = r.sub->next(20ms);
        if (e) {
          r.take(*e);
          arrived = r.got.size();
        } else if (e.error().kind != zov::client::SubscriberError::Kind::Timeout) {
          r.faults.push_back("error on stream " + std::to_string(e.error().stream_index) + ": " + e.error().message);
          if (e.error().kind == zov::client::SubscriberError::Kind::Closed) return;
        }
      }
    });
  }

  constexpr uint64_t kSteps = 3000;
  const auto start = Clock::now();
  for (uint64_t n = 1; n <= kSteps; ++n) {
    ASSERT_TRUE(host->slot(n, n - 1));
    const auto& owner = is_book_step(n) ? books_program() : key(1);
    // The lamports carry the step number for tag_of. As 50 is even, n % 50 is even just when n is,
    // so each of the 50 addresses keeps one owner throughout.
    ASSERT_TRUE(host->account(key(static_cast<uint8_t>(n % 50)), owner, n, lossy_book_data(n), n));
    if (n % 4 == 0) {
      ASSERT_TRUE(host->block(n));
    }
    // About 750 steps a second: four seconds of traffic.
    std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1333));
  }

  // For 3000 steps this gives 6750 events for a full feed (3000 slots, 3000 accounts, 750 blocks),
  // 4500 for slots and books, and 3750 for slots and blocks.
  std::vector<std::set<Tag>> expected(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    for (uint64_t n = 1; n <= kSteps; ++n) {
      for (int part : {kSlot, kAccount, kBlock}) {
        if (part == kBlock && n % 4 != 0) continue;
        if (readers[i].wants({n, part})) expected[i].insert({n, part});
      }
    }
  }
  // Generous: lost datagrams are sent again after a probe timeout or two.
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    bool done = true;
    // Compares counts only, to know when to stop waiting; which events arrived is checked after
    // the join.
    for (std::size_t i = 0; i < readers.size(); ++i) done &= arrived[i].load() >= expected[i].size();
    if (done) break;
  }
  std::this_thread::sleep_for(200ms);  // anything that would come twice
  stop = true;
  for (auto& t : threads) t.join();
  threads.clear();

  // Without these the test could pass on a path that never misbehaved.
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_GT(relay.duplicated(), 0u);
  EXPECT_GT(relay.delayed(), 0u);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto& r = readers[i];
    SCOPED_TRACE(r.name);
    std::vector<Tag> missing;
    std::set_difference(expected[i].begin(), expected[i].end(), r.got.begin(), r.got.end(), std::back_inserter(missing));
    std::string streams;
    for (const auto& [index, last] : r.last_on_stream)
      streams += " " + std::to_string(index) + ":" + std::to_string(last.first);
    // The message is evaluated only on failure, so front() is never called on an empty vector.
    EXPECT_TRUE(missing.empty()) << missing.size() << " events missing, first: step " << missing.front().first
                                 << " part " << missing.front().second << "; last step on each stream:" << streams
                                 << "; newest set " << r.newest_set;
    EXPECT_TRUE(r.faults.empty()) << r.faults.size() << " faults, first: " << r.faults.front();
    EXPECT_GE(r.newest_set, 1u);  // a trained set was published during the run
  }
  // Reader 2 is left out because it takes no accounts, and those carry the repetitive data.
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_GT(readers[i].zstd_payloads, 0u) << readers[i].name;
  host->plugin().on_unload();
}

}  // namespace
}  // namespace e2e
