// Frames shared among subscribers: random workloads go through the real
// encoder, log and pumps to several subscribers with random filter lists, and
// each subscriber must receive exactly, in order, the frames that the first of
// its filters that accepts each event gives (that filter's transform of the
// event, encoded alone, with the dictionary set of the event's batch), in
// strict rotation over its data streams. Filters a subscriber adds later
// apply to the events its pump has not read yet when they arrive.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "../../common/tests/random_events.hpp"
#include "common/filters.hpp"
#include "common/message_compression.hpp"
#include "server/connection_pump.hpp"
#include "sdk/codec.hpp"
#include "server/event_encoder.hpp"
#include "stage_as_node.hpp"

namespace zov_geyser_server {
namespace {
namespace shared_frames {

namespace common = zov_geyser_common;
namespace fk = common::filter_kind;
using common::random_events::Gen;
using common::random_events::Pools;
using common::random_events::make_pools;
using common::random_events::random_event;

// Records every data frame, with the stream it went to.
class RecordingOutput final : public FrameOutput {
 public:
  explicit RecordingOutput(std::size_t streams) : streams_(streams) {}
  std::size_t data_stream_count() const override { return streams_; }
  bool has_dictionary_stream() const override { return false; }
  Write write_data(std::size_t stream, SharedBytes& frame) override {
    frames.emplace_back(stream, std::vector<uint8_t>(frame.span().begin(), frame.span().end()));
    written.fetch_add(1, std::memory_order_release);
    return Write::Written;
  }
  Write write_dictionary(SharedBytes&) override { return Write::Written; }
  asio::awaitable<bool> wait_window() override { co_return true; }

  std::vector<std::pair<std::size_t, std::vector<uint8_t>>> frames;
  std::atomic<std::size_t> written{0};

 private:
  std::size_t streams_;
};

common::AccountFilter account_filter(Gen& g, const Pools& p) {
  common::AccountFilter f;
  if (g.chance(60)) f.owner = g.pick(p.owners);
  if (!f.owner || g.chance(40)) {
    f.accounts.emplace();
    const std::size_t n = 1 + g.below(3);
    for (std::size_t i = 0; i < n; ++i) f.accounts->insert(g.pick(p.keys));
  }
  if (g.chance(50)) {
    f.filters.emplace();
    if (g.chance(50)) f.filters->push_back(common::account_filter_type::Datasize{g.below(13)});
    if (g.chance(60)) {
      common::account_filter_type::Memcmp m;
      m.filter.offset = g.below(8);
      std::vector<uint8_t> bytes(g.below(3), static_cast<uint8_t>(g.below(3)));
      m.filter.data = common::MemcmpFilterData{common::MemcmpFilterData::Bytes{std::move(bytes)}};
      f.filters->push_back(std::move(m));
    }
  }
  return f;
}

common::Filter random_filter(Gen& g, const Pools& p) {
  switch (g.below(8)) {
    case 0:
      return {fk::Slot{}};
    case 1:
      return {fk::BlockMeta{}};
    case 2:
      return {fk::AccountsAll{}};
    case 3:
      return {fk::DeletedAccounts{}};
    case 4:
      return {fk::Account{account_filter(g, p)}};
    case 5:
      if (g.chance(70)) return {fk::Account{account_filter(g, p)}};
      return {fk::AccountsExcluding{account_filter(g, p)}};
    default: {
      common::TransactionFilter t;
      if (g.chance(20)) t.signature = g.pick(p.signatures);
      if (g.chance(30)) t.filter_by_account = g.chance(50) ? g.pick(p.keys) : g.pick(p.owners);
      t.output_type = {g.chance(50), g.chance(50), g.chance(50), g.chance(50)};
      t.merge_accounts = g.chance(30);
      return {fk::FilterTransaction{std::move(t)}};
    }
  }
}

std::vector<common::Filter> random_filters(Gen& g, const Pools& p) {
  std::vector<common::Filter> out(1 + g.below(4));
  for (auto& f : out) f = random_filter(g, p);
  return out;
}

struct Subscriber {
  std::size_t streams = 1;
  // Filters sent before the first round, and those sent after round `after`.
  std::vector<common::Filter> first;
  std::vector<std::pair<std::size_t, std::vector<common::Filter>>> later;
  RecordingOutput* output = nullptr;
  std::unique_ptr<ConnectionPump> pump;

