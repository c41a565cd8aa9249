// The master's request handlers on the master state, with fake members (a scripted cluster
// manager behind the communication library's interface) and a fake peer module answering the
// master's own calls: the PUT and GET state tables (start, done, revoke, expiry, supersede), the
// revoke matrix, SSD copies, GET meta and a delete while a holder still reads the value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "testing/log_capture.h"
#include "testing/poll.h"
#include "varnok_davad/tests/fake_library.h"
#include "varnok_kv/client_kv_api/messages.h"
#include "varnok_kv/master/delete.h"
#include "varnok_kv/master/get.h"
#include "varnok_kv/master/metric_part.h"
#include "varnok_kv/master/put.h"
#include "varnok_kv/master/seg_registration.h"
#include "varnok_kv/master/ssd_replica.h"
#include "varnok_kv/master/tests/master_test_framework.h"

namespace {

using namespace varnok_kv::master_kv_router;
using varnok_davad_contract::ClusterMember;
using varnok_kv::ApiError;
using varnok_kv::KvError;
using varnok_kv::LeaseMgrError;
using varnok_kv::UnreachableError;
using varnok_kv::master_seg_manager::OneSegAllocator;
using varnok_kv::master_seg_manager::SegmentReport;
using varnok_kv::master_seg_manager::msg_pack::SegmentDevice;
using varnok_kv::master_seg_manager::msg_pack::SegmentDeviceDescription;
using varnok_kv_testing::MasterTestFramework;
using varnok_testing::eventually;
using namespace std::chrono_literals;
namespace codec = varnok_davad_contract::codec;
namespace item = varnok_davad_contract::closed_runtime::cluster_event_item;
namespace owner_msg = varnok_kv::client_kv_api::msg_pack;

constexpr std::uint64_t kSegment = 1 << 20;
constexpr std::uint64_t kBase = 0x10000;

ClusterMember member(std::string id, std::int64_t start, std::map<std::string, std::string> extra = {}) {
  ClusterMember m;
  m.id = std::move(id);
  m.node_start_time = start;
  m.sub_cluster = "z" + m.id;
  m.metadata = {{"role", "client"}, {"client", "true"}, {"p2p_relay", "true"}, {"local_ipc_root", "/ipc"}};
  for (auto& [k, v] : extra) m.metadata[k] = v;
  return m;
}

KvError error_of(std::uint32_t code, const std::string& json) {
  return KvError::from_json(static_cast<std::int32_t>(code), json);
}

// The library's peer module, able to refuse the master's answers.
struct MasterP2p : varnok_davad_testing::FakeP2p {
  std::atomic<bool> refuse_answers{false};
  std::atomic<int> refused{0};
  varnok_framework::Task<std::expected<void, varnok_davad_contract::p2p::P2pError>> send_response_raw(
      varnok_davad_closed_sdk::RawResponseRequest req) override {
    if (refuse_answers) {
      ++refused;
      co_return std::unexpected(varnok_davad_contract::p2p::P2pError::other("requester gone"));
    }
    co_return co_await FakeP2p::send_response_raw(std::move(req));
  }
};

class MasterHandlersTest : public varnok_davad_testing::FakeLibraryTest<MasterP2p> {
 protected:
  void SetUp() override {
    FakeLibraryTest::SetUp();
    attach();
    lib().self = member("master", 1, {{"role", "master"}});
    // "a", "b" and "c" are owners with one segment each; "w" is a side-transfer worker of "a";
    // "n" is a client without segments.
    lib().members = {member("a", 10), member("b", 20), member("c", 30), member("n", 40),
                     member("w", 50,
                            {{"side_transfer_worker", "true"},
                             {"shared_storage_node_id", "a"},
                             {"shared_storage_node_start_time", "10"}})};
    auto joined = go(cluster_->init2_for_init_dag());
    ASSERT_TRUE(joined);
    make({});
  }
  void TearDown() override {
    close_master();
    // The event mirror stops with its current stream, whose pending read the library would keep.
    (void)go(cluster_->shutdown());
    lib().push(item::Closed{});
    FakeLibraryTest::TearDown();
  }
  void close_master() {
    if (!fw_) return;
    fw_->stop();
    fw_->join_tasks();
    EXPECT_TRUE(fw_->panics().empty());
    fw_.reset();
  }
  void make(MasterTestSwitches switches) {
    close_master();
    fw_ = MasterTestFramework::create(rt_, switches);
    fw_->set_p2p_module(module_);
    fw_->set_cluster_manager(cluster_);
    for (const auto& [id, start] : {std::pair{"a", 10}, {"b", 20}, {"c", 30}, {"n", 40}, {"w", 50}}) {
      go(activate_member_generation(view(), id, start));
      if (std::string_view(id) == "n" || std::string_view(id) == "w") continue;
      ASSERT_TRUE(segs().register_node_segments(
          id, SegmentReport{{"cpu:0", SegmentDevice{SegmentDeviceDescription::Cpu, {kBase, kSegment}}}}));
    }
  }

  varnok_davad_testing::FakeClusterLibrary& lib() { return *factory_->cluster; }
  MasterKvRouter& router() { return *fw_->master_kv_router(); }
  varnok_kv::master_seg_manager::MasterSegManager& segs() { return *fw_->master_seg_manager(); }
  const MasterKvRouterView& view() { return router().view(); }
  std::uint64_t used(const std::string& node) {
    return segs().get_node_allocators(node).at(0)->allocator.get_allocated_size();
  }

  template <class T>
  T go(varnok_framework::Task<T> task) {
    auto out = rt_->block_on(varnok_framework::timeout(30s, std::move(task)));
    if (!out || !*out) throw std::runtime_error("task failed or timed out");
    if constexpr (!std::is_void_v<T>) return std::move(**out);
  }
  // A member's record changes (a restart or a departure) and the master's cache sees it.
  void update_member(const ClusterMember& m) {
    lib().push(item::Event{varnok_davad_contract::MemberUpdated{m}});
    ASSERT_TRUE(eventually([&] { return cluster_->get_member_info_cached(m.id) == m; }));
  }

