// ClusterManagers in separate processes over the real communication library and a real etcd: this
// test's own node (a master) and a cluster_peer external client see each other join, update and
// leave, in that order, and a waiting process finds a master that starts after it, or one that is already there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_davad/cluster_manager.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"

namespace cluster = varnok_davad::cluster;
using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::MemberJoined;
using varnok_davad_contract::MemberLeft;
using varnok_davad_contract::MemberUpdated;
using varnok_framework::Runtime;
using namespace std::chrono_literals;
using varnok_testing::eventually;
using varnok_testing::read_file;

namespace {

std::string unique_cluster(std::string_view prefix) {
  return fmt::format("{}-{}-{}", prefix, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

class ClusterMultiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto guard = rt_->enter();
    ASSERT_TRUE(varnok_davad_closed_sdk_consumer::ensure_host_callbacks_installed());
  }

  varnok_testing::ChildProcess peer(const std::string& id, const std::string& mode) {
    return varnok_testing::ChildProcess::spawn({CLUSTER_PEER_BIN, etcd_.endpoint(), cluster_, id, mode}, {}, log_of(id));
  }
  std::string log_of(const std::string& id) const { return (dir_.path() / (id + ".log")).string(); }
  bool logged(const std::string& id, const std::string& line) const {
    return read_file(log_of(id)).find(line + "\n") != std::string::npos;
  }

  // A master: clients join only once a master is a member.
  std::shared_ptr<cluster::ClusterManager> start_master_here(const std::string& id) {
    varnok_davad_contract::ClusterManagerNewArg arg;
    arg.etcd_endpoints = {etcd_.endpoint()};
    arg.cluster_name = cluster_;
    arg.member_id = id;
    arg.metadata["master"] = "true";
    auto cm = rt_->block_on(varnok_framework::timeout(60s, cluster::ClusterManager::construct(std::move(arg)))).value();
    if (!cm || !*cm) throw std::runtime_error("construct failed");
    auto joined = rt_->block_on(varnok_framework::timeout(60s, (**cm)->init2_for_init_dag())).value();
    if (!joined || !*joined) throw std::runtime_error("init failed");
    return **cm;
  }
  // Receives events until `done` holds for the last one; all of them, in order.
  std::vector<ClusterEvent> events_until(varnok_framework::BroadcastReceiver<ClusterEvent>& rx,
                                         const std::function<bool(const ClusterEvent&)>& done) {
    std::vector<ClusterEvent> seen;
    for (;;) {
      auto got = rt_->block_on(varnok_framework::timeout(60s, rx.recv())).value();
      if (!got || !*got) {
        ADD_FAILURE() << "no further event";
        return seen;
      }
      seen.push_back(**got);
      if (done(seen.back())) return seen;
    }
  }

  varnok_testing::EtcdServer& etcd_ = varnok_testing::shared_etcd();
  std::string cluster_ = unique_cluster("cluster-mp");
  varnok_testing::TempDir dir_{"varnok-cluster-mp"};
  std::shared_ptr<Runtime> rt_ = Runtime::create({.name = "cluster-mp", .worker_threads = 2});
};

bool is_joined(const ClusterEvent& e, std::string_view id) {
  const auto* j = std::get_if<MemberJoined>(&e);
  return j != nullptr && j->member.id == id;
}
bool is_updated_into(const ClusterEvent& e, std::string_view id, std::string_view sub_cluster) {
  const auto* u = std::get_if<MemberUpdated>(&e);
  return u != nullptr && u->member.id == id && u->member.sub_cluster == sub_cluster;
}
bool is_left(const ClusterEvent& e, std::string_view id) {
  const auto* l = std::get_if<MemberLeft>(&e);
  return l != nullptr && l->id == id;
}

}  // namespace

TEST_F(ClusterMultiProcess, TwoMembersSeeEachOtherJoinUpdateAndLeaveInOrder) {
  auto here = start_master_here("node-a");
  auto rx = here->listen();
  auto b = peer("node-b", "member");
  // B lists its cached members right after "ready".
  ASSERT_TRUE(eventually([&] { return logged("node-b", "member node-a") || !b.running(); }, 60s))
      << read_file(log_of("node-b"));
  ASSERT_TRUE(logged("node-b", "ready")) << read_file(log_of("node-b"));

  auto seen = events_until(rx, [](const ClusterEvent& e) { return is_joined(e, "node-b"); });
  ASSERT_TRUE(here->get_member_info_cached("node-b"));
  b.signal(SIGUSR1);
  auto more = events_until(rx, [](const ClusterEvent& e) { return is_updated_into(e, "node-b", "sc-1"); });
  EXPECT_EQ(here->get_member_info_cached("node-b")->sub_cluster, "sc-1");
  b.signal(SIGTERM);
  auto last = events_until(rx, [](const ClusterEvent& e) { return is_left(e, "node-b"); });
  more.insert(more.end(), last.begin(), last.end());
  // No leave of B before its update, nothing of B after its leave.
  for (std::size_t i = 0; i + 1 < more.size(); ++i) EXPECT_FALSE(is_left(more[i], "node-b"));
  EXPECT_FALSE(here->get_member_info_cached("node-b"));
  EXPECT_EQ(here->get_prev_member_info("node-b")->sub_cluster, "sc-1");

  const auto status = b.wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(log_of("node-b"));
  EXPECT_TRUE(logged("node-b", "updated node-b sc-1")) << read_file(log_of("node-b"));
  ASSERT_TRUE(rt_->block_on(here->shutdown()).value());
}

TEST_F(ClusterMultiProcess, AWaiterFindsAMasterThatStartsAfterItOrIsAlreadyThere) {
  auto early = peer("waiter-early", "wait-master");
  ASSERT_TRUE(eventually([&] { return logged("waiter-early", "waiting") || !early.running(); }, 60s))
      << read_file(log_of("waiter-early"));

  auto master = peer("node-m", "master");
  ASSERT_TRUE(eventually([&] { return logged("waiter-early", "master node-m") || !early.running(); }, 60s))
      << read_file(log_of("waiter-early"));
  auto early_status = early.wait_for(30s);
  ASSERT_TRUE(early_status);
  EXPECT_TRUE(WIFEXITED(*early_status) && WEXITSTATUS(*early_status) == 0) << read_file(log_of("waiter-early"));

  // The master is a member already: found from the cache, without waiting.
  auto late = peer("waiter-late", "wait-master");
  ASSERT_TRUE(eventually([&] { return logged("waiter-late", "master node-m") || !late.running(); }, 60s))
      << read_file(log_of("waiter-late"));
  EXPECT_FALSE(logged("waiter-late", "waiting"));
  master.signal(SIGTERM);
  const auto status = master.wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(log_of("node-m"));
}