  // The list as the pump has it while it reads the events of `round`.
  std::vector<common::Filter> list_in(std::size_t round) const {
    std::vector<common::Filter> list = first;
    for (const auto& [after, filters] : later)
      if (after < round) list.insert(list.end(), filters.begin(), filters.end());
    return list;
  }
};

// A set numbered `id` whose transaction categories are compressed with a
// dictionary (its raw content), so that payloads name the set.
std::shared_ptr<const common::PreparedDictionaries> dictionary_set(uint64_t id) {
  common::Dictionaries set = common::Dictionaries::create(id);
  std::vector<uint8_t> content(2048);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 7 + id) % 5);
  for (auto type : {common::DictionaryType::TransactionMessage, common::DictionaryType::TransactionInnerInstructions})
    set.insert(type, common::CompressionDictionary::create(id, type, content));
  return std::make_shared<const common::PreparedDictionaries>(std::move(set));
}

// Hands `message` to the encoder as the node's threads do: staged as the
// record it stands for or, when `built`, as a message built already.
bool submit(EventEncoder& encoder, const common::MessagePtr& message, bool built) {
  const EventEncoder::Staged staged = built ? encoder.publish(message) : testing::stage_message(encoder, *message);
  return staged == EventEncoder::Staged::Taken;
}

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `io` until every subscriber's pump has written the frames it owes so
// far (`owed`): the log wakes parked pumps only after it publishes.
void settle_until_written(asio::io_context& io, const std::vector<Subscriber>& subscribers,
                          const std::vector<std::size_t>& owed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto done = [&] {
    for (std::size_t i = 0; i < subscribers.size(); ++i)
      if (subscribers[i].output->written.load(std::memory_order_acquire) < owed[i]) return false;
    return true;
  };
  for (settle(io); !done() && std::chrono::steady_clock::now() < deadline; settle(io))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(done());
}

void wait_published(EventLog& log, uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.published_seq() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(log.published_seq(), count);
}

TEST(SharedFramesTest, EachSubscriberGetsWhatItsFirstAcceptingFilterGivesEachEventAlone) {
  struct Case {
    const char* what;
    uint64_t seed;
    std::size_t rounds;
    std::size_t max_round_events;  // large rounds are encoded with the helpers
    // Each pump on a thread of its own, reading while the encoder appends
    // (its filters then all come first).
    bool threads = false;
  };
  const Case cases[] = {
      {"small batches", 1, 12, 20},
      {"large batches", 2, 6, 300},
      {"mixed", 3, 10, 120},
      {"mixed, another seed", 4, 10, 120},
      {"mixed, a third seed", 5, 10, 120},
      {"pumps on their own threads", 6, 10, 200, true},
      {"pumps on their own threads, another seed", 7, 10, 200, true},
  };
  const Pools pools = make_pools();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gen g(c.seed);
    asio::io_context io;
    auto log = std::make_shared<EventLog>(EventLog::Limits{1'000'000, 1ull << 30});
    EventEncoder encoder(log);
    // Without threads each round is encoded with a set of its own, and its
    // shapes may be built after the next set is current.
    auto dictionaries = dictionary_set(1);
    auto prepared = std::make_shared<EventEncoder::PreparedHolder>(dictionaries);
    encoder.start(prepared, std::nullopt);
    std::vector<std::shared_ptr<const common::PreparedDictionaries>> set_of;

    std::vector<Subscriber> subscribers(6);
    // With threads: one context and thread per subscriber.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (auto& s : subscribers) {
      s.streams = 1 + g.below(3);
      s.first = random_filters(g, pools);
      // A slot filter in front keeps the pump reading to the log's head at
      // every round (each round ends with a slot), so that the filters it
      // adds later meet the events of the rounds after.
      const bool adds_later = !c.threads && g.chance(50);
      if (adds_later) {
        s.first.insert(s.first.begin(), common::Filter{fk::Slot{}});
        const std::size_t additions = 1 + g.below(2);
        for (std::size_t i = 0; i < additions; ++i) s.later.emplace_back(g.below(c.rounds), random_filters(g, pools));
      }
      auto out = std::make_unique<RecordingOutput>(s.streams);
      s.output = out.get();
      s.pump = std::make_unique<ConnectionPump>(log, log->cursor_at_head(), std::move(out), 0);
      s.pump->add_filters(s.first);
      asio::io_context* on = &io;
      if (c.threads) {
        contexts.push_back(std::make_unique<asio::io_context>());
        on = contexts.back().get();
        guards.push_back(asio::make_work_guard(*on));
      }
      asio::co_spawn(*on, s.pump->run(), [](std::exception_ptr e, ConnectionPump::End) {
        if (e) std::rethrow_exception(e);
      });
    }
    for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
    settle(io);

