// The endpoint's routes: every ID is found whatever part it falls in, and
// IDs that share bytes are told apart.
#include "../src/route_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zov::quic::detail {
namespace {

TEST(RouteTableTest, FindsWhatWasAddedAndTellsApartIdsThatShareBytes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> cid;
    int route;
  };
  const std::vector<Case> cases = {
      {"an issued ID", {3, 1, 2, 3, 4, 5, 6, 7, 8}, 1},
      {"the same bytes but one more, a zero", {3, 1, 2, 3, 4, 5, 6, 7, 8, 0}, 2},
      {"the same bytes but one fewer", {3, 1, 2, 3, 4, 5, 6, 7}, 3},
      {"another part, the same rest", {4, 1, 2, 3, 4, 5, 6, 7, 8}, 4},
      {"a client's ID of the longest length", std::vector<uint8_t>(NGTCP2_MAX_CIDLEN, 9), 5},
      {"an empty ID", {}, 6},
  };
  for (const uint32_t parts : {1u, 3u, 14u}) {
    RouteTable<int> table(parts);
    for (const auto& c : cases) table.add(c.cid, c.route);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << parts << " parts");
      EXPECT_EQ(table.find(c.cid), c.route);
    }
    // Removing one leaves the others.
    table.remove(cases[0].cid);
    EXPECT_EQ(table.find(cases[0].cid), 0);
    EXPECT_EQ(table.find(cases[1].cid), 2);
    table.clear();
    EXPECT_EQ(table.find(cases[1].cid), 0);
  }
  // Longer than QUIC allows: never added, never found.
  RouteTable<int> table(2);
  const std::vector<uint8_t> too_long(NGTCP2_MAX_CIDLEN + 1, 1);
  table.add(too_long, 7);
  EXPECT_EQ(table.find(too_long), 0);
  EXPECT_EQ(table.find(std::vector<uint8_t>(NGTCP2_MAX_CIDLEN, 1)), 0);
}

}  // namespace
}  // namespace zov::quic::detail
