#include "relay/jetstream_source.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/filters.hpp"
#include "relay/event_record.hpp"
#include "relay/nats_handles.hpp"

namespace zov::relay {

namespace common = zov_geyser_common;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// "YYYY-MM-DDTHH:MM:SSZ" as nanoseconds since the epoch.
std::optional<uint64_t> parse_utc_time(std::string_view text) {
  std::string copy(text);
  std::tm tm{};
  char zone = 0;
  int consumed = 0;
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &zone, &consumed) != 7 ||
      zone != 'Z' || static_cast<std::size_t>(consumed) != copy.size())
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t seconds = timegm(&tm);
  if (seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(seconds) * kNanosPerSecond;
}

// The subject one filter needs.
std::string subject_of(const common::Filter& filter, std::string_view p) {
  const std::string all_accounts = fmt::format("{}.account.>", p);
  return std::visit(
      [&](const auto& f) -> std::string {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, common::filter_kind::Slot>) {
          return fmt::format("{}.slot.>", p);
        } else if constexpr (std::is_same_v<F, common::filter_kind::BlockMeta>) {
          return fmt::format("{}.block", p);
        } else if constexpr (std::is_same_v<F, common::filter_kind::FilterTransaction>) {
          // With merge_accounts the filter selects account updates too.
          return f.filter.merge_accounts ? fmt::format("{}.>", p) : fmt::format("{}.tx.>", p);
        } else if constexpr (std::is_same_v<F, common::filter_kind::Account>) {
          // An account filter selects by owner or by address, either one.
          const auto& a = f.filter;
          const bool no_address = !a.accounts || a.accounts->empty();
          if (a.owner && no_address) return fmt::format("{}.account.{}.>", p, a.owner->to_base58());
          if (!a.owner && a.accounts && a.accounts->size() == 1)
            return fmt::format("{}.account.*.{}", p, a.accounts->begin()->to_base58());
          return all_accounts;
        } else {
          return all_accounts;  // all, deleted and excluding account filters
        }
      },
      filter.value);
}

std::string slot_header(natsMsg* msg) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, kSlotHeader, &value) != NATS_OK || !value) return {};
  return value;
}

}  // namespace

std::expected<SourceStart, std::string> parse_source_start(std::string_view text) {
  if (text == "new") return SourceStart{SourceStart::Kind::Newest, 0};
  if (text == "all") return SourceStart{SourceStart::Kind::All, 0};
  auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view kind = text.substr(0, colon), value = text.substr(colon + 1);
    if (kind == "seq")
      if (auto v = parse_u64(value); v && *v > 0) return SourceStart{SourceStart::Kind::Sequence, *v};
    if (kind == "slot")
      if (auto v = parse_u64(value)) return SourceStart{SourceStart::Kind::Slot, *v};
    if (kind == "time")
      if (auto v = parse_utc_time(value)) return SourceStart{SourceStart::Kind::Time, *v};
  }
  return std::unexpected(fmt::format(
      "invalid start `{}`, expected new, all, seq:N (N >= 1), slot:S or time:YYYY-MM-DDTHH:MM:SSZ", text));
}

std::string subject_filter_for(const std::vector<common::Filter>& filters, std::string_view prefix) {
  std::set<std::string> subjects;
  for (const auto& f : filters) subjects.insert(subject_of(f, prefix));
  if (subjects.size() == 1) return *subjects.begin();
  const std::string accounts = fmt::format("{}.account.", prefix);
  bool only_accounts = !subjects.empty();
  for (const auto& s : subjects) only_accounts = only_accounts && s.starts_with(accounts);
  return only_accounts ? accounts + ">" : fmt::format("{}.>", prefix);
}

struct JetStreamSource::Impl {
  SourceOptions options;
  std::string subject;
  NatsConnectionPtr connection;
  JetStreamPtr js;
  NatsSubscriptionPtr sub;
  // Subscriptions given up on an open connection, freed once its reader
  // thread is known to have passed them (see retire_subscription).
  std::vector<NatsSubscriptionPtr> retired;
  natsMsgList batch{};
  int position = 0;
  // Ephemeral consumers: where a consumer created again starts (the stream
  // sequence after the last message handed out or passed over), and when the
  // consumer was last seen (created, looked up, or messages fetched from it).
  uint64_t next_sequence = 0;
  Clock::time_point seen_at;

