// Member lifecycle decisions, the registration actor's rules, departure and activation cleanups,
// the delete batches, and the KV user-RPC adapters.
#include <gtest/gtest.h>

#include "varnok_kv/master/delete.h"
#include "varnok_kv/master/member_lifecycle.h"
#include "varnok_kv/master/seg_registration.h"
#include "varnok_kv/master/tests/master_test_framework.h"
#include "varnok_kv/p2p/user_rpc.h"

namespace {

using namespace varnok_kv::master_kv_router;
using namespace varnok_kv::master_kv_router::member_lifecycle;
using varnok_davad_contract::ClusterMember;
using varnok_kv::master_seg_manager::Allocation;
using varnok_kv::master_seg_manager::SegmentReport;
using varnok_kv::master_seg_manager::msg_pack::SegmentDevice;
using varnok_kv::master_seg_manager::msg_pack::SegmentDeviceDescription;
using varnok_kv_testing::MasterTestFramework;
using namespace std::chrono_literals;

ClusterMember member(std::string id, std::int64_t start, std::map<std::string, std::string> extra = {}) {
  ClusterMember m;
  m.id = std::move(id);
  m.node_start_time = start;
  m.metadata = {{"role", "client"}, {"client", "true"}, {"p2p_relay", "true"}};
  for (auto& [k, v] : extra) m.metadata[k] = v;
  return m;
}

std::string render(const std::vector<MemberTransition>& transitions) {
  std::string out;
  for (const auto& t : transitions) {
    if (const auto* p = std::get_if<Present>(&t)) {
      out += "P:" + p->member.id + "@" + std::to_string(p->member.node_start_time) + " ";
    } else {
      const auto& a = std::get<Absent>(t);
      out += "A:" + a.node_id + "@" + std::to_string(a.generation) + " ";
    }
  }
  return out;
}

TEST(MasterMemberLifecycle, TrackerDecisions) {
  MemberTracker tracker;
  EXPECT_EQ(render(tracker.reconcile({})), "");
  EXPECT_EQ(render(tracker.on_client_record(member("a", 1))), "P:a@1 ");
  EXPECT_EQ(render(tracker.on_client_record(member("a", 1))), "");
  // Other fields of the same generation: a second Present, no Absent.
  auto changed = member("a", 1);
  changed.sub_cluster = "z";
  EXPECT_EQ(render(tracker.on_client_record(changed)), "P:a@1 ");
  // A restart, with a smaller or a larger start time.
  EXPECT_EQ(render(tracker.on_client_record(member("a", 0))), "A:a@1 P:a@0 ");
  EXPECT_EQ(render(tracker.on_client_record(member("a", 5))), "A:a@0 P:a@5 ");
  // Leaving, and a member never tracked that left with a previous record.
  EXPECT_EQ(render(tracker.on_member_left("a", std::nullopt)), "A:a@5 ");
  EXPECT_EQ(render(tracker.on_member_left("ext", member("ext", 9))), "A:ext@9 ");
  EXPECT_EQ(render(tracker.on_member_left("ghost", std::nullopt)), "");
  // The reconcile drops members missing from the snapshot and presents new ones.
  EXPECT_EQ(render(tracker.reconcile({member("b", 2), member("c", 3)})), "P:b@2 P:c@3 ");
  EXPECT_EQ(render(tracker.reconcile({member("c", 4)})), "A:b@2 A:c@3 P:c@4 ");
  EXPECT_EQ(tracker.known_count(), 1u);
  EXPECT_EQ(debug(Absent{"n", 7}), "Absent { node_id: \"n\", generation: 7 }");
  EXPECT_EQ(member_of(Present{member("x", 1)}), "x");
}

TEST(MasterSegmentRegistration, ReadinessAndBackoff) {
  EXPECT_TRUE(member_ready_for_segment_registration(member("a", 1)));
  EXPECT_FALSE(member_ready_for_segment_registration(member("a", 1, {{"external_client", "true"}})));
  EXPECT_FALSE(member_ready_for_segment_registration(member("a", 1, {{"side_transfer_worker", "true"}})));
  EXPECT_FALSE(member_ready_for_segment_registration(member("a", 1, {{"p2p_relay", "True"}})));
  EXPECT_TRUE(member_ready_for_segment_registration(member("a", 1, {{"external_client", "false"}})));
  ClusterMember bare;
  EXPECT_FALSE(member_ready_for_segment_registration(bare));

  std::vector<long> delays;
  for (auto d = kRegistrationBackoffStart; delays.size() < 8; d = next_registration_backoff(d)) delays.push_back(d.count());
  EXPECT_EQ(delays, (std::vector<long>{3, 6, 12, 24, 48, 60, 60, 60}));
}

SegmentReport report(std::uint64_t size) {
  return SegmentReport{{"cpu:0", SegmentDevice{SegmentDeviceDescription::Cpu, {0x1000, size}}}};
}

class MasterCleanupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fw_->join_tasks();
    fw_.reset();
    rt_->shutdown();
  }
  template <class T>
  T run(varnok_framework::Task<T> task) {
    auto out = rt_->block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }
  MasterKvRouter& router() { return *fw_->master_kv_router(); }

  std::shared_ptr<varnok_framework::Runtime> rt_ = varnok_framework::Runtime::create({.name = "cleanup", .worker_threads = 2});
  std::shared_ptr<MasterTestFramework> fw_ = MasterTestFramework::create(rt_);
};

