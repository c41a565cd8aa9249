// AutoCleanMap: shared per-key values that vanish with their last handle.
#include <atomic>
#include <barrier>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "varnok_framework/auto_clean_map.h"

namespace varnok_framework::auto_clean_map {
namespace {

// A value that counts its live instances.
struct Tracked {
  explicit Tracked(std::atomic<int>& live_, int v = 0) : live(&live_), value(v) { ++*live; }
  Tracked(const Tracked&) = delete;
  Tracked(Tracked&& o) noexcept : live(o.live), value(o.value) { ++*live; }
  ~Tracked() { --*live; }
  std::atomic<int>* live;
  int value;
};

TEST(AutoCleanMap, LastHandleRemovesTheKeyAndTheValue) {
  std::atomic<int> live{0};
  AutoCleanMap<std::string, Tracked> map;
  auto [first, created] = map.get_or_init_with("k", [&] { return Tracked(live, 7); });
  EXPECT_TRUE(created);
  auto again = map.get_or_init_with("k", [&]() -> Tracked { throw std::logic_error("not called"); });
  EXPECT_FALSE(again.second);
  EXPECT_EQ(&again.first.value(), &first.value());

  const auto old_id = first.id();
  {
    auto copy = first;  // a copy keeps the value after the first handle goes
    first = std::move(again.first);
  }
  EXPECT_TRUE(map.get_existing("k").has_value());
  EXPECT_EQ(map.with_existing("k", [](const Tracked& t) { return t.value; }), 7);
  { auto last = std::move(first); }
  EXPECT_EQ(live.load(), 0);
  EXPECT_FALSE(map.get_existing("k").has_value());
  EXPECT_FALSE(map.with_existing("k", [](const Tracked& t) { return t.value; }).has_value());

  auto [fresh, created_again] = map.get_or_init_with("k", [&] { return Tracked(live, 8); });
  EXPECT_TRUE(created_again);
  EXPECT_NE(fresh.id(), old_id);
  EXPECT_EQ(fresh->value, 8);
}

TEST(AutoCleanMap, ConcurrentCreatorsShareOneValue) {
  std::atomic<int> live{0};
  std::atomic<int> inits{0};
  AutoCleanMap<int, Tracked> map;
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::pair<AutoCleanMapEntry<int, Tracked>, bool>> results;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto r = map.get_or_init_with(1, [&] {
        ++inits;
        return Tracked(live);
      });
      std::lock_guard g(mu);
      results.push_back(std::move(r));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(inits.load(), 1);
  int created = 0;
  for (auto& [entry, c] : results) {
    created += c;
    EXPECT_EQ(&entry.value(), &results.front().first.value());
  }
  EXPECT_EQ(created, 1);
  results.clear();
  EXPECT_EQ(live.load(), 0);
  EXPECT_FALSE(map.get_existing(1).has_value());
}

// Creation racing the destruction of the last handle: a caller gets either the old value (the
// key stays) or a new one, never a value being destroyed; nothing leaks.
TEST(AutoCleanMap, CreationRacingLastHandleNeverSeesADyingValue) {
  std::atomic<int> live{0};
  AutoCleanMap<int, Tracked> map;
  for (int round = 0; round < 2000; ++round) {
    auto first = map.get_or_init_with(0, [&] { return Tracked(live, round); }).first;
    std::thread dropper([h = std::move(first)]() mutable { auto gone = std::move(h); });
    auto [second, created] = map.get_or_init_with(0, [&] { return Tracked(live, -1); });
    EXPECT_TRUE(second->value == round || (created && second->value == -1));
    dropper.join();
    EXPECT_EQ(map.get_existing(0)->id(), second.id());
  }
  EXPECT_EQ(live.load(), 0);
}

TEST(AutoCleanMap, ThrowingInitLeavesTheKeyAbsent) {
  AutoCleanMap<std::string, int> map;
  EXPECT_THROW(map.get_or_init_with("k", []() -> int { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_FALSE(map.get_existing("k").has_value());
  EXPECT_TRUE(map.get_or_init_with("k", [] { return 3; }).second);
}

TEST(AutoCleanMap, SnapshotSeesLiveEntriesAndHandlesOutliveTheMap) {
  std::atomic<int> live{0};
  std::optional<AutoCleanMapEntry<int, Tracked>> survivor;
  {
    AutoCleanMap<int, Tracked> map;
    auto a = map.get_or_init_with(1, [&] { return Tracked(live, 10); }).first;
    auto b = map.get_or_init_with(2, [&] { return Tracked(live, 20); }).first;
    { auto gone = map.get_or_init_with(3, [&] { return Tracked(live, 30); }).first; }
    auto values = map.snapshot_map([](const int& k, const Tracked& v) { return k * 100 + v.value; });
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<int>{110, 220}));
    survivor = a;
  }
  EXPECT_EQ(live.load(), 1);
  survivor.reset();
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace varnok_framework::auto_clean_map