  ~Impl() { close(); }

  // The first stream sequence whose slot header is at least `slot`.
  std::expected<uint64_t, std::string> sequence_of_slot(uint64_t slot) {
    jsStreamInfo* raw = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&raw, js.get(), options.stream.c_str(), nullptr, &js_error);
    StreamInfoPtr info(raw);
    if (s != NATS_OK) return std::unexpected(nats_failure("stream information", s, js_error));
    uint64_t lo = info->State.FirstSeq, hi = info->State.LastSeq + 1;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      natsMsg* found = nullptr;
      s = js_GetMsg(&found, js.get(), options.stream.c_str(), mid, nullptr, &js_error);
      NatsMsgPtr msg(found);
      // A removed message counts as earlier than the slot.
      const auto at = s == NATS_OK ? parse_u64(slot_header(msg.get())) : std::optional<uint64_t>{};
      if (s != NATS_OK && s != NATS_NOT_FOUND) return std::unexpected(nats_failure("reading the stream", s, js_error));
      if (!at || *at < slot)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  bool durable_exists() {
    if (options.durable.empty()) return false;
    jsConsumerInfo* raw = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    natsStatus s =
        js_GetConsumerInfo(&raw, js.get(), options.stream.c_str(), options.durable.c_str(), nullptr, &js_error);
    ConsumerInfoPtr info(raw);
    return s == NATS_OK;
  }

  bool ephemeral() const { return options.durable.empty(); }

  // `resume_at` > 0: an ephemeral consumer created again, from that sequence.
  std::expected<void, std::string> subscribe(uint64_t resume_at = 0) {
    jsSubOptions sub_options;
    jsSubOptions_Init(&sub_options);
    sub_options.Stream = options.stream.c_str();
    sub_options.Config.AckPolicy = js_AckExplicit;
    if (ephemeral())
      sub_options.Config.InactiveThreshold =
          std::chrono::duration_cast<std::chrono::nanoseconds>(options.inactive_threshold).count();
    if (resume_at > 0) {
      sub_options.Config.DeliverPolicy = js_DeliverByStartSequence;
      sub_options.Config.OptStartSeq = resume_at;
    } else if (!durable_exists()) {
      // An existing durable consumer keeps its position; its start is not restated.
      auto& c = sub_options.Config;
      switch (options.start.kind) {
        case SourceStart::Kind::Newest: c.DeliverPolicy = js_DeliverNew; break;
        case SourceStart::Kind::All: c.DeliverPolicy = js_DeliverAll; break;
        case SourceStart::Kind::Sequence:
          c.DeliverPolicy = js_DeliverByStartSequence;
          c.OptStartSeq = options.start.value;
          break;
        case SourceStart::Kind::Time:
          // To the second: with libnats 3.4.1 and nats-server 2.9 a start
          // time with a fraction of a second was now and then taken as a
          // later one (the consumer skipped events); whole seconds never were.
          c.DeliverPolicy = js_DeliverByStartTime;
          c.OptStartTime = static_cast<int64_t>(options.start.value / kNanosPerSecond * kNanosPerSecond);
          break;
        case SourceStart::Kind::Slot: {
          auto seq = sequence_of_slot(options.start.value);
          if (!seq) return std::unexpected(seq.error());
          c.DeliverPolicy = js_DeliverByStartSequence;
          c.OptStartSeq = *seq;
          break;
        }
      }
    }
    natsSubscription* raw = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    natsStatus s = js_PullSubscribe(&raw, js.get(), subject.c_str(),
                                    options.durable.empty() ? nullptr : options.durable.c_str(), nullptr,
                                    &sub_options, &js_error);
    if (s != NATS_OK)
      return std::unexpected(nats_failure(fmt::format("consumer on {} of stream {}", subject, options.stream), s,
                                          js_error));
    sub.reset(raw);
    seen_at = Clock::now();
    if (!ephemeral()) return {};
    // Where the consumer starts, for the one that may replace it.
    jsConsumerInfo* info_raw = nullptr;
    s = natsSubscription_GetConsumerInfo(&info_raw, sub.get(), nullptr, &js_error);
    ConsumerInfoPtr info(info_raw);
    if (s != NATS_OK) return std::unexpected(nats_failure(fmt::format("consumer on {}", subject), s, js_error));
    next_sequence = info->Delivered.Stream + 1;
    return {};
  }

