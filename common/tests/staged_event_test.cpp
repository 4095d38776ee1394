#include "common/staged_event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sdk/codec.hpp"

namespace zov_geyser_common {
namespace {

using Bytes = std::vector<uint8_t>;

struct Staged {
  const char* name;
  StagedKind kind;
  Bytes bytes;
};

std::vector<Staged> staged_events() {
  AccountData account;
  account.pubkey.bytes[0] = 1;
  account.account.lamports = 7;
  account.account.data = {1, 2, 3};
  account.write_version = 4;
  account.slot = 5;
  BlockMeta block;
  block.slot = 10;
  block.blockhash = "hash";
  Transaction transaction;
  transaction.slot_identifier = 9;
  transaction.signatures = {kelnor::TypedSignature(Bytes(64, 3))};
  return {
      {"account", StagedKind::Account, kelnor::codec::encode_to_vec(account).value()},
      {"slot", StagedKind::Slot, kelnor::codec::encode_to_vec(SlotMeta{10, 9, SlotStatus::Confirmed}).value()},
      {"block meta", StagedKind::BlockMeta, kelnor::codec::encode_to_vec(block).value()},
      {"transaction", StagedKind::Transaction, kelnor::codec::encode_to_vec(transaction).value()},
  };
}

// The encoder builds from exactly the bytes the node's side wrote: a staged
// entry whose value ends before its bytes do was not written by that side (a
// writer and a builder that disagree on the layout), and builds nothing
// rather than a message made of some of its bytes.
TEST(StagedEventTest, BuildsOnlyFromBytesThatHoldExactlyOneValue) {
  for (const Staged& s : staged_events()) {
    SCOPED_TRACE(s.name);
    const auto kind = static_cast<uint32_t>(s.kind);
    EXPECT_NE(build_staged(kind, s.bytes), nullptr);
    Bytes longer = s.bytes;
    longer.push_back(0);
    EXPECT_EQ(build_staged(kind, longer), nullptr);
    Bytes shorter(s.bytes.begin(), s.bytes.end() - 1);
    EXPECT_EQ(build_staged(kind, shorter), nullptr);
  }
}

}  // namespace
}  // namespace zov_geyser_common
