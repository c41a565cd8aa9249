#include "communication_core/p2p/core/pending_call_table.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace communication_core {
namespace {

PendingSender sender() { return varnok_framework::oneshot<WireIncomingMessage>().first; }

TEST(PendingCallTable, TakeMatchesAddresseeAndKeysNeverRepeat) {
  PendingCallTable table;
  auto id = table.insert("peer-a", sender());
  ASSERT_TRUE(id);
  EXPECT_FALSE(table.take_sender("peer-b", *id));
  EXPECT_TRUE(table.contains("peer-a", *id));
  EXPECT_FALSE(table.contains("peer-b", *id));
  EXPECT_TRUE(table.take_sender("peer-a", *id));
  EXPECT_FALSE(table.take_sender("peer-a", *id));
  EXPECT_EQ(table.size(), 0u);

  std::unordered_set<uint64_t> seen{*id};
  for (int i = 0; i < 10000; ++i) {
    auto k = table.insert("peer-a", sender());
    ASSERT_TRUE(k);
    ASSERT_TRUE(seen.insert(*k).second);
    ASSERT_TRUE(table.take_sender("peer-a", *k));
    // An old key never addresses a later entry.
    ASSERT_FALSE(table.contains("peer-a", *id));
  }
  // Keys are not sequential.
  auto a = *table.insert("p", sender()), b = *table.insert("p", sender());
  EXPECT_GT(a > b ? a - b : b - a, 1u);
}

TEST(PendingCallTable, CapacityAndSendVia) {
  PendingCallTable table(2);
  auto a = table.insert("x", sender());
  auto b = table.insert("x", sender());
  ASSERT_TRUE(a && b);
  auto c = table.insert("x", sender());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "Other error: pending call storage exhausted");
  table.set_next_hop(*a, "relay");
  EXPECT_TRUE(table.sent_via("x", *a, "x"));
  EXPECT_TRUE(table.sent_via("x", *a, "relay"));
  EXPECT_FALSE(table.sent_via("x", *a, "intruder"));
  EXPECT_FALSE(table.sent_via("x", *b, "relay"));
}

}  // namespace
}  // namespace communication_core
