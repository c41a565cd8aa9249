// ShardedMap: the single-step operations and drain across every shard.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "varnok_util/sharded_map.h"

namespace varnok_util {
namespace {

TEST(ShardedMap, InsertReplacesRemoveIfChecksAndTextKeysTakeViews) {
  ShardedMap<std::string, int> map(4);
  EXPECT_EQ(map.insert("a", 1), std::nullopt);
  EXPECT_EQ(map.insert("a", 2), 1);
  EXPECT_EQ(map.get(std::string_view("a")), 2);
  EXPECT_EQ(map.remove_if(std::string_view("a"), [](int v) { return v == 1; }), std::nullopt);
  EXPECT_TRUE(map.contains(std::string_view("a")));
  EXPECT_EQ(map.remove_if(std::string_view("a"), [](int v) { return v == 2; }), 2);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.get_or_insert_with("b", [] { return 7; }), 7);
  EXPECT_EQ(map.get_or_insert_with("b", [] { return 8; }), 7);
}

TEST(ShardedMap, DrainTakesEveryEntryOfEveryShardAndMovesOnlyValues) {
  ShardedMap<int, std::unique_ptr<int>> map(8);
  for (int i = 0; i < 100; ++i) map.insert(i, std::make_unique<int>(i * 10));
  auto drained = map.drain();
  EXPECT_EQ(map.size(), 0u);
  ASSERT_EQ(drained.size(), 100u);
  std::sort(drained.begin(), drained.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(drained[i].first, i);
    EXPECT_EQ(*drained[i].second, i * 10);
  }
  EXPECT_TRUE(map.drain().empty());
}

}  // namespace
}  // namespace varnok_util