    // Each event, with its round and its dictionary set.
    std::vector<common::MessagePtr> events;
    std::vector<std::size_t> round_of;
    std::vector<std::size_t> owed(subscribers.size());  // frames each pump writes for the events so far
    uint64_t n = 1;
    for (std::size_t round = 0; round < c.rounds; ++round) {
      if (!c.threads && round > 0) {
        dictionaries = dictionary_set(round + 1);
        prepared->store(dictionaries);
      }
      const std::size_t count = g.below(c.max_round_events);
      for (std::size_t i = 0; i < count; ++i) {
        events.push_back(random_event(g, pools, n++));
        round_of.push_back(round);
        set_of.push_back(dictionaries);
        ASSERT_TRUE(submit(encoder, events.back(), g.chance(30)));
      }
      events.push_back(common::make_message(common::SlotMeta{n, n - 1, common::SlotStatus::Processed}));
      ++n;
      round_of.push_back(round);
      set_of.push_back(dictionaries);
      ASSERT_EQ(encoder.publish(events.back()), EventEncoder::Staged::Taken);
      if (c.threads) continue;
      wait_published(*log, events.size());
      for (std::size_t si = 0; si < subscribers.size(); ++si) {
        const std::vector<common::Filter> list = subscribers[si].list_in(round);
        for (std::size_t e = events.size() - count - 1; e < events.size(); ++e)
          owed[si] += common::first_accepting(list, *events[e]) != nullptr;
      }
      settle_until_written(io, subscribers, owed);
      for (auto& s : subscribers)
        for (auto& [after, filters] : s.later)
          if (after == round) s.pump->add_filters(filters);
      settle(io);
    }

    using Frames = std::vector<std::pair<std::size_t, std::vector<uint8_t>>>;
    // Each subscriber's list as it was when its pump read the event.
    std::vector<Frames> expected(subscribers.size());
    for (std::size_t si = 0; si < subscribers.size(); ++si) {
      const Subscriber& s = subscribers[si];
      for (std::size_t e = 0; e < events.size(); ++e) {
        const std::vector<common::Filter> list = s.list_in(round_of[e]);
        const common::Filter* f = common::first_accepting(list, *events[e]);
        if (!f) continue;
        auto shaped = f->transform(events[e]);
        auto frame = common::compress_message(*shaped, *set_of[e])->to_binary_stream();
        ASSERT_TRUE(frame);
        expected[si].emplace_back(expected[si].size() % s.streams, std::move(*frame));
      }
    }
    if (c.threads) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (std::size_t si = 0; si < subscribers.size(); ++si)
        while (subscribers[si].output->written.load(std::memory_order_acquire) < expected[si].size() &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (std::size_t i = 0; i < subscribers.size(); ++i)
        asio::post(*contexts[i], [pump = subscribers[i].pump.get()] { pump->stop(); });
      guards.clear();
      for (auto& t : threads) t.join();
    }
    for (std::size_t si = 0; si < subscribers.size(); ++si) {
      SCOPED_TRACE("subscriber " + std::to_string(si));
      const Frames& got = subscribers[si].output->frames;
      EXPECT_EQ(got.size(), expected[si].size());
      for (std::size_t i = 0; i < std::min(got.size(), expected[si].size()); ++i) {
        if (got[i] != expected[si][i]) {
          ADD_FAILURE() << "frame " << i << " of " << expected[si].size() << " differs";
          break;
        }
      }
    }
    for (auto& s : subscribers) s.pump->stop();
    settle(io);
    encoder.stop();
  }
}

}  // namespace shared_frames
}  // namespace
}  // namespace zov_geyser_server
