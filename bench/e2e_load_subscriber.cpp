/*
 * Connects one benchmark subscriber, receives on a thread of its own and tallies what arrives.
 * `connect` sends the filters and starts that thread, which fills the result until the connection
 * closes or a drain condition holds. `drain` just posts its limits through atomics and returns;
 * `finish` joins the thread before it takes the result. While the connection lives, `finish`
 * therefore blocks unless `drain` was called.
 */
#include "e2e_load_subscriber.hpp"

#include "e2e_load_keys.hpp"
#include "e2e_load_node.hpp"
#include "tools/account_pools.hpp"

namespace zov::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace common = zov_geyser_common;

common::Filter owner_filter(const kelnor::Pubkey& owner) {
  common::AccountFilter f;
  f.owner = owner;
  return common::Filter{common::filter_kind::Account{std::move(f)}};
}

// The order is that of `events_per_kind`; what is no account, slot or block metadata counts as a
// transaction, index 3.
std::size_t kind_index(const common::Message& m) {
  if (m.account()) return 0;
  if (m.slot()) return 1;
  if (m.block_meta()) return 2;
  return 3;
}

// A deadline 2 s ahead becomes `monotonic_ns()` plus 2'000'000'000, comparable with the stamps
// `receive` takes.
int64_t to_ns(Clock::time_point t) {
  // steady_clock is CLOCK_MONOTONIC here; shift by the offset measured now to be exact.
  return monotonic_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(t - Clock::now()).count();
}

}  // namespace

std::vector<common::Filter> every_event_filters() {
  common::TransactionFilter all_transactions;
  all_transactions.output_type = {true, true, true, true};
  return {
      common::Filter{common::filter_kind::AccountsAll{}},
      owner_filter(zov::tools::vote_program()),
      owner_filter(zov::tools::stake_program()),
      common::Filter{common::filter_kind::Slot{}},
      common::Filter{common::filter_kind::BlockMeta{}},
      common::Filter{common::filter_kind::FilterTransaction{all_transactions}},
  };
}

std::expected<std::unique_ptr<LoadSubscriber>, std::string> LoadSubscriber::connect(
    const asio::ip::udp::endpoint& server, std::vector<common::Filter> filters, uint64_t sample_every) {
  zov::client::SubscriberOptions options;
  options.server = server;
  options.connect_timeout = 3s;
  std::string last_error = "no attempt";
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto s = zov::client::Subscriber::connect(options);
    if (!s) {
      last_error = s.error();
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // Both outcomes return from here, so the filters are moved from once at most despite the loop;
    // a failed send is not retried.
    if (auto sent = (*s)->send_filters(std::move(filters)); !sent) return std::unexpected(sent.error());
    auto subscriber = std::unique_ptr<LoadSubscriber>(new LoadSubscriber(std::move(*s), sample_every));
    // The bare pointer stays good: the object lives on the heap, and its destructor joins a thread
    // still running.
    subscriber->receiver_ = std::thread([raw = subscriber.get()] { raw->receive(); });
    return subscriber;
  }
  return std::unexpected("cannot connect: " + last_error);
}

LoadSubscriber::LoadSubscriber(std::unique_ptr<zov::client::Subscriber> subscriber, uint64_t sample_every)
    : subscriber_(std::move(subscriber)), sample_every_(sample_every) {}

LoadSubscriber::~LoadSubscriber() {
  // After `finish` there is nothing to join. Otherwise a deadline of now ends the loop at a coming
  // check, before the members it uses are destroyed.
  if (receiver_.joinable()) {
    drain(0ms, Clock::now());
    receiver_.join();
  }
}

void LoadSubscriber::drain(std::chrono::milliseconds idle, Clock::time_point deadline) {
  idle_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count());
  deadline_ns_.store(to_ns(deadline));
  draining_.store(true);
}

SubscriberResult LoadSubscriber::finish() {
  if (receiver_.joinable()) receiver_.join();
  // Closed after the join, since the receiving thread calls `next` on it until it ends.
  subscriber_->close();
  return std::move(result_);
}

void LoadSubscriber::receive() {
  SubscriberResult& r = result_;
  int64_t last_activity = monotonic_ns();
  for (;;) {
    // The bounded wait lets a silent connection still reach the drain checks below.
    auto next = subscriber_->next(100ms);
    const int64_t now = monotonic_ns();
    if (next) {
      // Dictionary updates and probes also restart the idle time; undecodable frames and timeouts
      // do not.
      last_activity = now;
      const auto* slot = next->message.slot();
      if (next->kind == zov::client::Event::Kind::DictionaryUpdate) {
        ++r.dictionary_updates;
      } else if (slot && slot->slot == kProbeSlot) {
        probes_.fetch_add(1);
      } else {
        ++r.events;
        r.wire_bytes += next->frame_size;
        ++r.events_per_kind[kind_index(next->message)];
        r.last_event_ns = now;
        if (auto key = message_key(next->message); key && is_sampled(*key, sample_every_))
          r.samples.push_back({*key, now});
      }
    } else if (next.error().kind == zov::client::SubscriberError::Kind::Closed) {
      r.end = "closed: " + next.error().message;
      r.end_ns = now;
      return;
    } else if (next.error().kind == zov::client::SubscriberError::Kind::Undecodable) {
      ++r.undecodable;
    }
    if (!draining_.load(std::memory_order_relaxed)) continue;
    if (now >= deadline_ns_.load()) {
      r.end = "drain limit";
      r.end_ns = now;
      return;
    }
    if (now - last_activity >= idle_ns_.load()) {
      r.end = "idle";
      // The last arrival, not `now`, so the idle wait does not lengthen the measured time.
      r.end_ns = last_activity;
      return;
    }
  }
}

}  // namespace zov::bench
