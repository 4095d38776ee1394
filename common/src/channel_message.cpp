/*
 * Looks an account up among the static keys of a transaction's message; without a message, nothing
 * matches.
 */
#include "common/channel_message.hpp"

#include <algorithm>

namespace zov_geyser_common {

bool Transaction::references_account(const Pubkey& account) const {
  if (!message) return false;
  auto keys = message->static_account_keys();
  return std::find(keys.begin(), keys.end(), account) != keys.end();
}

}  // namespace zov_geyser_common
