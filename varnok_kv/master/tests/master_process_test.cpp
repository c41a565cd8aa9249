// The KV master in a process of its own over the real communication library and a real etcd, with
// an owner client in another process (master_owner_peer): the master registers the owner's segment
// when it joins; when the owner crashes and comes back as a new generation, the master removes
// everything bound to the old one (replicas and their routes, holdings, GETs in flight, the
// segment record) before it registers the new one; when the owner leaves, all of it goes again.
// The owner's lease and prefix-count requests reach the master's receivers, and so does the value
// road: put, get, revoke, get meta, delete and the acknowledgement of a held value.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "testing/etcd_server.h"
#include "testing/log_capture.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_davad/tests/davad_node.h"
#include "varnok_kv/master/tests/master_test_framework.h"

namespace {

using namespace varnok_kv::master_kv_router;
using varnok_kv::master_seg_manager::Allocation;
using varnok_kv_testing::MasterTestFramework;
using varnok_testing::eventually;
using varnok_testing::read_file;
using namespace std::chrono_literals;

constexpr std::uint64_t kSegmentBytes = 64 << 20;
constexpr std::string_view kOwner = "owner-1";

std::string unique_cluster() {
  return fmt::format("kv-master-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

struct Owner {
  varnok_testing::ChildProcess child;
  std::string log;
  std::int64_t start_time = 0;
};

// Starts the owner and waits for its "ready <start time>".
// With `ask_master`, it also asks the master for a lease and a prefix count.
Owner start_owner(const std::string& etcd, const std::string& cluster, const varnok_testing::TempDir& dir, int run,
                  bool ask_master = false) {
  Owner owner;
  owner.log = (dir.path() / fmt::format("owner-{}.log", run)).string();
  std::vector<std::string> args{OWNER_PEER_BIN, etcd, cluster, std::string(kOwner), std::to_string(kSegmentBytes)};
  if (ask_master) args.emplace_back("kv-master");
  owner.child = varnok_testing::ChildProcess::spawn(args, {}, owner.log);
  EXPECT_TRUE(eventually([&] { return read_file(owner.log).find("ready ") != std::string::npos || !owner.child.running(); },
                         60s));
  const std::string text = read_file(owner.log);
  const auto at = text.find("ready ");
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) owner.start_time = std::stoll(text.substr(at + 6));
  return owner;
}

class MasterProcessTest : public ::testing::Test {
 protected:
  template <class T>
  T run(varnok_framework::Task<T> task) {
    auto out = rt_->block_on(varnok_framework::timeout(60s, std::move(task)));
    if (!out) throw std::runtime_error(out.error().to_string());
    if (!*out) throw std::runtime_error("timed out");
    if constexpr (!std::is_void_v<T>) return std::move(**out);
  }

  // A stored value with a replica on the owner, a holding of the owner and a GET it runs, all of
  // its generation `generation`.
  RoutePtr plant(const std::string& key, std::int64_t generation) {
    auto& router = *fw_->master_kv_router();
    auto& segs = *fw_->master_seg_manager();
    const std::string owner(kOwner);
    auto seg = segs.get_node_allocators(owner).at(0);
    auto route = std::make_shared<OneKvNodesRoutes>(std::nullopt, router.get_recent_key_versionid(key));
    auto replica = *Allocation::allocate(seg, 4096);
    EXPECT_TRUE(router.member_lifecycle.publish_memory_replica(owner, generation, key, route, replica,
                                                               *segs.get_node_tomb_tag(owner)));
    router.routes.insert(key, route);
    run(router.prefix_index_insert_if_routed(key));
    const std::uint64_t holder = router.next_holder_id.fetch_add(1);
    EXPECT_TRUE(router.owner_mem_mgr.insert_if_member_active(
        owner, holder, OwnerHoldingGetInfo{key, owner, *Allocation::allocate(seg, 4096), 4096}, generation));
    run(router.reconcile_inflight_member_generation(owner, generation, false));
    InflightGetFields get;
    get.key = key;
    get.requester = MemberGeneration{owner, generation};
    get.route = route;
    get.put_id = route->put_id();
    get.target_allocation = *Allocation::allocate(seg, 4096);
    get_ = std::make_shared<InflightGetInfo>(std::move(get));
    EXPECT_TRUE(router.insert_inflight_get(router.next_get_id.fetch_add(1), get_));
    return route;
  }

  // Nothing of the owner's planted state is left.
  bool owner_state_gone(const std::string& key, const std::shared_ptr<varnok_kv::master_seg_manager::OneSegAllocator>& seg) {
    auto& router = *fw_->master_kv_router();
    return !router.routes.contains(key) && router.owner_mem_mgr.holding_count() == 0 && get_->terminal_claimed &&
           seg->allocator.get_allocated_size() == 4096;  // only the GET record's own target is left
  }

  // The master's node over the real library and its modules, initialised: receivers registered,
  // member lifecycle and delete broadcast running.
  void start_master(const std::string& etcd, const std::string& cluster) {
    varnok_davad_testing::DavadNodeOptions master_options;
    master_options.role = "master";
    auto started = varnok_davad_testing::DavadNode::start(rt_, etcd, cluster, "kv-master", master_options);
    ASSERT_TRUE(started) << started.error();
    node_ = std::move(*started);
    fw_ = MasterTestFramework::create(rt_);
    fw_->set_p2p_module(node_->module());
    fw_->set_cluster_manager(node_->cluster_manager());
    {
      auto guard = rt_->enter();
      node_->module()->register_rpc_response_msg_id(varnok_davad_contract::msg_id::RequestSegmentRegistrationResp);
    }
    ASSERT_TRUE(run(fw_->master_kv_router()->init2_for_init_dag()));
    ASSERT_TRUE(run(fw_->master_lease_manager()->init2_for_init_dag()));
  }
  void stop_master() {
    fw_->stop();
    ASSERT_TRUE(run(fw_->master_kv_router()->shutdown()));
    ASSERT_TRUE(run(fw_->master_lease_manager()->shutdown()));
    fw_->join_tasks();
    EXPECT_TRUE(fw_->panics().empty());
    auto stopped = node_->stop();
    EXPECT_TRUE(stopped) << stopped.error();
    fw_.reset();
  }

  std::shared_ptr<varnok_framework::Runtime> rt_ = varnok_framework::Runtime::create({.name = "kv-master", .worker_threads = 4});
  std::unique_ptr<varnok_davad_testing::DavadNode> node_;
  std::shared_ptr<MasterTestFramework> fw_;
  InflightGetInfoPtr get_;
};

TEST_F(MasterProcessTest, OwnerSegmentsFollowItsGenerations) {
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster = unique_cluster();
  varnok_testing::TempDir dir("varnok-kv-master");
  auto& logs = varnok_testing::LogCapture::instance();
  logs.start("varnok_kv::master_kv_router::segment_registration");

  start_master(etcd.endpoint(), cluster);
  auto& segs = *fw_->master_seg_manager();
  const std::string owner_id(kOwner);

  // Joining: its one CPU segment is registered.
  Owner first = start_owner(etcd.endpoint(), cluster, dir, 1);
  ASSERT_TRUE(eventually([&] { return segs.live_node_total_size(owner_id) == kSegmentBytes; }, 60s))
      << read_file(first.log);
  auto first_segment = segs.get_node_allocators(owner_id).at(0);
  EXPECT_EQ(first_segment->device_id, "cpu:0");
  EXPECT_EQ(first_segment->base_addr, 0x7f0000000000u);
  auto first_tag = *segs.get_node_tomb_tag(owner_id);
  plant("k1", first.start_time);

  // A crash and a restart as a new generation (start times are whole seconds).
  first.child.signal(SIGKILL);
  ASSERT_TRUE(first.child.wait_for(10s));
  ASSERT_TRUE(eventually([&] { return std::time(nullptr) > first.start_time; }, 5s));
  Owner second = start_owner(etcd.endpoint(), cluster, dir, 2, true);
  ASSERT_NE(second.start_time, first.start_time);
  ASSERT_TRUE(eventually(
      [&] {
        auto tag = segs.get_node_tomb_tag(owner_id);
        return owner_state_gone("k1", first_segment) && first_tag->load() && tag && !(*tag)->load() &&
               segs.live_node_total_size(owner_id) == kSegmentBytes;
      },
      60s))
      << read_file(second.log);
  auto second_segment = segs.get_node_allocators(owner_id).at(0);
  EXPECT_NE(second_segment, first_segment);
  EXPECT_EQ(run(fw_->master_kv_router()->count_prefix("k")), 0u);
  ASSERT_TRUE(eventually([&] { return read_file(second.log).find("count ") != std::string::npos; }, 30s))
      << read_file(second.log);
  EXPECT_NE(read_file(second.log).find("lease 1 0\n"), std::string::npos) << read_file(second.log);
  EXPECT_NE(read_file(second.log).find("count 0 0\n"), std::string::npos) << read_file(second.log);
  EXPECT_EQ(fw_->master_lease_manager()->lease_count(), 1u);

  // Leaving: everything of the second generation goes, the segment record last.
  plant("k2", second.start_time);
  second.child.signal(SIGTERM);
  const auto status = second.child.wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(second.log);
  // The clean-up logs its completion after its last state change, so the log is read once it is there.
  auto milestones_logged = [&] {
    std::vector<std::string> milestones;
    for (const auto& line : logs.lines()) {
      if (line.message == "Segment registration completed" || line.message == "Member lifecycle cleanup completed") {
        milestones.push_back(line.message);
      }
    }
    return milestones;
  };
  ASSERT_TRUE(eventually(
      [&] {
        const auto logged = milestones_logged();
        return owner_state_gone("k2", second_segment) && !segs.get_node_tomb_tag(owner_id) &&
               std::count(logged.begin(), logged.end(), "Member lifecycle cleanup completed") >= 2;
      },
      60s));
  const auto milestones = milestones_logged();
  logs.stop();
  EXPECT_EQ(milestones, (std::vector<std::string>{"Segment registration completed", "Member lifecycle cleanup completed",
                                                  "Segment registration completed",
                                                  "Member lifecycle cleanup completed"}));

  get_.reset();
  stop_master();
}

// The value road over the wire: the owner puts and gets a value, meets a missing key and a revoked
// put, then deletes the value while it still holds it; the master tells it, and its acknowledgement
// releases the holding, so the segment is empty again.
TEST_F(MasterProcessTest, PutGetAndDeleteWithAHolderOverTheWire) {
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster = unique_cluster();
  varnok_testing::TempDir dir("varnok-kv-master");
  start_master(etcd.endpoint(), cluster);
  auto& router = *fw_->master_kv_router();
  const std::string owner_id(kOwner);

  const std::string log = (dir.path() / "owner.log").string();
  auto owner = varnok_testing::ChildProcess::spawn(
      {OWNER_PEER_BIN, etcd.endpoint(), cluster, owner_id, std::to_string(kSegmentBytes), "kv-master", "kv"}, {}, log);
  ASSERT_TRUE(eventually([&] { return read_file(log).find("ack ") != std::string::npos || !owner.running(); }, 90s))
      << read_file(log);
  const std::string text = read_file(log);
  for (const std::string line :
       {"put_start 0 owner-1\n", "put_done 0\n", "get_start 0 owner-1 4096 local\n", "get_done 0\n",
        "get_missing 105\n", "put_revoke 0\n", "put_done_revoked 109\n", "meta true 4096\n", "delete 0\n",
        "invalidated v\n", "ack 0 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Nothing of the value is left: no route, no holding, no range.
  ASSERT_TRUE(eventually([&] {
    auto segment = fw_->master_seg_manager()->get_node_allocators(owner_id);
    return !segment.empty() && segment[0]->allocator.get_allocated_size() == 0;
  }));
  EXPECT_FALSE(router.routes.contains("v"));
  EXPECT_EQ(router.owner_mem_mgr.holding_count(), 0u);
  EXPECT_EQ(router.inflight_puts.size(), 0u);

  owner.signal(SIGTERM);
  const auto status = owner.wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(log);
  stop_master();
}

}  // namespace
