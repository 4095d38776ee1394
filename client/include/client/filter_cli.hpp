#pragma once
// The command-line options of `FilterOptions`, for every command that takes a
// subscriber's filters (the same flags, texts and meaning everywhere).
// Header-only: CLI11 is. Binds the options to `f`, which must outlive `app`'s parsing.

#include <CLI/CLI.hpp>

#include "client/filter_options.hpp"

namespace zov::client {

inline void add_filter_options(CLI::App& app, FilterOptions& f) {
  app.add_flag("--slots", f.slots, "slot status changes");
  app.add_flag("--blocks", f.blocks, "block metadata");
  app.add_flag("--all-accounts", f.all_accounts, "every account update except vote and stake accounts");
  app.add_flag("--deleted-accounts", f.deleted_accounts, "account updates with 0 lamports");
  app.add_option("--owner", f.owners, "accounts owned by this program (base58); repeatable");
  app.add_option("--address-filter", f.addresses, "accounts at this address (base58); repeatable");
  app.add_option("--datasize", f.datasize, "with --owner: data exactly this long");
  app.add_option("--memcmp", f.memcmp, "with --owner: OFFSET:BASE58 bytes at the offset; repeatable");
  app.add_flag("--exclude", f.exclude, "invert the account filter: everything it does not match");
  app.add_flag("--transactions", f.all_transactions, "every transaction");
  app.add_option("--tx-account", f.tx_accounts, "transactions listing this account (base58); repeatable");
  app.add_option("--tx-signature", f.tx_signatures, "the transaction with this first signature; repeatable");
  app.add_option("--details", f.details, "transaction parts: all, none, or message,inner,return,steps")
      ->capture_default_str();
  app.add_flag("--merge-accounts", f.merge_accounts, "with transaction filters: also account updates");
}

}  // namespace zov::client
