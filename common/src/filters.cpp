/*
 * Matches messages against filters and trims transactions to the parts a filter asks for.
 * `Filter::allows` is the full test of one filter, and the free `first_accepting` runs it down a
 * list in order. `FilterSet` gives the same answer with less work: `add` indexes account filters
 * by address and notes which filters need a scan, and the lookup settles what it can from
 * `MessageFacts` worked out once per message. A rule changed in `Filter::allows` must therefore
 * change in `decided_by_facts` and `kinds_accepted` too.
 */
#include "common/filters.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <variant>

#include "common/overloaded.hpp"

namespace zov_geyser_common {

namespace {

// Where `T` stands among the kinds of `Message::Variant`.
template <class T, std::size_t I = 0>
constexpr std::size_t variant_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Message::Variant>, T>) {
    return I;
  } else {
    return variant_index<T, I + 1>();
  }
}

// One data condition of an account filter, checked on the data where it lies.
bool condition_holds(const AccountFilterType& condition, std::span<const uint8_t> data) {
  return std::visit(
      Overloaded{
          [&](const account_filter_type::Datasize& d) { return data.size() == d.size; },
          [&](const account_filter_type::Memcmp& m) {
            const std::vector<uint8_t>& expected = m.filter.data.bytes();
            // The offset comes from a subscriber: check it before any arithmetic.
            if (m.filter.offset > data.size()) return false;
            // The check above keeps the cast lossless and `subspan` in range. An offset equal to
            // the size leaves an empty tail. With 10 bytes of data and offset 8, two expected
            // bytes can match and three cannot.
            const auto at = data.subspan(static_cast<std::size_t>(m.filter.offset));
            return at.size() >= expected.size() && std::equal(expected.begin(), expected.end(), at.begin());
          },
      },
      condition);
}

// Both conditions must hold when both are set. The signature is compared with the transaction's
// first one only, and a transaction with no signatures fails a signature filter.
bool transaction_matches(const TransactionFilter& filter, const Transaction& tx) {
  if (filter.signature && (tx.signatures.empty() || !(tx.signatures.front() == *filter.signature))) return false;
  if (filter.filter_by_account) return tx.references_account(*filter.filter_by_account);
  return true;
}

// Lets account updates through a transaction filter that merges them: every account when no
// account is named, otherwise those whose owner is the named account.
bool account_merged(const TransactionFilter& filter, const AccountData& account) {
  if (!filter.merge_accounts) return false;
  return !filter.filter_by_account || account.account.owner == *filter.filter_by_account;
}

// Whether `keep` removes any part that `tx` actually carries.
bool strips_something(const TransactionDetails& keep, const Transaction& tx) {
  const TransactionMeta& meta = tx.transaction_meta;
  return (!keep.original_message && tx.message) || (!keep.inner_instructions && meta.inner_instructions) ||
         (!keep.return_data && meta.return_data) || (!keep.batched_steps && tx.batched_steps_meta);
}

// A copy of `tx` holding only the parts `keep` asks for.
Transaction stripped_copy(const TransactionDetails& keep, const Transaction& tx) {
  const TransactionMeta& meta = tx.transaction_meta;
  Transaction out;
  out.slot_identifier = tx.slot_identifier;
  out.signatures = tx.signatures;
  if (keep.original_message) out.message = tx.message;
  out.is_vote = tx.is_vote;
  out.transaction_meta.error = meta.error;
  out.transaction_meta.fee = meta.fee;
  if (keep.inner_instructions) out.transaction_meta.inner_instructions = meta.inner_instructions;
  if (keep.return_data) out.transaction_meta.return_data = meta.return_data;
  out.transaction_meta.compute_units_consumed = meta.compute_units_consumed;
  out.index = tx.index;
  out.is_batched_transaction = tx.is_batched_transaction;
  if (keep.batched_steps) out.batched_steps_meta = tx.batched_steps_meta;
  return out;
}

}  // namespace

// An empty result means the owner doesn't settle it: no account update, no owner set, or another
// owner. Once the owner matches, the data conditions alone decide, and all of them must hold; no
// conditions, or an empty list, gives true.
std::optional<bool> AccountFilter::decided_by_owner(const Message& message) const {
  const AccountData* update = message.account();
  if (!update || !owner || *owner != update->account.owner) return std::nullopt;
  if (!filters) return true;
  std::span<const uint8_t> data(update->account.data);
  return std::all_of(filters->begin(), filters->end(),
                     [&](const AccountFilterType& condition) { return condition_holds(condition, data); });
}