TEST_F(MasterCleanupTest, ADepartedGenerationLosesEverythingAndItsSegmentsLast) {
  auto& segs = *fw_->master_seg_manager();
  ASSERT_TRUE(segs.register_node_segments("n", report(1 << 20)));
  auto seg = segs.get_node_allocators("n").at(0);
  run(activate_member_generation(router().view(), "n", 4));

  auto route = std::make_shared<OneKvNodesRoutes>(std::nullopt, PutId{1, 0});
  ASSERT_TRUE(router().member_lifecycle.publish_memory_replica("n", 4, "k", route, *Allocation::allocate(seg, 64),
                                                               *segs.get_node_tomb_tag("n")));
  router().routes.insert("k", route);
  ASSERT_TRUE(router().owner_mem_mgr.insert_if_member_active("n", 1, OwnerHoldingGetInfo{"k", "n", *Allocation::allocate(seg, 64), 64}, 4));
  const InflightKey put_key("p", PutId{2, 0});
  auto put = std::make_shared<InflightPutInfo>("p", MemberGeneration{"n", 4}, MemberGeneration{"n", 4},
                                               MemberGeneration{"n", 4},
                                               InflightPutLocal{*Allocation::allocate(seg, 64)}, 64, false);
  ASSERT_TRUE(router().member_lifecycle.inflight_put_index.register_if_active(put_key, put));
  router().insert_inflight_put(put_key, put);
  auto admitted = router().reserve_inflight_put_key("p", false, false);
  admitted->disarm();
  ASSERT_TRUE(router().get_node_cache_controller("n"));
  auto reservation = router().reserve_node_cache_capacity("n", 10);
  ASSERT_TRUE(reservation && *reservation);

  // A stale absence of another generation changes nothing, but the real one sweeps it all.
  auto done = run(cleanup_departed_generation(router().view(), "n", 4));
  EXPECT_EQ(done.inflight_puts_removed, 1u);
  EXPECT_EQ(done.holdings_removed, 1u);
  EXPECT_EQ(done.replicas_removed, 1u);
  EXPECT_EQ(done.routes_removed, 1u);
  EXPECT_TRUE(done.cache_removed);
  EXPECT_TRUE(done.reservation_state_removed);
  EXPECT_TRUE(done.segments_removed);
  EXPECT_FALSE(router().routes.contains("k"));
  EXPECT_FALSE(router().inflight_put_admissions->contains("p"));
  EXPECT_FALSE(segs.get_node_tomb_tag("n"));
  put.reset();
  reservation->reset();  // its node state is gone; releasing touches only what it holds
  EXPECT_EQ(seg->allocator.get_allocated_size(), 0u);

  // Nothing more can be bound to the departed generation.
  EXPECT_FALSE(router().member_lifecycle.replica_index.register_if_active("n", 4, "k", route));
  EXPECT_FALSE(router().owner_mem_mgr.insert_if_member_active("n", 2, OwnerHoldingGetInfo{}, 4));

  // A record registered again before the end of a cleanup stays.
  ASSERT_TRUE(segs.register_node_segments("n", report(1 << 20)));
  run(activate_member_generation(router().view(), "n", 5));
  segs.tomb_node("n");
  ASSERT_TRUE(segs.register_node_segments("n", report(1 << 20)));
  EXPECT_FALSE(segs.remove_node_if_tombed("n"));
  EXPECT_TRUE(segs.live_node_total_size("n"));
}

TEST_F(MasterCleanupTest, ActivationSweepsWhatAnOlderGenerationLeft) {
  auto& segs = *fw_->master_seg_manager();
  ASSERT_TRUE(segs.register_node_segments("n", report(1 << 20)));
  auto seg = segs.get_node_allocators("n").at(0);
  run(activate_member_generation(router().view(), "n", 1));
  auto route = std::make_shared<OneKvNodesRoutes>(std::nullopt, PutId{1, 0});
  ASSERT_TRUE(router().member_lifecycle.publish_memory_replica("n", 1, "k", route, *Allocation::allocate(seg, 64),
                                                               *segs.get_node_tomb_tag("n")));
  router().routes.insert("k", route);
  ASSERT_TRUE(router().owner_mem_mgr.insert_if_member_active("n", 1, OwnerHoldingGetInfo{"k", "n", *Allocation::allocate(seg, 64), 64}, 1));

  auto stale = run(activate_member_generation(router().view(), "n", 2));
  EXPECT_EQ(stale.replicas_removed, 1u);
  EXPECT_EQ(stale.routes_removed, 1u);
  EXPECT_EQ(stale.holdings_removed, 1u);
  EXPECT_EQ(seg->allocator.get_allocated_size(), 0u);
  // The same generation again finds nothing to sweep.
  auto again = run(activate_member_generation(router().view(), "n", 2));
  EXPECT_EQ(again.replicas_removed + again.holdings_removed, 0u);
}