  msg_pack::PutStartResp put_start(const std::string& requester, std::string key, std::uint64_t len = 100,
                                   std::optional<std::string> sub_cluster = std::nullopt) {
    msg_pack::PutStartReq req;
    req.key = std::move(key);
    req.len = len;
    req.preferred_sub_cluster = std::move(sub_cluster);
    return go(handle_put_start(view(), std::move(req), requester));
  }
  msg_pack::PutDoneResp put_done(const std::string& key, PutId put_id, std::optional<std::uint64_t> lease = std::nullopt) {
    return go(handle_put_done(view(), msg_pack::PutDoneReq{key, put_id, lease}));
  }
  // A completed PUT on `node` itself (its own sub-cluster keeps it local), or on `on` when given.
  PutId put(const std::string& node, const std::string& key, std::uint64_t len = 100,
            std::optional<std::string> on = std::nullopt) {
    auto started = put_start(node, key, len, "z" + on.value_or(node));
    EXPECT_EQ(started.code, 0u) << started.error_json;
    EXPECT_EQ(put_done(key, started.put_id).code, 0u);
    return started.put_id;
  }
  GetStartOutcome get_start(const std::string& requester, const std::string& key) {
    return go(handle_get_start(view(), requester, msg_pack::GetStartReq{key}));
  }
  msg_pack::GetDoneResp get_done(const std::string& caller, std::uint64_t get_id) {
    return go(handle_get_done(view(), caller, msg_pack::GetDoneReq{get_id}));
  }
  msg_pack::GetRevokeResp get_revoke(const std::string& caller, std::uint64_t get_id, bool drop = false) {
    return go(handle_get_revoke(view(), caller, msg_pack::GetRevokeReq{get_id, drop}));
  }
  RoutePtr route(const std::string& key) { return router().routes.get(key).value_or(nullptr); }
  // The node's memory replica of the key's current route.
  AllocationPtr replica(const std::string& key, const std::string& node) {
    AllocationPtr out;
    route(key)->for_each_replica([&](const std::string& id, const KvNodeReplicas& r) {
      if (id == node) out = r.memory;
    });
    return out;
  }
  // The key's value lives only as an SSD copy on `node`.
  PutId ssd_only(const std::string& key, const std::string& node, std::uint64_t len = 100) {
    const PutId id = put(node, key, len);
    handle_ssd_replica_commit(view(), msg_pack::SsdReplicaCommitReq{key, id, len}, node);
    const auto r = route(key);
    EXPECT_TRUE(r->remove_memory_replica_if_allocation(node, *r->node_replica_generation(node), replica(key, node)));
    return id;
  }

  // Delivers a request from `from` as the library does, through the master's receiver.
  template <class R>
  void deliver(const std::string& from, const R& request) {
    const std::uint64_t handle = fake().dispatch_handle(R::kMsgId);
    ASSERT_NE(handle, 0u);
    const auto body = varnok_framework::Bytes::from_vector(codec::encode(request));
    varnok_davad_contract::p2p::wire::MsgPackHeadMeta head;
    head.msg_id = R::kMsgId;
    head.task_id = 7;
    head.relay.logical_source_peer_id = from;
    head.relay.logical_target_peer_id = "master";
    head.serialize_part_length = static_cast<std::uint32_t>(body.size());
    auto accepted = varnok_davad_closed_sdk::dispatch_to_host(
        handle, from, head, body, varnok_davad_contract::p2p::surface::RpcTransportPolicy::AllowTransferRpcFastPath, {});
    ASSERT_TRUE(accepted);
  }

