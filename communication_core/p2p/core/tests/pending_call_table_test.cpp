#include "communication_core/p2p/core/pending_call_table.h"

#include <gtest/gtest.h>

#include <mutex>
#include <unordered_set>
#include <vector>

#include "communication_core/p2p/core/call_deadlines.h"
#include "testing/poll.h"
#include "varnok_framework/runtime.h"

namespace communication_core {
namespace {

PendingSender sender() { return varnok_framework::oneshot<WireIncomingMessage>().first; }

TEST(PendingCallTable, TakeMatchesAddresseeAndKeysNeverRepeat) {
  PendingCallTable table;
  auto id = table.insert("peer-a", sender());
  ASSERT_TRUE(id);
  EXPECT_FALSE(table.take("peer-b", *id));
  EXPECT_TRUE(table.contains("peer-a", *id));
  EXPECT_FALSE(table.contains("peer-b", *id));
  EXPECT_TRUE(table.take("peer-a", *id));
  EXPECT_FALSE(table.take("peer-a", *id));
  EXPECT_EQ(table.size(), 0u);

  std::unordered_set<uint64_t> seen{*id};
  for (int i = 0; i < 10000; ++i) {
    auto k = table.insert("peer-a", sender());
    ASSERT_TRUE(k);
    ASSERT_TRUE(seen.insert(*k).second);
    ASSERT_TRUE(table.take("peer-a", *k));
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

namespace communication_core {
namespace {

using namespace std::chrono_literals;

Task<void> until_received(std::shared_ptr<varnok_framework::OneshotReceiver<int>> rx) {
  auto got = co_await rx->recv();
  (void)got;
}

// One sweep serves every direct call: overdue ones end with nothing, answered and removed ones are
// left alone, an earlier deadline added while it sleeps wakes it, and it ends with its stop.
TEST(CallDeadlines, OverdueCallsEndWithNothingAndTheSweepStops) {
  auto rt = varnok_framework::Runtime::create({.name = "deadlines", .worker_threads = 1});
  PendingCallTable table;
  CallDeadlines deadlines;
  std::mutex mu;
  std::vector<std::string> ended;
  auto call = [&](std::string name) {
    return PendingCallback([&, name](std::optional<WireIncomingMessage> m) {
      std::lock_guard lock(mu);
      ended.push_back(name + (m ? ":answered" : ":timed out"));
    });
  };
  auto [stop_tx, stop_rx] = varnok_framework::oneshot<int>();
  auto stop_rx_shared = std::make_shared<varnok_framework::OneshotReceiver<int>>(std::move(stop_rx));
  std::function<Task<void>()> stop = [stop_rx_shared] { return until_received(stop_rx_shared); };
  auto sweep = rt->spawn(deadlines.run(table, std::move(stop)));

  const auto now = CallDeadlines::Clock::now();
  auto late = *table.insert("p", call("late"));
  deadlines.add(now + 1h, "p", late);
  auto answered = *table.insert("p", call("answered"));
  deadlines.add(now + 150ms, "p", answered);
  // Added while the sweep sleeps towards the hour.
  auto soon = *table.insert("p", call("soon"));
  deadlines.add(now + 100ms, "p", soon);
  // The response path takes the entry and removes the deadline.
  std::get<PendingCallback>(*table.take("p", answered))(WireIncomingMessage{});
  deadlines.remove(now + 150ms, answered);

  ASSERT_TRUE(varnok_testing::eventually([&] {
    std::lock_guard lock(mu);
    return ended.size() == 2;
  }));
  EXPECT_EQ(ended, (std::vector<std::string>{"answered:answered", "soon:timed out"}));
  EXPECT_TRUE(table.contains("p", late));
  EXPECT_EQ(deadlines.size(), 1u);
  stop_tx.send(1);
  EXPECT_TRUE(sweep.join());
  rt->shutdown();
}

}  // namespace
}  // namespace communication_core