bool AccountFilter::allows(const Message& message) const {
  // A matching owner whose data conditions fail gives false at once, even if the address is
  // listed. Addresses count only when the owner leaves the question open.
  if (auto decided = decided_by_owner(message)) return *decided;
  const AccountData* update = message.account();
  return update && accounts && accounts->contains(update->pubkey);
}

MessageFacts MessageFacts::of(const Message& message) {
  MessageFacts facts;
  facts.kind = static_cast<std::uint8_t>(message.value.index());
  if (const AccountData* update = message.account()) {
    facts.vote_or_stake = update->account.owner == VOTE_PROGRAM_ID || update->account.owner == STAKE_PROGRAM_ID;
    facts.deleted = update->account.lamports == 0;
  }
  return facts;
}

namespace {

// What `filter.allows(message)` gives, when `facts` (the message's) decide it.
std::optional<bool> decided_by_facts(const Filter& filter, const MessageFacts& facts) {
  // Each answer must equal what `Filter::allows` would give, since the scan acts on it without
  // asking further. An empty result means the message itself must be looked at, as for an account
  // update under `AccountsExcluding`.
  const bool account = facts.kind == variant_index<AccountData>();
  return std::visit(
      Overloaded{
          [&](const filter_kind::Account&) { return account ? std::nullopt : std::optional(false); },
          [&](const filter_kind::AccountsAll&) { return std::optional(account && !facts.vote_or_stake); },
          [&](const filter_kind::Slot&) { return std::optional(facts.kind == variant_index<SlotMeta>()); },
          [&](const filter_kind::BlockMeta&) { return std::optional(facts.kind == variant_index<BlockMeta>()); },
          [&](const filter_kind::FilterTransaction&) {
            return account || facts.kind == variant_index<Box<Transaction>>() ? std::nullopt : std::optional(false);
          },
          [&](const filter_kind::DeletedAccounts&) { return std::optional(account && facts.deleted); },
          [&](const filter_kind::AccountsExcluding&) { return account ? std::nullopt : std::optional(true); },
      },
      filter.value);
}

}  // namespace

bool Filter::allows(const Message& message) const {
  const AccountData* update = message.account();
  return std::visit(
      Overloaded{
          [&](const filter_kind::Account& f) { return f.filter.allows(message); },
          [&](const filter_kind::AccountsAll&) {
            return update && update->account.owner != VOTE_PROGRAM_ID && update->account.owner != STAKE_PROGRAM_ID;
          },
          [&](const filter_kind::Slot&) { return message.slot() != nullptr; },
          [&](const filter_kind::BlockMeta&) { return message.block_meta() != nullptr; },
          [&](const filter_kind::FilterTransaction& f) {
            if (const Transaction* tx = message.transaction()) return transaction_matches(f.filter, *tx);
            return update && account_merged(f.filter, *update);
          },
          [&](const filter_kind::DeletedAccounts&) { return update && update->account.lamports == 0; },
          [&](const filter_kind::AccountsExcluding& f) { return !update || !f.filter.allows(message); },
      },
      value);
}

MessagePtr Filter::transform(MessagePtr message) const {
  const auto* f = std::get_if<filter_kind::FilterTransaction>(&value);
  // Returns the pointer it was given, null included, whenever nothing is removed. The message may
  // be shared, so stripping builds a new one and leaves the original as it was.
  if (!f || !message) return message;
  const Transaction* tx = message->transaction();
  if (!tx || !strips_something(f->filter.output_type, *tx)) return message;
  return make_message(Box<Transaction>(stripped_copy(f->filter.output_type, *tx)));
}