TEST(MasterDeleteBatch, OnlyLiveReplicasOfTheTargetOnce) {
  auto seg = std::make_shared<varnok_kv::master_seg_manager::OneSegAllocator>("cpu:0", 0, 1 << 20,
                                                                             SegmentDeviceDescription::Cpu);
  auto live = std::make_shared<OneKvNodesRoutes>(std::nullopt, PutId{1, 1});
  live->insert_memory_replica("t", 1, *Allocation::allocate(seg, 8), varnok_kv::master_seg_manager::new_tomb_tag());
  auto other = std::make_shared<OneKvNodesRoutes>(std::nullopt, PutId{2, 2});
  other->insert_memory_replica("u", 1, *Allocation::allocate(seg, 8), varnok_kv::master_seg_manager::new_tomb_tag());
  const std::vector<DeleteKeyInfo> items{DeleteKey{"a", live}, DeleteKey{"a", live}, DeleteKey{"b", other}, DeleteStop{}};
  auto req = delete_batch_request(DeleteTargetMember{"t", 1}, items);
  ASSERT_EQ(req.items.size(), 1u);
  EXPECT_EQ(req.items[0].key, "a");
  EXPECT_EQ(req.items[0].put_id, (PutId{1, 1}));
  EXPECT_EQ(fmt::format("{}", DeleteTargetMember{"t", 7}), "t@7");

  // Only targets the member cache knows, with the generation it reports.
  auto targets = MasterOwnerMemMgr::collect_delete_targets(
      [](std::string_view id) -> std::optional<ClusterMember> {
        if (id == "t") return member("t", 3);
        return std::nullopt;
      },
      *live);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], (DeleteTargetMember{"t", 3}));
}

// ---- user RPC adapters ---------------------------------------------------------------------------

namespace up = varnok_kv::p2p::p2p_module;
using varnok_framework::Bytes;

struct Echo final : up::UserRpcHandler {
  std::expected<Bytes, varnok_kv::KvError> handle(std::string from, std::span<const std::byte> payload) override {
    if (payload.empty()) return Bytes();
    if (from == "bad") return std::unexpected(varnok_kv::KvError(varnok_kv::ApiError::KeyNotFound{"x"}));
    return Bytes::from_string(std::move(from));
  }
};

struct AsyncEcho final : up::UserRpcAsyncHandler {
  varnok_framework::Task<std::expected<Bytes, varnok_kv::KvError>> handle(std::string from, Bytes) override {
    co_await varnok_framework::sleep_for(1ms);
    if (from == "bad") co_return std::unexpected(varnok_kv::KvError(varnok_kv::ApiError::KeyNotFound{"x"}));
    co_return Bytes::from_string(std::move(from));
  }
};

TEST(KvUserRpc, AdaptersAnswerPayloadsAndCarryErrorsAsCodeAndDetail) {
  up::KvUserRpcBytesHandlerAdapter sync(std::make_shared<Echo>());
  const std::byte one{1};
  auto ok = sync.handle("caller", std::span(&one, 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload.as_string_view(), "caller");
  auto empty = sync.handle("caller", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload.size(), 0u);
  auto bad = sync.handle("bad", std::span(&one, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error_code, 105);
  EXPECT_EQ(varnok_kv::KvError::from_json(bad.error().error_code, bad.error().error_json),
            varnok_kv::KvError(varnok_kv::ApiError::KeyNotFound{"x"}));

  auto rt = varnok_framework::Runtime::create({.name = "user-rpc", .worker_threads = 1});
  up::KvUserRpcBytesAsyncHandlerAdapter async(std::make_shared<AsyncEcho>());
  auto async_bad = rt->block_on(async.handle("bad", Bytes()));
  ASSERT_TRUE(async_bad);
  ASSERT_FALSE(*async_bad);
  EXPECT_EQ(async_bad->error().error_code, bad.error().error_code);
  EXPECT_EQ(async_bad->error().error_json, bad.error().error_json);
  auto async_ok = rt->block_on(async.handle("me", Bytes()));
  ASSERT_TRUE(async_ok && *async_ok);
  EXPECT_EQ((*async_ok)->payload.as_string_view(), "me");
  rt->shutdown();
}

}  // namespace