  // An ephemeral consumer not seen for a quarter of its inactivity threshold
  // is looked up, waiting at most `wait`, and created again if the server
  // removed it. A look-up not answered in time lets the fetch go ahead; the
  // next fetch asks again.
  std::expected<void, std::string> renew_if_removed(std::chrono::milliseconds wait) {
    if (!ephemeral() || Clock::now() - seen_at < options.inactive_threshold / 4) return {};
    jsOptions lookup;
    jsOptions_Init(&lookup);
    lookup.Wait = std::max<int64_t>(wait.count(), 1);
    jsConsumerInfo* raw = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    natsStatus s = natsSubscription_GetConsumerInfo(&raw, sub.get(), &lookup, &js_error);
    ConsumerInfoPtr info(raw);
    if (s == NATS_OK) {
      seen_at = Clock::now();
      return {};
    }
    const bool removed = s == NATS_NOT_FOUND || js_error == JSConsumerNotFoundErr;
    if (!removed) return {};
    retire_subscription();
    return subscribe(next_sequence);
  }

  // libnats' reader thread looks a subscription up under the connection's
  // lock and takes the subscription's own lock after letting go of that one,
  // holding no reference: a subscription freed in between (a fetch's expiry
  // or anything else for its inbox arriving just then) crashes that thread.
  // Unsubscribed, it is no longer found; once a flush is answered, the reader
  // has handled everything that arrived before, and it is freed. A flush not
  // answered keeps it until the next one, or until the connection is closed.
  // Unsubscribing also deletes the consumer libnats created, which the server
  // removed already: it answers that at once, and nothing is made of it.
  void retire_subscription() {
    (void)natsSubscription_Unsubscribe(sub.get());
    retired.push_back(std::move(sub));
    if (natsConnection_FlushTimeout(connection.get(), 2000) == NATS_OK) retired.clear();
  }

  // A removed consumer answers no fetch: an ephemeral one's long wait is cut
  // into fetches with a look-up between them.
  std::chrono::milliseconds longest_fetch() const {
    if (!ephemeral()) return std::chrono::milliseconds::max();
    return std::max(options.inactive_threshold / 4, std::chrono::milliseconds(1));
  }

  void close() {
    for (int i = position; i < batch.Count; ++i)
      if (batch.Msgs[i]) natsMsg_Nak(batch.Msgs[i], nullptr);
    if (batch.Msgs) natsMsgList_Destroy(&batch);
    batch = {};
    position = 0;
    if (connection) natsConnection_FlushTimeout(connection.get(), 2000);
    // The connection is closed first: its reader thread, which hands what
    // still arrives for the subscription (a fetch expiring on the server, a
    // message given back above and sent again) to it without holding it,
    // has ended before the subscription is freed. Destroyed, not
    // unsubscribed: a durable consumer stays on the server.
    if (connection) natsConnection_Close(connection.get());
    sub.reset();
    retired.clear();
    js.reset();
    connection.reset();
  }
};

JetStreamSource::JetStreamSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JetStreamSource::~JetStreamSource() = default;
void JetStreamSource::close() { impl_->close(); }
const std::string& JetStreamSource::subject_filter() const { return impl_->subject; }