KindMask kinds_accepted(const Filter& filter) {
  // The mask covers the kinds `allows` could accept and says nothing of owners or addresses: a set
  // bit means maybe, a clear one means no. Index 2, for example, gives 1 << 2 = 4.
  constexpr auto bit = [](std::size_t index) { return static_cast<KindMask>(1u << index); };
  constexpr KindMask kAccount = bit(variant_index<AccountData>());
  constexpr KindMask kTransaction = bit(variant_index<Box<Transaction>>());
  return std::visit(
      Overloaded{
          [&](const filter_kind::Account&) { return kAccount; },
          [&](const filter_kind::AccountsAll&) { return kAccount; },
          [&](const filter_kind::Slot&) { return bit(variant_index<SlotMeta>()); },
          [&](const filter_kind::BlockMeta&) { return bit(variant_index<BlockMeta>()); },
          // A transaction filter also takes the updates of the accounts it names.
          [&](const filter_kind::FilterTransaction&) { return static_cast<KindMask>(kAccount | kTransaction); },
          [&](const filter_kind::DeletedAccounts&) { return kAccount; },
          [&](const filter_kind::AccountsExcluding&) { return static_cast<KindMask>(0xff); },
      },
      filter.value);
}

void FilterSet::add(std::vector<Filter> filters) {
  for (auto& f : filters) {
    kinds_ |= kinds_accepted(f);
    // The position is taken before the push, and the filter is moved last because `account` points
    // into `f` until then. Positions carry on from earlier calls, so filters keep the order they
    // were added in.
    const std::size_t index = filters_.size();
    const auto* account = std::get_if<filter_kind::Account>(&f.value);
    if (account && account->filter.accounts) {
      // Keeps the first filter that lists an address; later ones are reached by the fallback at
      // the end of `first_accepting`.
      for (const Pubkey& key : *account->filter.accounts) listed_.try_emplace(key, index);
    }
    // An account filter with addresses but no owner can match only through the table, so the scan
    // leaves it out.
    if (!account || account->filter.owner) scanned_.push_back(index);
    filters_.push_back(std::move(f));
  }
}

const Filter* FilterSet::first_accepting(const Message& message) const {
  return first_accepting(message, MessageFacts::of(message));
}

const Filter* FilterSet::first_accepting(const Message& message, const MessageFacts& facts) const {
  // The size stands for "no filter lists this address".
  std::size_t listed = filters_.size();
  // `facts` must come from this same message: the kind is what makes it valid to dereference
  // `account()`.
  if (!listed_.empty() && facts.kind == variant_index<AccountData>()) {
    if (auto it = listed_.find(message.account()->pubkey); it != listed_.end()) listed = it->second;
  }
  // Only filters before `listed` can beat it, so the scan stops there. If filter 1 names an owner
  // and filter 2 lists the address, `listed` is 2, and filter 1 still wins when its owner and data
  // conditions hold.
  for (std::size_t index : scanned_) {
    if (index >= listed) break;
    const Filter& f = filters_[index];
    if (const std::optional<bool> decided = decided_by_facts(f, facts)) {
      if (*decided) return &f;
      continue;
    }
    if (const auto* account = std::get_if<filter_kind::Account>(&f.value)) {
      // Its addresses are in the table; here only its owner counts.
      if (account->filter.decided_by_owner(message).value_or(false)) return &f;
    } else if (f.allows(message)) {
      return &f;
    }
  }
  if (listed == filters_.size()) return nullptr;
  if (filters_[listed].allows(message)) return &filters_[listed];
  // The first filter that lists the address has the account's owner and data
  // conditions that fail (rare): the rest of the list decides.
  return zov_geyser_common::first_accepting(std::span(filters_).subspan(listed + 1), message);
}

std::size_t shape_of(const Filter& filter, const Message& message) {
  // Tells apart the forms `transform` can give one message: 0 is the message unchanged, and other
  // values encode which parts are kept.
  const auto* f = std::get_if<filter_kind::FilterTransaction>(&filter.value);
  if (!f) return 0;
  const Transaction* tx = message.transaction();
  if (!tx) return 0;
  const TransactionDetails& keep = f->filter.output_type;
  if (!strips_something(keep, *tx)) return 0;
  // Adding 1 keeps a copy with none of the four parts distinct from 0, the unchanged message.
  // Keeping the original message and the return data gives 1 + (1 | 4) = 6.
  return 1 + (std::size_t(keep.original_message) | std::size_t(keep.inner_instructions) << 1 |
              std::size_t(keep.return_data) << 2 | std::size_t(keep.batched_steps) << 3);
}

const Filter* first_accepting(std::span<const Filter> filters, const Message& message) {
  for (const Filter& filter : filters)
    if (filter.allows(message)) return &filter;
  return nullptr;
}

}  // namespace zov_geyser_common
