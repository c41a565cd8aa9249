#include <gtest/gtest.h>

#include <pthread.h>

#include <dirent.h>

#include <fstream>

#include "testing/etcd_server.h"
#include "varnok_framework/etcd/clients_pool.h"

namespace varnok_framework {
namespace {

template <class T>
T run(Runtime& rt, Task<T> task) {
  auto r = rt.spawn(std::move(task)).join();
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

bool pool_thread_exists() {
  DIR* d = opendir("/proc/self/task");
  bool found = false;
  while (dirent* e = readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "varnok-etcd-cli";
  }
  closedir(d);
  return found;
}

struct EtcdPool : ::testing::Test {
  std::shared_ptr<Runtime> rt = Runtime::create({.name = "pool-test", .worker_threads = 2});
  std::string endpoint = varnok_testing::shared_etcd().endpoint();
};

// First in the binary: no pool thread may exist before the first connect.
TEST_F(EtcdPool, SharesOneClientPerListAndBuildsItsRuntimeLazily) {
  auto a = etcd_clients_pool().acquire({endpoint});
  auto b = etcd_clients_pool().acquire({endpoint});
  EXPECT_TRUE(a.same_entry(b));
  EXPECT_FALSE(pool_thread_exists());

  auto ca = run(*rt, a.client()).value();
  EXPECT_TRUE(pool_thread_exists());
  auto sb = run(*rt, b.snapshot()).value();
  EXPECT_TRUE(ca.same_connection(sb.client));
  EXPECT_EQ(sb.generation, 1u);
  EXPECT_TRUE(run(*rt, ca.put("/test/pool/k", "v")).has_value());

  // Order, spacing and duplicates make different lists.
  for (auto other : {std::vector<std::string>{" " + endpoint},
                     std::vector<std::string>{endpoint, endpoint}}) {
    auto c = etcd_clients_pool().acquire(other);
    EXPECT_FALSE(c.same_entry(a));
  }
}

TEST_F(EtcdPool, ConcurrentFirstCallsConnectOnce) {
  auto pooled = etcd_clients_pool().acquire({"http://" + endpoint});
  std::vector<JoinHandle<etcd::Result<PooledEtcdClientSnapshot>>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(rt->spawn(pooled.snapshot()));
  std::optional<etcd::Client> first;
  for (auto& c : calls) {
    auto snap = c.join().value().value();
    EXPECT_EQ(snap.generation, 1u);
    if (!first) first = snap.client;
    EXPECT_TRUE(first->same_connection(snap.client));
  }
}

TEST_F(EtcdPool, FailedConnectsLeaveTheSlotEmpty) {
  for (auto list : {std::vector<std::string>{}, std::vector<std::string>{"https://" + endpoint}}) {
    auto pooled = etcd_clients_pool().acquire(list);
    for (int i = 0; i < 3; ++i) {
      auto r = run(*rt, pooled.snapshot());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), etcd::EtcdErrorKind::InvalidArgument);
    }
  }
}

TEST_F(EtcdPool, InvalidateDropsOnlyItsOwnGenerationAndReconnects) {
  auto pooled = etcd_clients_pool().acquire({endpoint, "127.0.0.1:1"});
  auto g1 = run(*rt, pooled.snapshot()).value();
  EXPECT_EQ(g1.generation, 1u);
  EXPECT_TRUE(run(*rt, g1.invalidate()));
  EXPECT_FALSE(run(*rt, g1.invalidate()));
  auto g2 = run(*rt, pooled.snapshot()).value();
  EXPECT_EQ(g2.generation, 2u);
  EXPECT_FALSE(g2.client.same_connection(g1.client));
  EXPECT_FALSE(run(*rt, g1.invalidate()));  // an older snapshot never drops the newer client
  auto again = run(*rt, pooled.snapshot()).value();
  EXPECT_TRUE(again.client.same_connection(g2.client));
  EXPECT_EQ(again.generation, 2u);
}

TEST_F(EtcdPool, DroppingEveryHandleForgetsTheEntry) {
  const std::vector<std::string> list{endpoint, endpoint, endpoint};
  {
    auto pooled = etcd_clients_pool().acquire(list);
    auto snap = run(*rt, pooled.snapshot()).value();
    EXPECT_EQ(run(*rt, pooled.snapshot()).value().generation, 1u);
    EXPECT_TRUE(run(*rt, snap.invalidate()));
    EXPECT_EQ(run(*rt, pooled.snapshot()).value().generation, 2u);
  }
  auto fresh = etcd_clients_pool().acquire(list);
  EXPECT_EQ(run(*rt, fresh.snapshot()).value().generation, 1u);
}

TEST_F(EtcdPool, CancelledWaitLeavesTheSlotUsable) {
  auto pooled = etcd_clients_pool().acquire({endpoint, "localhost:1"});
  // A snapshot aborted at once: whatever it reached, the next call still gets a client.
  auto h = rt->spawn(pooled.snapshot());
  h.abort();
  (void)h.join();
  auto snap = run(*rt, pooled.snapshot());
  ASSERT_TRUE(snap.has_value());
  EXPECT_GE(snap->generation, 1u);
}

}  // namespace
}  // namespace varnok_framework