std::expected<std::unique_ptr<JetStreamSource>, std::string> JetStreamSource::open(SourceOptions options) {
  if (options.filters.empty()) return std::unexpected(std::string("no filters: nothing would be selected"));
  if (options.durable.find_first_of(".*> ") != std::string::npos)
    return std::unexpected(fmt::format("invalid durable name `{}`: no '.', '*', '>' or spaces", options.durable));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->subject = subject_filter_for(impl->options.filters, impl->options.subject_prefix);
  auto nats_options = connection_options(impl->options.nats_urls, "zov-geyser-jetstream-subscribe");
  if (!nats_options) return std::unexpected(nats_options.error());
  const auto deadline = Clock::now() + impl->options.connect_timeout;
  for (;;) {
    natsConnection* raw = nullptr;
    natsStatus s = natsConnection_Connect(&raw, nats_options->get());
    if (s == NATS_OK) {
      impl->connection.reset(raw);
      break;
    }
    if (Clock::now() >= deadline)
      return std::unexpected(nats_failure(fmt::format("connecting to {}", printable_urls(impl->options.nats_urls)), s));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  jsCtx* js = nullptr;
  if (auto s = natsConnection_JetStream(&js, impl->connection.get(), nullptr); s != NATS_OK)
    return std::unexpected(nats_failure("JetStream context", s));
  impl->js.reset(js);
  if (auto subscribed = impl->subscribe(); !subscribed) return std::unexpected(subscribed.error());
  return std::unique_ptr<JetStreamSource>(new JetStreamSource(std::move(impl)));
}

std::expected<SourcedEvent, SourceError> JetStreamSource::next(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  if (!d.sub) return std::unexpected(SourceError{SourceError::Kind::Failed, "the source is closed"});
  const auto deadline = Clock::now() + timeout;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  for (;;) {
    if (d.position >= d.batch.Count) {
      if (d.batch.Msgs) natsMsgList_Destroy(&d.batch);
      d.batch = {};
      d.position = 0;
      if (left().count() <= 0) return std::unexpected(SourceError{SourceError::Kind::Timeout, {}});
      if (auto renewed = d.renew_if_removed(std::min(left(), d.longest_fetch())); !renewed)
        return std::unexpected(SourceError{SourceError::Kind::Failed, renewed.error()});
      const auto wait = std::min(left(), d.longest_fetch());
      if (wait.count() <= 0) return std::unexpected(SourceError{SourceError::Kind::Timeout, {}});
      jsErrCode js_error = static_cast<jsErrCode>(0);
      natsStatus s = natsSubscription_Fetch(&d.batch, d.sub.get(), d.options.batch, wait.count(), &js_error);
      if (s == NATS_OK && d.batch.Count > 0) d.seen_at = Clock::now();
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK)
        return std::unexpected(SourceError{SourceError::Kind::Failed, nats_failure("fetching", s, js_error)});
      continue;
    }
    NatsMsgPtr msg(d.batch.Msgs[d.position]);
    d.batch.Msgs[d.position] = nullptr;
    ++d.position;
    natsMsg_Ack(msg.get(), nullptr);

    jsMsgMetaData* raw_meta = nullptr;
    MsgMetaDataPtr meta(natsMsg_GetMetaData(&raw_meta, msg.get()) == NATS_OK ? raw_meta : nullptr);
    if (meta) d.next_sequence = meta->Sequence.Stream + 1;
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg.get()));
    const auto size = static_cast<std::size_t>(natsMsg_GetDataLength(msg.get()));
    auto message = decode_event_body({data, size});
    if (!message)
      return std::unexpected(SourceError{
          SourceError::Kind::Skipped,
          fmt::format("message {} on {}: {}", meta ? meta->Sequence.Stream : 0, natsMsg_GetSubject(msg.get()),
                      message.error())});
    const common::Filter* filter = common::first_accepting(d.options.filters, *message);
    if (!filter) {
      if (Clock::now() >= deadline) return std::unexpected(SourceError{SourceError::Kind::Timeout, {}});
      continue;
    }
    auto shaped = filter->transform(std::make_shared<const common::Message>(std::move(*message)));
    return SourcedEvent{*shaped, meta ? meta->Sequence.Stream : 0, natsMsg_GetSubject(msg.get()), size};
  }
}

}  // namespace zov::relay
