#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_framework/etcd/cluster_lease.h"
#include "varnok_framework/etcd/id_allocator.h"
#include "varnok_framework/runtime.h"

namespace varnok_framework {
namespace {

using etcd::Client;

struct Fixture : ::testing::Test {
  std::shared_ptr<Runtime> rt = Runtime::create({.name = "ids-test", .worker_threads = 2});
  Client client = *Client::connect({varnok_testing::shared_etcd().endpoint()});

  template <class T>
  T run(Task<T> task) {
    auto r = rt->spawn(std::move(task)).join();
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }
  void put(std::string k, std::string v) { ASSERT_TRUE(run(client.put(std::move(k), std::move(v)))); }
  std::string get(std::string k) { return run(client.range(std::move(k)))->kvs.at(0).value; }
};

using ClusterLease = Fixture;
using IdAllocator = Fixture;

TEST_F(ClusterLease, ReusesPublishedIdsAndRejectsBadOnes) {
  const struct {
    std::string stored;
    std::optional<int64_t> id;
  } cases[] = {{"42", 42}, {"+7", 7}, {"-3", -3}, {" 7", {}}, {"7x", {}}, {"", {}}, {"+-1", {}},
               {"99999999999999999999", {}}, {"\xff", {}}};
  for (const auto& c : cases) {
    put("cluster_lease/reuse", c.stored);
    auto r = run(get_cluster_lease_id(client, "reuse", 10));
    if (c.id) {
      EXPECT_EQ(r.value(), *c.id) << c.stored;
    } else {
      ASSERT_FALSE(r.has_value()) << c.stored;
      EXPECT_NE(r.error().cause(), nullptr);
      const auto expected = c.stored == "\xff"
                                ? std::string("invalid lease id bytes for key cluster_lease/reuse")
                                : "invalid lease id '" + c.stored + "' for key cluster_lease/reuse";
      EXPECT_EQ(fmt::format("{}", r.error()), expected);
    }
  }
}

TEST_F(ClusterLease, PublishesOnceAndRepublishesAfterExpiry) {
  auto id = run(get_cluster_lease_id(client, "fresh", 2)).value();
  EXPECT_EQ(get("cluster_lease/fresh"), std::to_string(id));
  auto kv = run(client.range("cluster_lease/fresh"))->kvs.at(0);
  EXPECT_EQ(kv.lease, id);
  EXPECT_EQ(run(get_cluster_lease_id(client, "fresh", 2)).value(), id);

  // Without keep-alive the lease and its key go; the next call publishes a new lease.
  ASSERT_TRUE(varnok_testing::eventually([&] { return run(client.range("cluster_lease/fresh"))->kvs.empty(); },
                                         std::chrono::seconds(30), std::chrono::milliseconds(100)));
  auto renewed = run(get_cluster_lease_id(client, "fresh", 2)).value();
  EXPECT_NE(renewed, id);
}

TEST_F(ClusterLease, ProcessesRacingAgreeOnOneLease) {
  varnok_testing::TempDir dir;
  std::vector<varnok_testing::ChildProcess> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(varnok_testing::ChildProcess::spawn(
        {ETCD_RACE_HELPER, varnok_testing::shared_etcd().endpoint(), "lease", "race", "30"}, {},
        (dir.path() / std::to_string(i)).string()));
  }
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto status = children[i].wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << varnok_testing::read_file(dir.path() / std::to_string(i));
    std::ifstream in(dir.path() / std::to_string(i));
    std::string line;
    std::getline(in, line);
    ids.insert(line);
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(get("cluster_lease/race"), *ids.begin());
}

TEST_F(IdAllocator, CountsFromOneAndFollowsStoredText) {
  DistributeIdAllocator alloc{client, std::nullopt, "count"};
  run(client.del("dist_id_allocator/count"));
  EXPECT_EQ(run(alloc.allocate_id()).value(), 1);
  EXPECT_EQ(run(alloc.allocate_id()).value(), 2);
  EXPECT_EQ(get("dist_id_allocator/count"), "2");
  put("dist_id_allocator/count", "+5");
  EXPECT_EQ(run(alloc.allocate_id()).value(), 6);

  // A counter that does not parse must not restart at 1: that would repeat ids in use.
  for (std::string bad : {"abc", "", "7x", "\xff"}) {
    put("dist_id_allocator/count", bad);
    auto r = run(alloc.allocate_id());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), etcd::EtcdErrorKind::Decode);
    EXPECT_EQ(get("dist_id_allocator/count"), bad);
  }
}

TEST_F(IdAllocator, LeaseBoundCounterRestartsAfterExpiry) {
  auto lease = run(client.lease_grant(2)).value();
  DistributeIdAllocator alloc{client, lease.id, "leased"};
  EXPECT_EQ(run(alloc.allocate_id()).value(), 1);
  EXPECT_EQ(run(alloc.allocate_id()).value(), 2);
  EXPECT_EQ(run(client.range("dist_id_allocator/leased"))->kvs.at(0).lease, lease.id);
  ASSERT_TRUE(varnok_testing::eventually(
      [&] { return run(client.range("dist_id_allocator/leased"))->kvs.empty(); }, std::chrono::seconds(30),
      std::chrono::milliseconds(100)));
  DistributeIdAllocator unleased{client, std::nullopt, "leased"};
  EXPECT_EQ(run(unleased.allocate_id()).value(), 1);
}

TEST_F(IdAllocator, DistinctIncreasingIdsAcrossProcesses) {
  run(client.del("dist_id_allocator/procs"));
  varnok_testing::TempDir dir;
  std::vector<varnok_testing::ChildProcess> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(varnok_testing::ChildProcess::spawn(
        {ETCD_RACE_HELPER, varnok_testing::shared_etcd().endpoint(), "ids", "procs", "40"}, {},
        (dir.path() / std::to_string(i)).string()));
  }
  std::vector<int64_t> all;
  for (int i = 0; i < 2; ++i) {
    auto status = children[i].wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::ifstream in(dir.path() / std::to_string(i));
    std::vector<int64_t> mine;
    for (std::string line; std::getline(in, line);) mine.push_back(std::stoll(line));
    EXPECT_EQ(mine.size(), 40u);
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), 80);
}

}  // namespace
}  // namespace varnok_framework
