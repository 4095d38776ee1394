#pragma once
// Subscription filters: the program addresses they treat specially and the
// rule by which a connection's filter list decides. The filter records and
// their operations (`Filter::allows`, `Filter::transform`,
// `AccountFilter::allows`) are declared with the wire records in types.hpp and
// implemented in filters.cpp.
//
// All of it is pure: no state between messages, safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/channel_message.hpp"
#include "common/types.hpp"

namespace zov_geyser_common {

namespace detail {

// Reached only when a base58 literal below is not valid; being an ordinary
// function, calling it turns a bad literal into a compile error.
inline void invalid_base58_pubkey_literal() {}

consteval int base58_digit(char c) {
  constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    if (kAlphabet[i] == c) return static_cast<int>(i);
  return -1;
}

// The address whose base58 text is `text`, decoded at compile time.
consteval Pubkey pubkey_from_base58_literal(std::string_view text) {
  std::array<uint8_t, 32> bytes{};
  for (char c : text) {
    int digit = base58_digit(c);
    if (digit < 0) invalid_base58_pubkey_literal();
    unsigned carry = static_cast<unsigned>(digit);
    for (std::size_t i = bytes.size(); i-- > 0;) {
      carry += 58u * bytes[i];
      bytes[i] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    if (carry != 0) invalid_base58_pubkey_literal();  // more than 32 bytes
  }
  // Each leading '1' stands for one leading zero byte, and only those do.
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  if (ones != zeros) invalid_base58_pubkey_literal();
  return Pubkey{bytes};
}

}  // namespace detail

// The chain's built-in vote and stake programs. `AccountsAll` skips the
// accounts they own.
inline constexpr Pubkey VOTE_PROGRAM_ID =
    detail::pubkey_from_base58_literal("Vote111111111111111111111111111111111111111");
inline constexpr Pubkey STAKE_PROGRAM_ID =
    detail::pubkey_from_base58_literal("Stake11111111111111111111111111111111111111");

// The filter that decides for `message`: the first of `filters`, in list
// order, that allows it; nullptr when none does (the message is not sent).
// The caller then sends `first_accepting(...)->transform(message)`.
const Filter* first_accepting(std::span<const Filter> filters, const Message& message);

// The kinds of message (account update, slot, block metadata, transaction)
// as bits of a mask: what a message is, and what a filter can ever accept.
using KindMask = std::uint8_t;
inline KindMask kind_of(const Message& message) { return static_cast<KindMask>(1u << message.value.index()); }
KindMask kinds_accepted(const Filter& filter);

// What the filters most often ask of a message, gathered once where the
// message is built: the many connections that filter it then decide most
// filters without reading the message itself, which lies elsewhere in memory.
struct MessageFacts {
  std::uint8_t kind = 0;       // the message's variant index
  bool vote_or_stake = false;  // an account owned by the vote or the stake program
  bool deleted = false;        // an account with no lamports left
  static MessageFacts of(const Message& message);
};

// A connection's filter list, compiled so that its cost per message does not
// grow with the addresses it lists: the addresses of all account filters are
// looked up in one hash table. `first_accepting` gives the same filter as
// the free function on the same list. Filters are only ever appended.
class FilterSet {
 public:
  void add(std::vector<Filter> filters);
  const Filter* first_accepting(const Message& message) const;
  // The same, with `facts` those of `message`.
  const Filter* first_accepting(const Message& message, const MessageFacts& facts) const;
  bool empty() const { return filters_.empty(); }
  // The kinds of message some filter of the list can accept.
  KindMask kinds() const { return kinds_; }
  std::size_t size() const { return filters_.size(); }
  // Addresses listed by the account filters, each counted once.
  std::size_t listed_addresses() const { return listed_.size(); }

 private:
  std::vector<Filter> filters_;
  // Address -> index of the first account filter that lists it.
  std::unordered_map<Pubkey, std::size_t> listed_;
  // Indexes of the filters to try in order: all but the account filters that
  // only list addresses.
  std::vector<std::size_t> scanned_;
  KindMask kinds_ = 0;
};

// Which shape `filter` gives `message` (one it allows): 0 when it sends the
// message as it is, else one of kShapeCount - 1 keys, one per combination of
// transaction parts it strips. Messages of one shape have one encoding, so a
// shape's frame can be built once for every subscriber.
inline constexpr std::size_t kShapeCount = 17;
std::size_t shape_of(const Filter& filter, const Message& message);

}  // namespace zov_geyser_common