  std::shared_ptr<MasterTestFramework> fw_;
};

// ---- PUT start --------------------------------------------------------------------------------------

TEST_F(MasterHandlersTest, PutStartRefusalsLeaveNothingBehind) {
  put("a", "exists");
  auto blocker = put_start("a", "busy", 100, "za");
  ASSERT_EQ(blocker.code, 0u);
  auto filler = put_start("b", "filler", kSegment, "zb");
  ASSERT_EQ(filler.code, 0u);
  const std::uint64_t a_before = used("a");

  struct Case {
    std::string name;
    std::string requester;
    msg_pack::PutStartReq req;
    KvError error;
  };
  auto req = [](std::string key, std::uint64_t len = 100) {
    msg_pack::PutStartReq r;
    r.key = std::move(key);
    r.len = len;
    return r;
  };
  auto with = [&](msg_pack::PutStartReq r, auto change) {
    change(r);
    return r;
  };
  const std::vector<Case> cases{
      {"zero length", "a", req("k", 0), ApiError::InvalidArgument{"put_start len must be positive: key=k"}},
      {"create-only of a stored key", "a", with(req("exists"), [](auto& r) { r.reject_if_exists = true; }),
       ApiError::KeyAlreadyExists{"exists"}},
      {"alone while another is in flight", "a", with(req("busy"), [](auto& r) { r.reject_if_inflight_same_key = true; }),
       ApiError::KeyBeingWritten{"busy"}},
      {"unknown requester", "ghost", req("k"),
       ApiError::Unknown{"put_start source override requester not found in cluster cache: requester=ghost source=ghost"}},
      {"override by an owner", "b", with(req("k"), [](auto& r) { r.source_node_override = "a"; }),
       ApiError::Unknown{"put_start source override is only allowed for side-transfer workers: requester=b source=a"}},
      {"override for another owner", "w", with(req("k"), [](auto& r) { r.source_node_override = "b"; }),
       ApiError::Unknown{"put_start source override owner mismatch: requester=w source=b requester_owner=Some(\"a\")"}},
      {"override of an unknown source", "w", with(req("k"), [](auto& r) { r.source_node_override = "ghost"; }),
       ApiError::Unknown{
           "put_start source override source node not found in cluster cache: requester=w source=ghost"}},
      {"source without segments", "n", req("k"),
       ApiError::RegisterSegmentFailed{"put_start source node has no registered segments: requester=n source=n"}},
      {"full source", "b", req("k"), ApiError::NoSpace{"b", "cpu:0", kSegment, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = go(handle_put_start(view(), c.req, c.requester));
    EXPECT_EQ(error_of(resp.code, resp.error_json), c.error);
    EXPECT_EQ(resp.put_id, PutId{});
    EXPECT_TRUE(resp.target_node_id.empty());
    EXPECT_FALSE(router().inflight_put_admissions->contains("k"));
  }
  EXPECT_EQ(router().inflight_put_admissions->get("busy")->count, 1u);
  EXPECT_EQ(router().inflight_puts.size(), 2u);
  EXPECT_EQ(used("a"), a_before);

  // The worker's declared owner generation must be the owner's current one, and readable.
  update_member(member("w", 50,
                       {{"side_transfer_worker", "true"},
                        {"shared_storage_node_id", "a"},
                        {"shared_storage_node_start_time", "ten"}}));
  msg_pack::PutStartReq forged = req("k");
  forged.source_node_override = "a";
  auto refused = go(handle_put_start(view(), forged, "w"));
  EXPECT_EQ(error_of(refused.code, refused.error_json),
            KvError(ApiError::Unknown{"put_start source override owner generation mismatch: requester=w source=a "
                                      "requester_owner_start=None source_start=10"}));
}

TEST_F(MasterHandlersTest, ASideTransferWorkerWritesIntoItsOwnersSegment) {
  msg_pack::PutStartReq req;
  req.key = "k";
  req.len = 100;
  req.source_node_override = "a";
  req.preferred_sub_cluster = "za";
  auto started = go(handle_put_start(view(), req, "w"));
  ASSERT_EQ(started.code, 0u) << started.error_json;
  EXPECT_EQ(started.target_node_id, "a");
  EXPECT_EQ(started.src_addr, started.target_addr);
  EXPECT_GT(used("a"), 0u);
  auto info = router().inflight_puts.get(InflightKey("k", started.put_id));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->participants(), (std::vector<MemberGeneration>{{"a", 10}, {"w", 50}}));
}

// ---- PUT state table --------------------------------------------------------------------------------

TEST_F(MasterHandlersTest, LocalPutStartThenDonePublishesOnceAndEndsItsFlight) {
  auto started = put_start("a", "user/1", 100, "za");
  ASSERT_EQ(started.code, 0u);
  EXPECT_NE(started.put_id, PutId{});
  EXPECT_EQ(started.target_node_id, "a");
  EXPECT_EQ(started.size, 100u);
  EXPECT_EQ(started.src_addr, started.target_addr);
  EXPECT_EQ(started.src_base_addr, kBase);
  EXPECT_EQ(started.target_base_addr, kBase);
  EXPECT_GE(started.target_addr, kBase);
  EXPECT_FALSE(router().routes.contains("user/1"));  // unreadable until done
  EXPECT_EQ(router().inflight_put_admissions->get("user/1")->count, 1u);
  EXPECT_EQ(used("a"), 128u);

  ASSERT_EQ(put_done("user/1", started.put_id).code, 0u);
  const auto r = route("user/1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->put_id(), started.put_id);
  EXPECT_EQ(replica("user/1", "a")->addr(), started.target_addr);
  EXPECT_FALSE(router().inflight_put_admissions->contains("user/1"));
  EXPECT_EQ(router().inflight_puts.size(), 0u);
  EXPECT_EQ(router().get_node_cache_controller("a")->entry_count(), 1u);
  EXPECT_TRUE(router().member_lifecycle.replica_index.contains_current("a", 10, "user/1", r));
  fw_->join_tasks();
  EXPECT_EQ(go(router().count_prefix("user/")), 1u);

  // A repeated done, and a revoke after done, change nothing.
  auto again = put_done("user/1", started.put_id);
  EXPECT_EQ(error_of(again.code, again.error_json),
            KvError(ApiError::InvalidPutMasterState{fmt::format("Put operation {} not found for completion", started.put_id)}));
  EXPECT_EQ(go(handle_put_revoke(view(), msg_pack::PutRevokeReq{"user/1", started.put_id})).code, 0u);
  EXPECT_EQ(route("user/1"), r);
  EXPECT_EQ(used("a"), 128u);
}

TEST_F(MasterHandlersTest, RemotePutMovesIntoTheTargetAndFreesTheSourceRange) {
  auto started = put_start("a", "k", 1000, "zb");
  ASSERT_EQ(started.code, 0u);
  EXPECT_EQ(started.target_node_id, "b");
  EXPECT_NE(started.src_addr, 0u);
  EXPECT_EQ(used("a"), 1024u);
  EXPECT_EQ(used("b"), 1024u);
  auto info = router().inflight_puts.get(InflightKey("k", started.put_id));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->participants(), (std::vector<MemberGeneration>{{"a", 10}, {"b", 20}}));
  info.reset();
  ASSERT_EQ(put_done("k", started.put_id).code, 0u);
  EXPECT_EQ(used("a"), 0u);
  EXPECT_EQ(used("b"), 1024u);
  EXPECT_EQ(replica("k", "b")->addr(), started.target_addr);
}

TEST_F(MasterHandlersTest, TheLaterCompletionWinsAndTheSupersededRouteIsQueued) {
  auto rx = router().take_delete_receiver();
  auto first = put_start("a", "k", 100, "za");
  auto second = put_start("a", "k", 100, "zb");
  ASSERT_EQ(first.code + second.code, 0u);
  EXPECT_EQ(router().inflight_put_admissions->get("k")->count, 2u);
  ASSERT_EQ(put_done("k", second.put_id).code, 0u);
  const auto older = route("k");
  ASSERT_EQ(put_done("k", first.put_id).code, 0u);
  EXPECT_EQ(route("k")->put_id(), first.put_id);  // not the larger version: the later completion
  EXPECT_FALSE(router().member_lifecycle.replica_index.contains_current("b", 20, "k", older));

  auto queued = go(rx.recv());
  ASSERT_TRUE(queued && std::holds_alternative<DeleteKey>(*queued));
  EXPECT_EQ(std::get<DeleteKey>(*queued).route, older);
  // The superseded replica's range lives until the delete pipeline lets the route go.
  EXPECT_EQ(used("b"), 128u);
  queued.reset();
  EXPECT_EQ(older.use_count(), 1);
}

TEST_F(MasterHandlersTest, RevokedAndExpiredPutsLeaveNothing) {
  make(MasterTestSwitches{.skip_put_end_commit = true});  // in-flight PUTs live 5 s
  auto started = put_start("a", "k", 1000, "zb");
  ASSERT_EQ(started.code, 0u);
  const msg_pack::PutRevokeReq revoke{"k", started.put_id};
  EXPECT_EQ(go(handle_put_revoke(view(), revoke)).code, 0u);
  EXPECT_EQ(used("a") + used("b"), 0u);
  EXPECT_FALSE(router().inflight_put_admissions->contains("k"));
  // The typed call's retry of the revoke gets the same answer; a done after it does not publish.
  EXPECT_EQ(go(handle_put_revoke(view(), revoke)).code, 0u);
  EXPECT_EQ(put_done("k", started.put_id).code, 109u);
  EXPECT_FALSE(router().routes.contains("k"));

  // Neither done nor revoked: it expires, its admission and ranges go with it.
  auto abandoned = put_start("a", "k", 1000, "zb");
  ASSERT_EQ(abandoned.code, 0u);
  ASSERT_TRUE(eventually([&] {
    go(router().run_expiry());
    return !router().inflight_put_admissions->contains("k");
  }, 15s));
  EXPECT_EQ(used("a") + used("b"), 0u);
  EXPECT_EQ(put_done("k", abandoned.put_id).code, 109u);
}

TEST_F(MasterHandlersTest, DoneRefusalsFreeTheRangeAndKeepTheRoute) {
  const PutId kept = put("b", "k");
  const std::uint64_t b_before = used("b");

  // The target restarted between start and done.
  auto started = put_start("a", "k", 100, "zb");
  update_member(member("b", 21));
  auto refused = put_done("k", started.put_id);
  EXPECT_EQ(error_of(refused.code, refused.error_json),
            KvError(ApiError::InvalidPutMasterState{fmt::format(
                "Put operation with put_id {} targets departed or replaced node b generation 20", started.put_id)}));
  EXPECT_EQ(route("k")->put_id(), kept);
  EXPECT_EQ(used("a"), 0u);
  EXPECT_EQ(used("b"), b_before);
  EXPECT_FALSE(router().inflight_put_admissions->contains("k"));
  update_member(member("b", 20));

  // A lease the master does not hold: nothing published, the range freed.
  started = put_start("a", "k", 100, "za");
  refused = put_done("k", started.put_id, 777);
  EXPECT_EQ(error_of(refused.code, refused.error_json), KvError(LeaseMgrError::LeaseNotFound{777, "777"}));
  EXPECT_EQ(route("k")->put_id(), kept);
  EXPECT_EQ(used("a"), 0u);

  // A tombed target.
  started = put_start("a", "k", 100, "za");
  segs().tomb_node("a");
  refused = put_done("k", started.put_id);
  EXPECT_EQ(error_of(refused.code, refused.error_json),
            KvError(ApiError::InvalidPutMasterState{fmt::format("Put operation with put_id {} is tomb, skip", started.put_id)}));
  EXPECT_EQ(route("k")->put_id(), kept);
}

TEST_F(MasterHandlersTest, ALeasedValueKeepsItsCapacityReservedAndStaysOutOfTheCache) {
  auto& leases = *fw_->master_lease_manager();
  const std::uint64_t lease = leases.grant_lease_unchecked(600);
  auto cache = router().get_node_cache_controller("a");
  const std::uint64_t capacity = cache->max_capacity();
  auto started = put_start("a", "k", 1000, "za");
  ASSERT_EQ(put_done("k", started.put_id, lease).code, 0u);
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_EQ(cache->max_capacity(), capacity - 1024);
  EXPECT_EQ(route("k")->lease_id(), lease);

  auto rx = router().take_delete_receiver();
  ASSERT_TRUE(do_delete_one_kv_all_replicas(view(), "k"));
  auto queued = go(rx.recv());
  fw_->join_tasks();
  EXPECT_EQ(cache->max_capacity(), capacity - 1024);  // the queue still holds the route
  queued.reset();
  EXPECT_EQ(cache->max_capacity(), capacity);
  EXPECT_EQ(used("a"), 0u);
}

// ---- GET start --------------------------------------------------------------------------------------

TEST_F(MasterHandlersTest, GetStartRefusals) {
  put("a", "k");
  struct Case {
    std::string requester;
    std::string key;
    KvError error;
  };
  const std::vector<Case> cases{
      {"ghost", "k",
       ApiError::GetTimeout{0, "requester ghost is absent from the master member cache during GET admission"}},
      {"b", "missing", ApiError::KeyNotFound{"missing"}},
      {"n", "k",
       UnreachableError::OwnerNoSeg{"config=0 initializes as external; non-zero initializes as owner; the owner must "
                                    "have memory space (segment)"}},
  };
  for (const auto& c : cases) {
    auto outcome = get_start(c.requester, c.key);
    EXPECT_EQ(outcome.rollback_get_id, 0u);
    EXPECT_EQ(error_of(outcome.resp.code, outcome.resp.error_json), c.error);
    EXPECT_EQ(outcome.resp.get_id, 0u);
  }
  // Get ids are spent by failures too, never reused.
  EXPECT_EQ(get_start("b", "k").resp.get_id, 3u);
}

TEST_F(MasterHandlersTest, GetTargetsAreLocalDurableOrTemporary) {
  put("a", "k", 1000);
  // The holder of a live replica reads in place.
  auto local = get_start("a", "k");
  ASSERT_EQ(local.resp.code, 0u);
  EXPECT_EQ(local.resp.source_node_id, "a");
  EXPECT_EQ(local.resp.src_addr, local.resp.target_addr);
  EXPECT_EQ(local.resp.target_addr, replica("k", "a")->addr());
  EXPECT_EQ(local.resp.len, 1000u);
  EXPECT_EQ(local.resp.capacity, 0u);
  EXPECT_EQ(router().get_inflight_get("a", local.rollback_get_id)->target_kind, GetTargetKind::LocalReplica);

  // Two durable slots per version, then temporary buffers; a revoked durable GET gives its slot back.
  auto b1 = get_start("b", "k");
  auto b2 = get_start("b", "k");
  auto c1 = get_start("c", "k");
  EXPECT_EQ(b1.resp.source_node_id, "a");
  EXPECT_EQ(b1.resp.src_addr, replica("k", "a")->addr());
  EXPECT_EQ(b1.resp.len, 1000u);
  EXPECT_EQ(router().get_inflight_get("b", b1.rollback_get_id)->target_kind, GetTargetKind::Durable);
  EXPECT_EQ(router().get_inflight_get("b", b2.rollback_get_id)->target_kind, GetTargetKind::Durable);
  EXPECT_EQ(router().get_inflight_get("c", c1.rollback_get_id)->target_kind, GetTargetKind::Temporary);
  EXPECT_EQ(route("k")->durable_get_slots.load(), 2u);
  EXPECT_EQ(used("b"), 2048u);
  ASSERT_EQ(get_revoke("b", b2.rollback_get_id).code, 0u);
  EXPECT_EQ(used("b"), 1024u);
  EXPECT_EQ(route("k")->durable_get_slots.load(), 1u);
  EXPECT_EQ(router().get_inflight_get("c", get_start("c", "k").rollback_get_id)->target_kind, GetTargetKind::Durable);
}

TEST_F(MasterHandlersTest, TombedReplicasLeaveTheRouteAndTheLastOneTakesTheKey) {
  put("a", "k");
  put("a", "other");
  fw_->join_tasks();
  segs().tomb_node("a");
  auto outcome = get_start("b", "k");
  EXPECT_EQ(error_of(outcome.resp.code, outcome.resp.error_json), KvError(ApiError::KeyNotFound{"k"}));
  EXPECT_FALSE(router().routes.contains("k"));
  fw_->join_tasks();
  EXPECT_EQ(go(router().count_prefix("")), 1u);  // "other" was not looked at

  // A replica whose member restarted is neither used nor removed.
  ASSERT_TRUE(segs().register_node_segments("a", SegmentReport{{"cpu:0", SegmentDevice{SegmentDeviceDescription::Cpu, {kBase, kSegment}}}}));
  go(activate_member_generation(view(), "a", 10));
  put("a", "k");
  update_member(member("a", 11));
  outcome = get_start("b", "k");
  EXPECT_EQ(outcome.resp.code, 105u);
  EXPECT_TRUE(route("k")->node_replica_generation("a"));
}

// ---- GET done and meta ------------------------------------------------------------------------------

TEST_F(MasterHandlersTest, GetDoneCommitsOnceAndRepeatsItsAnswer) {
  put("a", "k", 1000);
  auto started = get_start("b", "k");
  const std::uint64_t id = started.rollback_get_id;
  auto foreign = get_done("a", id);  // the memory source is not the one to complete it
  EXPECT_EQ(error_of(foreign.code, foreign.error_json),
            KvError(ApiError::InvalidArgument{fmt::format("GetDone caller mismatch for get_id={}: expected=b actual=a", id)}));

  auto done = get_done("b", id);
  ASSERT_EQ(done.code, 0u);
  EXPECT_EQ(done.target_kind, GetTargetKind::Durable);
  EXPECT_EQ(router().owner_mem_mgr.holding_count(), 1u);
  EXPECT_EQ(replica("k", "b")->addr(), started.resp.target_addr);  // published as a replica
  EXPECT_EQ(router().get_node_cache_controller("b")->entry_count(), 1u);
  // The typed call's retry gets the first answer again; no second holding.
  EXPECT_EQ(get_done("b", id), done);
  EXPECT_EQ(router().owner_mem_mgr.holding_count(), 1u);
  auto stranger = get_done("c", id);
  EXPECT_EQ(error_of(stranger.code, stranger.error_json),
            KvError(ApiError::InvalidArgument{fmt::format(
                "GetDone caller mismatch for get_id={}: expected source=a or requester=b, actual=c", id)}));
  // Once the completion is forgotten, a repeat finds nothing.
  (void)router().completed_gets.remove(id);
  auto late = get_done("b", id);
  EXPECT_EQ(error_of(late.code, late.error_json),
            KvError(ApiError::GetTimeout{
                0, fmt::format("Get operation with get_id {} is no longer active and has no replayable completion", id)}));

  // A durable target of a version overwritten meanwhile is delivered, not published.
  auto stale = get_start("c", "k");
  const PutId newer = put("a", "k", 1000);
  auto delivered = get_done("c", stale.rollback_get_id);
  ASSERT_EQ(delivered.code, 0u);
  EXPECT_EQ(delivered.target_kind, GetTargetKind::Temporary);
  EXPECT_EQ(route("k")->put_id(), newer);
  EXPECT_FALSE(route("k")->node_replica_generation("c"));
}

TEST_F(MasterHandlersTest, AHoldingOfALeftRequesterIsRefused) {
  put("a", "k");
  auto started = get_start("b", "k");
  router().owner_mem_mgr.mark_member_left_and_cleanup("b", 20);
  auto done = get_done("b", started.rollback_get_id);
  EXPECT_EQ(error_of(done.code, done.error_json),
            KvError(ApiError::GetTimeout{
                0, fmt::format("requester b left before get_id={} could commit its holding", started.rollback_get_id)}));
  EXPECT_EQ(used("b"), 0u);
  EXPECT_EQ(route("k")->durable_get_slots.load(), 0u);
}

TEST_F(MasterHandlersTest, GetMetaReportsTheFirstLiveLength) {
  put("a", "mem", 300);
  ssd_only("ssd", "b", 700);
  put("c", "dead", 100);
  segs().tomb_node("c");
  const std::vector<std::tuple<std::string, bool, std::uint64_t, std::uint32_t>> cases{
      {"mem", true, 300, 0}, {"ssd", true, 700, 0}, {"dead", false, 0, 105}, {"missing", false, 0, 105}};
  for (const auto& [key, exists, len, code] : cases) {
    auto meta = handle_get_meta(view(), msg_pack::GetMetaReq{key});
    EXPECT_EQ(meta.exists, exists) << key;
    EXPECT_EQ(meta.len, len) << key;
    EXPECT_EQ(meta.code, code) << key;
  }
}

TEST_F(MasterHandlersTest, SegmentBytesFollowAllocations) {
  put("a", "k", 1000);
  auto part = varnok_kv::metrics::master_only_metric_part(view(), msg_pack::GetMasterOnlyMetricPartReq{"segment_bytes"});
  ASSERT_EQ(part.code, 0u);
  std::sort(part.segments.begin(), part.segments.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  EXPECT_EQ(part.segments, (std::vector<msg_pack::MasterSegmentBytes>{
                               {"a:cpu:0", kSegment, 1024}, {"b:cpu:0", kSegment, 0}, {"c:cpu:0", kSegment, 0}}));
  auto other = varnok_kv::metrics::master_only_metric_part(view(), msg_pack::GetMasterOnlyMetricPartReq{"Segment_Bytes"});
  EXPECT_TRUE(other.segments.empty());
  EXPECT_EQ(error_of(other.code, other.error_json), KvError(ApiError::Unknown{"unsupported metric part: Segment_Bytes"}));
}

// ---- the revoke matrix ------------------------------------------------------------------------------

TEST_F(MasterHandlersTest, RevokeMatrix) {
  enum class Source { Memory, Ssd };
  enum class State { InFlight, Begun, Ended, Completed };
  struct Case {
    std::string name;
    Source source;
    State state;
    std::string caller;  // "a" requests; "b" serves
    bool drop;
    std::uint32_t code;
    bool still_in_flight;
    bool ssd_copy_left;  // the SSD source's copy after the revoke
  };
  const std::vector<Case> cases{
      {"requester, memory", Source::Memory, State::InFlight, "a", false, 0, false, false},
      {"memory source", Source::Memory, State::InFlight, "b", false, 118, true, false},
      {"drop wish on a memory GET", Source::Memory, State::InFlight, "a", true, 0, false, false},
      {"requester, completed", Source::Memory, State::Completed, "a", false, 0, false, false},
      {"source, completed", Source::Memory, State::Completed, "b", false, 0, false, false},
      {"stranger, completed", Source::Memory, State::Completed, "c", false, 118, false, false},
      {"stranger, in flight", Source::Memory, State::InFlight, "c", false, 0, true, false},
      {"SSD source before its stage", Source::Ssd, State::InFlight, "b", false, 0, false, true},
      {"SSD source dropping its copy", Source::Ssd, State::InFlight, "b", true, 0, false, false},
      {"SSD source after its end", Source::Ssd, State::Ended, "b", false, 118, true, true},
      {"requester while staging", Source::Ssd, State::Begun, "a", true, 0, true, true},
      {"requester before staging", Source::Ssd, State::InFlight, "a", true, 0, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(n++);
    if (c.source == Source::Memory) {
      put("b", key);
    } else {
      ssd_only(key, "b");
    }
    auto started = get_start("a", key);
    ASSERT_EQ(started.resp.code, 0u) << started.resp.error_json;
    const std::uint64_t id = started.rollback_get_id;
    auto record = router().get_inflight_get("a", id);
    ASSERT_TRUE(record);
    if (c.source == Source::Ssd) {
      ASSERT_TRUE(record->remote_ssd_stage);
      if (c.state == State::Begun) record->remote_ssd_stage->stage = RemoteSsdStage::Stage::Begun;
      if (c.state == State::Ended) record->remote_ssd_stage->stage = RemoteSsdStage::Stage::Ended;
    }
    if (c.state == State::Completed) {
      ASSERT_EQ(get_done("a", id).code, 0u);
    }
    const std::uint64_t holdings = router().owner_mem_mgr.holding_count();

    auto answer = get_revoke(c.caller, id, c.drop);
    EXPECT_EQ(answer.code, c.code) << answer.error_json;
    EXPECT_EQ(router().get_inflight_get("a", id) != nullptr, c.still_in_flight);
    if (c.state == State::Completed) {
      const bool released = c.caller == "a";
      EXPECT_EQ(router().owner_mem_mgr.holding_count(), released ? holdings - 1 : holdings);
      EXPECT_EQ(router().completed_gets.get(id).has_value(), !released);
    }
    if (c.source == Source::Ssd) {
      const auto r = route(key);
      EXPECT_EQ(r != nullptr, c.ssd_copy_left);
      if (c.state == State::Begun) {
      EXPECT_TRUE(record->remote_ssd_stage->requester_revoked);
    }
    }
    // A revoke of a GET that is gone is a success, whoever sends it.
    if (!c.still_in_flight && c.state != State::Completed) {
      EXPECT_EQ(get_revoke(c.caller, id).code, 0u);
    }
    if (!c.still_in_flight) {
      EXPECT_EQ(record->route->durable_get_slots.load(), c.state == State::Completed ? 1u : 0u);
    }
  }
  EXPECT_TRUE(fw_->panics().empty());
}

// ---- SSD copies ---------------------------------------------------------------------------------------

TEST_F(MasterHandlersTest, ARemoteSsdCopyIsStagedByItsOwner) {
  ssd_only("k", "b", 1000);
  auto started = get_start("a", "k");
  ASSERT_EQ(started.resp.code, 0u) << started.resp.error_json;
  const std::uint64_t id = started.rollback_get_id;
  EXPECT_EQ(started.resp.source_kind, GetSourceKind::Ssd);
  EXPECT_EQ(started.resp.source_node_id, "b");
  EXPECT_EQ(started.resp.len, 1000u);
  EXPECT_EQ(started.resp.capacity, 1024u);
  EXPECT_EQ(started.resp.src_addr % 512, 0u);
  EXPECT_EQ(started.resp.src_base_addr, kBase);
  EXPECT_EQ(used("b"), 2048u);  // the staging range: 1024 + 511 bytes

  struct Step {
    std::string caller;
    bool stage_begin;  // else GET done
    std::uint32_t code;
    std::string text;
  };
  const std::vector<Step> steps{
      {"a", false, 118, fmt::format("GetDone caller mismatch for get_id={}: expected=b actual=a", id)},
      {"b", false, 118, fmt::format("remote SSD source cannot complete get_id={} before stage begin", id)},
      {"a", true, 118, fmt::format("SSD stage begin caller mismatch for get_id={}: expected=b actual=a", id)},
      {"b", true, 0, ""},
      {"b", true, 0, ""},  // twice is fine
      {"b", false, 0, ""},
      {"b", true, 116, fmt::format("SSD stage begin rejected for inactive get_id={}", id)},
  };
  for (const auto& s : steps) {
    std::uint32_t code = 0;
    std::string json;
    if (s.stage_begin) {
      auto resp = go(handle_ssd_stage_begin(view(), msg_pack::SsdStageBeginReq{id}, s.caller));
      code = resp.code;
      json = resp.error_json;
    } else {
      auto resp = get_done(s.caller, id);
      code = resp.code;
      json = resp.error_json;
    }
    EXPECT_EQ(code, s.code) << s.caller << " " << s.stage_begin;
    if (code == 118) {
      EXPECT_EQ(error_of(code, json), KvError(ApiError::InvalidArgument{s.text}));
    }
    if (code == 116) {
      EXPECT_EQ(error_of(code, json), KvError(ApiError::GetTimeout{0, s.text}));
    }
  }
  // The holding is the requester's and keeps its range; the staging range went with the GET.
  EXPECT_EQ(router().owner_mem_mgr.holding_count(), 1u);
  EXPECT_EQ(used("a"), 1024u);
  EXPECT_EQ(used("b"), 0u);
}

TEST_F(MasterHandlersTest, ARequesterRevokeDuringStagingIsFinishedByTheSourcesReport) {
  ssd_only("k", "b");
  auto started = get_start("a", "k");
  const std::uint64_t id = started.rollback_get_id;
  ASSERT_EQ(go(handle_ssd_stage_begin(view(), msg_pack::SsdStageBeginReq{id}, "b")).code, 0u);
  ASSERT_EQ(get_revoke("a", id, true).code, 0u);  // deferred, with the wish to drop the copy
  auto done = get_done("b", id);
  EXPECT_EQ(error_of(done.code, done.error_json),
            KvError(ApiError::GetTimeout{0, fmt::format("requester revoked get_id={} before the SSD source completed "
                                                        "transfer",
                                                        id)}));
  EXPECT_EQ(router().owner_mem_mgr.holding_count(), 0u);
  EXPECT_FALSE(router().routes.contains("k"));  // its only copy was dropped
  EXPECT_EQ(used("a") + used("b"), 0u);
}

TEST_F(MasterHandlersTest, SsdCommitsAndEvictionsFollowTheCurrentVersion) {
  const PutId v1 = put("b", "k");
  auto commit = [&](const std::string& key, PutId id, const std::string& node) {
    return handle_ssd_replica_commit(view(), msg_pack::SsdReplicaCommitReq{key, id, 100}, node);
  };
  EXPECT_EQ(commit("missing", v1, "b").code, 0u);
  EXPECT_EQ(commit("k", PutId{1, 1}, "b").code, 0u);  // stale
  EXPECT_EQ(commit("k", v1, "a").code, 0u);           // no memory replica there
  const auto has_ssd = [&](const std::string& key, const std::string& node) {
    bool found = false;
    if (auto r = route(key)) {
      r->for_each_replica([&](const std::string& id, const KvNodeReplicas& e) { found |= id == node && e.ssd_len.has_value(); });
    }
    return found;
  };
  EXPECT_FALSE(has_ssd("k", "b"));
  EXPECT_FALSE(has_ssd("k", "a"));
  EXPECT_EQ(commit("k", v1, "b").code, 0u);
  EXPECT_TRUE(has_ssd("k", "b"));

  // Evictions: a stale version removes nothing, a duplicate is skipped, the last copy takes the key.
  ssd_only("gone", "b");
  fw_->join_tasks();
  msg_pack::BatchSsdReplicaEvictReq req;
  req.evictions = {{"k", PutId{1, 1}}, {"gone", route("gone")->put_id()}, {"gone", route("gone")->put_id()}, {"k", v1}};
  auto evicted = go(handle_batch_ssd_replica_evict(view(), req, "b"));
  EXPECT_EQ(evicted.code, 0u);
  EXPECT_EQ(evicted.count, 2u);
  EXPECT_FALSE(router().routes.contains("gone"));
  EXPECT_FALSE(has_ssd("k", "b"));
  EXPECT_TRUE(replica("k", "b"));  // the memory replica stays
  EXPECT_EQ(go(router().count_prefix("")), 1u);
}

TEST_F(MasterHandlersTest, APutAskedToPersistCallsItsOwnerThenCachesTheValue) {
  // With one member holding an SSD store, values go there and are persisted after the PUT.
  update_member(member("c", 30, {{"kv_ssd_storage", "true"}}));
  fake().canned[owner_msg::SsdReplicaPersistReq::kMsgId] =
      varnok_framework::Bytes::from_vector(codec::encode(owner_msg::SsdReplicaPersistResp{true, 0, ""}));
  auto& logs = varnok_testing::LogCapture::instance();
  logs.start("varnok_kv::master_kv_router::ssd_replica");
  auto started = put_start("a", "k", 100);
  ASSERT_EQ(started.code, 0u);
  EXPECT_EQ(started.target_node_id, "c");
  ASSERT_EQ(put_done("k", started.put_id).code, 0u);
  fw_->join_tasks();
  const auto calls = [&] {
    std::lock_guard lock(fake().mu);
    return fake().raw_calls;
  }();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, owner_msg::SsdReplicaPersistReq::kMsgId);
  EXPECT_EQ(calls[0].second, std::chrono::milliseconds(60000));
  EXPECT_EQ(router().get_node_cache_controller("c")->entry_count(), 1u);
  const auto lines = logs.lines();
  logs.stop();
  const varnok_testing::LogCapture::Line completed{
      varnok_util::log::Level::Debug,
      fmt::format("SSD replica persist completed: key=k put_id=({},{}) node=c", started.put_id.millis,
                  started.put_id.counter)};
  EXPECT_NE(std::find(lines.begin(), lines.end(), completed), lines.end());
  // The copy counts once the owner commits it.
  EXPECT_EQ(handle_ssd_replica_commit(view(), msg_pack::SsdReplicaCommitReq{"k", started.put_id, 100}, "c").code, 0u);
  EXPECT_EQ(handle_get_meta(view(), msg_pack::GetMetaReq{"k"}).len, 100u);
}

// ---- receivers ---------------------------------------------------------------------------------------

TEST_F(MasterHandlersTest, AStartWhoseAnswerIsLostIsWithdrawn) {
  go(router().register_rpc_handlers());
  put("b", "k", 1000);
  fake().refuse_answers = true;
  msg_pack::PutStartReq req;
  req.key = "lost";
  req.len = 1000;
  req.preferred_sub_cluster = "zb";
  deliver("a", req);
  deliver("a", msg_pack::GetStartReq{"k"});
  ASSERT_TRUE(eventually([&] { return fake().refused == 2; }));
  fw_->join_tasks();
  // Neither the PUT nor the GET is left, nor their ranges, admission or durable slot.
  EXPECT_EQ(router().inflight_puts.size(), 0u);
  EXPECT_FALSE(router().inflight_put_admissions->contains("lost"));
  EXPECT_EQ(used("a"), 0u);
  EXPECT_EQ(used("b"), 1024u);
  EXPECT_EQ(route("k")->durable_get_slots.load(), 0u);

  // Answered ones carry the master's handling time.
  fake().refuse_answers = false;
  deliver("a", msg_pack::GetMetaReq{"k"});
  deliver("a", req);
  ASSERT_TRUE(eventually([&] { return fake().sent_responses().size() == 2; }));
  for (const auto& sent : fake().sent_responses()) {
    if (sent.msg_id != msg_pack::PutStartResp::kMsgId) continue;
    auto answer = codec::decode<msg_pack::PutStartResp>(sent.body.serialize_part.span());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 0u);
    EXPECT_GE(answer->master_elapsed_us, 0);
    EXPECT_EQ(sent.task_id, 7u);
  }
}

// ---- delete while a holder reads ----------------------------------------------------------------------

TEST_F(MasterHandlersTest, ADeletedValueStaysAllocatedUntilItsHolderLetsGo) {
  fake().canned[msg_pack::BatchDeleteClientKvMetaCacheReq::kMsgId] =
      varnok_framework::Bytes::from_vector(codec::encode(msg_pack::BatchDeleteClientKvMetaCacheResp{1, 0, ""}));
  spawn_delete_broadcast(view(), router().take_delete_receiver());
  put("a", "k", 1000);
  auto started = get_start("b", "k");
  auto done = get_done("b", started.rollback_get_id);
  ASSERT_EQ(done.code, 0u);
  EXPECT_EQ(used("a"), 1024u);
  EXPECT_EQ(used("b"), 1024u);

  const auto removed = do_delete_one_kv_all_replicas(view(), "k");
  ASSERT_TRUE(removed);
  const auto after = get_start("c", "k");
  EXPECT_EQ(error_of(after.resp.code, after.resp.error_json), KvError(ApiError::KeyNotFound{"k"}));
  // Both members holding replicas are told; then the route's ranges go, except the one held.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(fake().mu);
    return std::count_if(fake().raw_calls.begin(), fake().raw_calls.end(),
                         [](const auto& c) { return c.first == msg_pack::BatchDeleteClientKvMetaCacheReq::kMsgId; }) == 2;
  }));
  ASSERT_TRUE(eventually([&] { return used("a") == 0; }));
  EXPECT_EQ(used("b"), 1024u);
  EXPECT_FALSE(release_holding(router(), "a", msg_pack::DeleteAckItem{"k", "b", done.holder_id}));
  EXPECT_TRUE(release_holding(router(), "b", msg_pack::DeleteAckItem{"k", "b", done.holder_id}));
  EXPECT_EQ(used("b"), 0u);
  EXPECT_EQ(router().owner_mem_mgr.holding_count(), 0u);
}

}  // namespace
