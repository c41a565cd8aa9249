// The KV master's state core: routes and their replicas, version ids, PUT admission, in-flight
// GET buckets and the terminal claim, allocation ranges, the segment table with tombs and pruning,
// the prefix tree, node cache capacity with reservations and eviction, member-bound state and its
// departure cleanup, GET holdings, leases and their expiry deleting attached keys.
#include <gtest/gtest.h>

#include <thread>

#include "testing/poll.h"
#include "varnok_kv/master/delete.h"
#include "varnok_kv/master/tests/master_test_framework.h"

namespace {

using namespace varnok_kv::master_kv_router;
using varnok_kv::ApiError;
using varnok_kv::KvError;
using varnok_kv::LeaseMgrError;
using varnok_kv::UnreachableError;
using varnok_kv::master_seg_manager::Allocation;
using varnok_kv::master_seg_manager::MasterSegManager;
using varnok_kv::master_seg_manager::OneSegAllocator;
using varnok_kv::master_seg_manager::SegmentReport;
using varnok_kv::master_seg_manager::new_tomb_tag;
using varnok_kv::master_seg_manager::msg_pack::SegmentDevice;
using varnok_kv::master_seg_manager::msg_pack::SegmentDeviceDescription;
using varnok_kv::master_seg_manager::msg_pack::SegmentDeviceMemInfo;
using varnok_kv_testing::MasterTestFramework;
using namespace std::chrono_literals;

std::shared_ptr<OneSegAllocator> segment(std::uint64_t size, std::string id = "cpu:0") {
  return std::make_shared<OneSegAllocator>(std::move(id), 0x1000, size, SegmentDeviceDescription::Cpu);
}

AllocationPtr allocate(const std::shared_ptr<OneSegAllocator>& seg, std::uint64_t size) {
  auto a = Allocation::allocate(seg, size);
  EXPECT_TRUE(a.has_value());
  return a ? *a : nullptr;
}

SegmentReport report(std::initializer_list<std::pair<std::string, std::uint64_t>> devices) {
  SegmentReport out;
  for (const auto& [id, size] : devices) out[id] = SegmentDevice{SegmentDeviceDescription::Cpu, {0x10000, size}};
  return out;
}

// ---- routes -----------------------------------------------------------------------------------------

TEST(MasterRoutes, ReplicasFollowGenerationTagAndIdentity) {
  auto seg = segment(1 << 20);
  OneKvNodesRoutes route(std::nullopt, PutId{7, 1});
  auto a1 = allocate(seg, 100);
  route.insert_memory_replica("n1", 10, a1, new_tomb_tag());
  EXPECT_EQ(route.commit_ssd_replica("n1", 100), SsdCommitOutcome::Committed);
  EXPECT_EQ(route.commit_ssd_replica("n2", 100), SsdCommitOutcome::NoMemoryReplica);

  // A newer generation replaces the entry and forgets its SSD copy.
  auto a2 = allocate(seg, 100);
  route.insert_memory_replica("n1", 11, a2, new_tomb_tag());
  EXPECT_EQ(route.node_replica_generation("n1"), 11);
  EXPECT_FALSE(route.remove_ssd_replica_if_generation("n1", 11));
  EXPECT_TRUE(route.has_live_replica());

  // Only this very allocation is removed, not an equal one.
  auto other = allocate(seg, 100);
  EXPECT_FALSE(route.remove_memory_replica_if_allocation("n1", 11, other));
  EXPECT_FALSE(route.remove_memory_replica_if_allocation("n1", 10, a2));
  EXPECT_TRUE(route.has_memory_replica_allocation("n1", 11, a2));
  EXPECT_TRUE(route.remove_memory_replica_if_allocation("n1", 11, a2));
  EXPECT_FALSE(route.node_replica_generation("n1"));
  EXPECT_FALSE(route.has_live_replica());

  // A replica whose tag turned true is dead though listed; committing an SSD copy then says so.
  auto tag = new_tomb_tag();
  route.insert_memory_replica("n3", 1, a1, tag);
  tag->store(true);
  EXPECT_FALSE(route.has_live_replica());
  EXPECT_EQ(route.commit_ssd_replica("n3", 5), SsdCommitOutcome::Tombed);
  // A dead entry of the same generation is replaced by a fresh one.
  route.insert_memory_replica("n3", 1, a2, new_tomb_tag());
  EXPECT_TRUE(route.has_live_replica());
}

TEST(MasterRoutes, SsdOnlyEntryKeepsNodeUntilSsdRemoved) {
  auto seg = segment(1 << 20);
  OneKvNodesRoutes route(std::nullopt, PutId{1, 0});
  auto a = allocate(seg, 64);
  route.insert_memory_replica("n", 3, a, new_tomb_tag());
  ASSERT_EQ(route.commit_ssd_replica("n", 64), SsdCommitOutcome::Committed);
  ASSERT_TRUE(route.remove_memory_replica_if_allocation("n", 3, a));
  EXPECT_TRUE(route.has_live_replica());  // the SSD copy
  EXPECT_EQ(route.commit_ssd_replica("n", 64), SsdCommitOutcome::NoMemoryReplica);
  EXPECT_FALSE(route.remove_ssd_replica_if_generation("n", 4));
  EXPECT_TRUE(route.remove_ssd_replica_if_generation("n", 3));
  EXPECT_FALSE(route.node_replica_generation("n"));
}

// ---- allocations and the segment table ----------------------------------------------------------

TEST(MasterAllocation, RangeGoesBackWhenLastHandleGoesAndOnlyLastCallbackRuns) {
  auto seg = segment(4096);
  int first = 0;
  int second = 0;
  auto shared_state = std::make_shared<int>(0);
  {
    auto a = allocate(seg, 1000);
    EXPECT_EQ(a->size(), 1000u);
    EXPECT_EQ(a->allocated_size(), 1024u);
    EXPECT_EQ(a->addr(), 0x1000 + a->offset());
    EXPECT_EQ(seg->allocator.get_allocated_size(), 1024u);
    a->set_on_drop([&, keep = shared_state] { ++first; });
    EXPECT_EQ(shared_state.use_count(), 2);
    a->set_on_drop([&] { ++second; });
    EXPECT_EQ(shared_state.use_count(), 1);  // the replaced callback was released unrun
    auto copy = a;
    a.reset();
    EXPECT_EQ(seg->allocator.get_allocated_size(), 1024u);
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(seg->allocator.get_allocated_size(), 0u);
  EXPECT_FALSE(Allocation::allocate(seg, 8192).has_value());
  EXPECT_FALSE(Allocation::allocate(seg, 0).has_value());
}

TEST(MasterSegManager, RegistrationMergesLiveRecordsAndReplacesTombedOnes) {
  MasterSegManager segs;
  ASSERT_TRUE(segs.register_node_segments("n", report({{"cpu:0", 4096}, {"cpu:1", 8192}})));
  EXPECT_EQ(segs.get_node_allocators("n").size(), 2u);
  EXPECT_EQ(segs.live_node_total_size("n"), 12288u);
  auto old = segs.get_node_allocators("n");

  // The same report again changes nothing.
  ASSERT_TRUE(segs.register_node_segments("n", report({{"cpu:0", 4096}, {"cpu:1", 8192}})));
  EXPECT_EQ(segs.live_node_total_size("n"), 12288u);

  // A changed size of a known device fails, a new device before it stays.
  auto changed = segs.register_node_segments("n", report({{"cpu:00", 1024}, {"cpu:1", 4096}}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), KvError(UnreachableError::DuplicateSegId{"cpu:1", "n"}));
  EXPECT_EQ(segs.live_node_total_size("n"), 13312u);

  // A range taken before the tomb goes back to its old allocator after re-registration.
  auto range = allocate(old.front(), 100);
  ASSERT_TRUE(segs.tomb_node("n"));
  EXPECT_TRUE(segs.get_node_allocators("n").empty());
  EXPECT_FALSE(segs.live_node_total_size("n"));
  ASSERT_TRUE(segs.register_node_segments("n", report({{"cpu:0", 2048}})));
  auto fresh = segs.get_node_allocators("n");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(segs.live_node_total_size("n"), 2048u);
  range.reset();
  EXPECT_EQ(old.front()->allocator.get_allocated_size(), 0u);
  EXPECT_EQ(fresh.front()->allocator.get_allocated_size(), 0u);
}

TEST(MasterSegManager, ListingAllSegmentsPrunesTombedRecords) {
  MasterSegManager segs;
  ASSERT_TRUE(segs.register_node_segments("a", report({{"cpu:0", 4096}})));
  ASSERT_TRUE(segs.register_node_segments("b", report({{"cpu:0", 4096}, {"cpu:1", 4096}})));
  ASSERT_TRUE(segs.tomb_node("a"));
  auto all = segs.get_all_segments_allocator();
  EXPECT_EQ(all.size(), 2u);
  for (const auto& [node, allocator] : all) EXPECT_EQ(node, "b");
  EXPECT_FALSE(segs.get_node_tomb_tag("a"));
  EXPECT_FALSE(segs.remove_node_if_tombed("b"));
  EXPECT_FALSE(segs.tomb_node("unknown"));
}

// ---- versions and PUT admission -------------------------------------------------------------------

class MasterRouterTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  void TearDown() override {
    fw_->join_tasks();
    fw_.reset();
    runtime_->shutdown();
  }
  void make(MasterTestSwitches switches) {
    if (fw_) fw_->join_tasks();
    fw_ = MasterTestFramework::create(runtime_, switches);
  }
  MasterKvRouter& router() { return *fw_->master_kv_router(); }
  MasterSegManager& segs() { return *fw_->master_seg_manager(); }
  template <class T>
  T run(varnok_framework::Task<T> task) {
    auto out = runtime_->block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }
  // A published route with a memory replica of `size` bytes on `node`.
  RoutePtr publish(const std::string& key, const std::string& node, std::int64_t generation, std::uint64_t size,
                   std::optional<std::uint64_t> lease = std::nullopt) {
    auto seg = segs().get_node_allocators(node).front();
    auto route = std::make_shared<OneKvNodesRoutes>(lease, router().get_recent_key_versionid(key));
    auto allocation = allocate(seg, size);
    auto tag = *segs().get_node_tomb_tag(node);
    EXPECT_TRUE(router().member_lifecycle.publish_memory_replica(node, generation, key, route, allocation, tag));
    router().routes.insert(key, route);
    run(router().prefix_index_insert_if_routed(key));
    if (auto cache = router().get_node_cache_controller(node)) {
      cache->insert(key, NodeValueReplicaDesc{allocation, route->put_id(), generation, static_cast<std::uint32_t>(size)});
    }
    return route;
  }

  std::shared_ptr<varnok_framework::Runtime> runtime_ =
      varnok_framework::Runtime::create({.name = "master-state", .worker_threads = 2});
  std::shared_ptr<MasterTestFramework> fw_;
};

TEST_F(MasterRouterTest, VersionIdsOfOneKeyNeverRepeat) {
  const PutId a = router().get_recent_key_versionid("k");
  const PutId b = router().get_recent_key_versionid("k");
  EXPECT_EQ(b.counter, a.counter + 1);
  EXPECT_GE(b.millis, a.millis);
  EXPECT_EQ(router().get_recent_key_versionid("other").counter, 0u);
}

TEST_F(MasterRouterTest, PutAdmissionCountsAndCreateOnlyRule) {
  auto first = router().reserve_inflight_put_key("k", false, false);
  auto second = router().reserve_inflight_put_key("k", false, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(router().inflight_put_admissions->get("k")->count, 2u);
  EXPECT_EQ(router().reserve_inflight_put_key("k", true, false).error(), KvError(ApiError::KeyBeingWritten{"k"}));
  EXPECT_EQ(router().reserve_inflight_put_key("k", false, true).error(), KvError(ApiError::KeyAlreadyExists{"k"}));
  std::optional<InflightPutKeyReservation> held(std::move(*first));
  held.reset();
  EXPECT_EQ(router().inflight_put_admissions->get("k")->count, 1u);
  second = std::unexpected(KvError(ApiError::Unknown{"released"}));
  EXPECT_FALSE(router().inflight_put_admissions->contains("k"));

  // Create-only: exclusive while in flight, refused once the key has a route.
  auto create = router().reserve_inflight_put_key("c", false, true);
  ASSERT_TRUE(create);
  EXPECT_TRUE(create->armed());
  EXPECT_EQ(router().reserve_inflight_put_key("c", false, false).error(), KvError(ApiError::KeyBeingWritten{"c"}));
  create->disarm();  // handed over: the admission stays
  create = std::unexpected(KvError(ApiError::Unknown{"dropped"}));
  EXPECT_TRUE(router().inflight_put_admissions->contains("c"));
  release_inflight_put_key_count_map(*router().inflight_put_admissions, "c");
  router().routes.insert("c", std::make_shared<OneKvNodesRoutes>(std::nullopt, PutId{1, 0}));
  EXPECT_EQ(router().reserve_inflight_put_key("c", false, true).error(), KvError(ApiError::KeyAlreadyExists{"c"}));
  EXPECT_TRUE(router().reserve_inflight_put_key("c", false, false).has_value());
}

TEST_F(MasterRouterTest, CancellingAPutReleasesItsAdmissionOnce) {
  ASSERT_TRUE(segs().register_node_segments("n", report({{"cpu:0", 1 << 20}})));
  auto reservation = router().reserve_inflight_put_key("k", false, false);
  ASSERT_TRUE(reservation);
  reservation->disarm();
  const InflightKey key("k", router().get_recent_key_versionid("k"));
  auto info = std::make_shared<InflightPutInfo>("k", MemberGeneration{"n", 1}, MemberGeneration{"n", 1},
                                                MemberGeneration{"n", 1},
                                                InflightPutLocal{allocate(segs().get_node_allocators("n")[0], 10)}, 10,
                                                false);
  EXPECT_EQ(info->participants().size(), 1u);
  ASSERT_TRUE(router().member_lifecycle.inflight_put_index.register_if_active(key, info));
  router().insert_inflight_put(key, info);

  EXPECT_EQ(run(router().cancel_inflight_put(key)), info);
  EXPECT_FALSE(router().inflight_put_admissions->contains("k"));
  EXPECT_FALSE(router().member_lifecycle.inflight_put_index.contains_current(key, info));
  EXPECT_EQ(run(router().cancel_inflight_put(key)), nullptr);
  EXPECT_TRUE(info->take_allocation().has_value());
  EXPECT_FALSE(info->take_allocation().has_value());
}

TEST(MasterInflight, PutParticipantsAreUniqueAndSorted) {
  InflightPutInfo remote("k", MemberGeneration{"r", 1}, MemberGeneration{"b", 2}, MemberGeneration{"a", 3},
                         InflightPutLocal{}, 1, false);
  auto p = remote.participants();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].member_id, "a");
  EXPECT_EQ(p[2].member_id, "r");
  InflightPutInfo broken("k", MemberGeneration{"a", 1}, MemberGeneration{"a", 2}, MemberGeneration{"a", 1},
                         InflightPutLocal{}, 1, false);
  EXPECT_THROW(broken.participants(), varnok_framework::Panic);
}

// ---- GETs in flight ------------------------------------------------------------------------------

InflightGetInfoPtr get_record(const std::string& requester, std::optional<std::string> source, GetTargetKind kind,
                              RoutePtr route = std::make_shared<OneKvNodesRoutes>(std::nullopt, PutId{1, 1})) {
  InflightGetFields f;
  f.key = "k";
  f.requester = MemberGeneration{requester, 1};
  if (source) f.source = MemberGeneration{*source, 1};
  f.route = std::move(route);
  f.target_kind = kind;
  return std::make_shared<InflightGetInfo>(std::move(f));
}

TEST_F(MasterRouterTest, GetsLiveInTheirParticipantsBucketsAndEndOnce) {
  auto get = get_record("req", "src", GetTargetKind::Temporary);
  EXPECT_EQ(router().insert_inflight_get(1, get).error(), "member req generation 1 has no inflight bucket");
  run(router().reconcile_inflight_member_generation("req", 1, false));
  run(router().reconcile_inflight_member_generation("src", 2, false));
  EXPECT_EQ(router().insert_inflight_get(1, get).error(),
            "member src generation changed during inflight admission: expected=1 actual=Some(2)");
  run(router().reconcile_inflight_member_generation("src", 1, true));  // a restart with reset
  ASSERT_TRUE(router().insert_inflight_get(1, get));
  EXPECT_EQ(router().get_inflight_get("req", 1), get);
  EXPECT_EQ(router().get_inflight_get("src", 1), get);
  EXPECT_EQ(router().get_inflight_get("other", 1), nullptr);

  // Racing terminal paths: exactly one claims.
  std::atomic<int> claims{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (router().claim_terminal_inflight_get(1, get)) ++claims;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claims.load(), 1);
  EXPECT_EQ(router().get_inflight_get("req", 1), nullptr);

  // A departed generation admits nothing and hides what it holds.
  auto local = get_record("req", "req", GetTargetKind::Temporary);
  EXPECT_EQ(local->participants().size(), 1u);
  ASSERT_TRUE(router().insert_inflight_get(2, local));
  EXPECT_EQ(router().mark_inflight_member_left("req", 1).size(), 1u);
  EXPECT_EQ(router().get_inflight_get("req", 2), nullptr);
  EXPECT_EQ(router().insert_inflight_get(3, get_record("req", std::nullopt, GetTargetKind::Temporary)).error(),
            "member req generation 1 departed during inflight admission");
}

TEST_F(MasterRouterTest, DepartureReleasesGetsAndDefersBegunSsdStages) {
  auto route = std::make_shared<OneKvNodesRoutes>(std::nullopt, PutId{1, 1});
  route->durable_get_slots = 1;
  run(router().reconcile_inflight_member_generation("req", 1, false));
  run(router().reconcile_inflight_member_generation("ssd", 1, false));
  auto durable = get_record("req", "ssd", GetTargetKind::Durable, route);
  ASSERT_TRUE(router().insert_inflight_get(1, durable));
  InflightGetFields f;
  f.key = "s";
  f.requester = MemberGeneration{"req", 1};
  f.source = MemberGeneration{"ssd", 1};
  f.route = route;
  f.remote_ssd_stage = std::make_shared<RemoteSsdStage>();
  f.remote_ssd_stage->stage = RemoteSsdStage::Stage::Begun;
  auto staged = std::make_shared<InflightGetInfo>(std::move(f));
  ASSERT_TRUE(router().insert_inflight_get(2, staged));

  auto gets = router().mark_inflight_member_left("req", 1);
  ASSERT_EQ(gets.size(), 2u);
  auto result = run(router().cleanup_inflight_gets_for_member("req", gets));
  EXPECT_EQ(result.released, 1u);
  EXPECT_EQ(result.deferred, 1u);
  EXPECT_EQ(route->durable_get_slots.load(), 0u);
  EXPECT_TRUE(staged->remote_ssd_stage->requester_revoked);
  EXPECT_FALSE(staged->terminal_claimed);

  // The departing source of a staged GET releases it at once.
  result = run(router().cleanup_inflight_gets_for_member("ssd", router().mark_inflight_member_left("ssd", 1)));
  EXPECT_EQ(result.released, 1u);
  EXPECT_TRUE(staged->terminal_claimed);
}

// ---- prefix index ---------------------------------------------------------------------------------

TEST(MasterPrefixTree, CountsPrefixesAndDropsEmptyNodes) {
  PrefixRadixTree tree;
  for (auto key : {"a", "ab", "b"}) tree.insert(key);
  EXPECT_EQ(tree.count("a"), 2u);
  EXPECT_EQ(tree.count("ab"), 1u);
  EXPECT_EQ(tree.count("abc"), 0u);
  EXPECT_EQ(tree.count(""), 3u);
  EXPECT_EQ(tree.count("z"), 0u);
  tree.remove("ab");
  EXPECT_EQ(tree.count("a"), 1u);
  EXPECT_EQ(tree.count("ab"), 0u);
  tree.remove("ab");  // not held: unchanged
  tree.remove("zz");
  EXPECT_EQ(tree.count(""), 2u);
  tree.remove("a");
  EXPECT_EQ(tree.count("a"), 0u);
  EXPECT_TRUE(tree.contains("b"));
  EXPECT_FALSE(tree.contains("a"));

  // "é" and "è" share their first UTF-8 byte.
  tree.insert("\xc3\xa9");
  tree.insert("\xc3\xa8");
  EXPECT_EQ(tree.count("\xc3"), 2u);
}

TEST_F(MasterRouterTest, PrefixCountsStayExactAcrossOverwriteAndDelete) {
  ASSERT_TRUE(segs().register_node_segments("n", report({{"cpu:0", 1 << 20}})));
  router().member_lifecycle.replica_index.observe_present("n", 1);
  publish("user/1", "n", 1, 100);
  publish("user/2", "n", 1, 100);
  publish("user/1", "n", 1, 100);  // overwritten: still one key
  EXPECT_EQ(run(router().count_prefix("user/")), 2u);
  ASSERT_TRUE(do_delete_one_kv_all_replicas(router().view(), "user/1"));
  EXPECT_EQ(do_delete_one_kv_all_replicas(router().view(), "user/1").error(), KvError(ApiError::KeyNotFound{"user/1"}));
  fw_->join_tasks();
  EXPECT_EQ(run(router().count_prefix("user/")), 1u);
  EXPECT_EQ(run(router().count_prefix("")), 1u);

  // The scan gives the same counts when the index is off.
  make(MasterTestSwitches{.disable_prefix_index = true});
  router().routes.insert("a", nullptr);
  router().routes.insert("ab", nullptr);
  router().routes.insert("b", nullptr);
  EXPECT_EQ(run(router().count_prefix("a")), 2u);
  EXPECT_EQ(run(router().count_prefix("")), 3u);
}

// ---- node cache capacity --------------------------------------------------------------------------

TEST(MasterNodeCache, CapacityIsSinglePrecisionAndClamps) {
  EXPECT_EQ(node_cache_capacity(1073741824), 858993472u);
  EXPECT_EQ(node_cache_capacity(1), 0u);
  EXPECT_EQ(node_cache_capacity(0), 0u);
  EXPECT_EQ(node_cache_capacity(1250), 1000u);
  EXPECT_EQ(node_cache_capacity(std::numeric_limits<std::uint64_t>::max()), 14757395478869966848u);
}

TEST(MasterNodeCache, NewEntriesMustOutweighTheirVictims) {
  std::vector<std::pair<std::string, RemovalCause>> heard;
  // One 100-byte entry fits each of the 8 segments.
  NodeCacheController cache(8 * 100, [&](const std::string& k, const NodeValueReplicaDesc&, RemovalCause c) {
    heard.emplace_back(k, c);
  });
  const auto entry = [](std::uint32_t weight) { return NodeValueReplicaDesc{{}, {}, 0, weight}; };
  cache.insert("hot", entry(100));
  for (int i = 0; i < 5; ++i) (void)cache.get("hot");
  // Keys read more often than "hot" are admitted; the one that lands beside "hot" pushes it out.
  std::string winner;
  for (int i = 0; winner.empty() && i < 1000; ++i) {
    const std::string k = "k" + std::to_string(i);
    for (int j = 0; j < 10; ++j) (void)cache.get(k);
    heard.clear();
    cache.insert(k, entry(100));
    if (std::find(heard.begin(), heard.end(), std::make_pair(std::string("hot"), RemovalCause::Size)) != heard.end()) {
      winner = k;
    }
  }
  ASSERT_FALSE(winner.empty());
  // "hot" is now the less popular newcomer and is not admitted.
  heard.clear();
  cache.insert("hot", entry(100));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], std::make_pair(std::string("hot"), RemovalCause::Size));
  EXPECT_TRUE(cache.get(winner).has_value());

  heard.clear();
  cache.insert(winner, entry(50));
  EXPECT_EQ(heard.at(0).second, RemovalCause::Replaced);
  EXPECT_TRUE(cache.remove(winner));
  EXPECT_EQ(heard.at(1).second, RemovalCause::Explicit);
  EXPECT_FALSE(cache.remove(winner));
  // Heavier than a whole segment: never admitted.
  heard.clear();
  cache.insert("huge", entry(101));
  EXPECT_EQ(heard.at(0), std::make_pair(std::string("huge"), RemovalCause::Size));
}

TEST_F(MasterRouterTest, ReservationsShrinkTheCacheAndEvictionDropsReplicas) {
  ASSERT_TRUE(segs().register_node_segments("n", report({{"cpu:0", 1250}})));
  router().member_lifecycle.replica_index.observe_present("n", 1);
  auto cache = router().get_node_cache_controller("n");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->max_capacity(), 1000u);
  auto r1 = router().reserve_node_cache_capacity("n", 100);
  auto r2 = router().reserve_node_cache_capacity("n", 200);
  ASSERT_TRUE(r1 && r2 && *r1 && *r2);
  EXPECT_EQ(cache->max_capacity(), 700u);
  r1->reset();
  EXPECT_EQ(cache->max_capacity(), 800u);
  r2->reset();
  EXPECT_EQ(cache->max_capacity(), 1000u);

  // Values in the cache, then a reservation beyond the capacity: the next maintenance evicts them
  // all, and each eviction takes the replica out of its route.
  auto route = publish("k1", "n", 1, 8);
  publish("k2", "n", 1, 8);
  ASSERT_EQ(cache->entry_count(), 2u);
  auto big = router().reserve_node_cache_capacity("n", 5000);
  ASSERT_TRUE(big && *big);
  EXPECT_EQ(cache->max_capacity(), 0u);
  EXPECT_EQ(cache->entry_count(), 2u);  // nothing at once
  cache->run_pending_tasks();
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_FALSE(route->has_live_replica());
  EXPECT_FALSE(router().routes.contains("k1"));
  EXPECT_FALSE(router().routes.contains("k2"));
  EXPECT_FALSE(router().member_lifecycle.replica_index.contains_current("n", 1, "k1", route));
  fw_->join_tasks();
  EXPECT_EQ(run(router().count_prefix("k")), 0u);

  // A release computes from the capacity its reservation saw.
  big->reset();
  EXPECT_EQ(cache->max_capacity(), 1000u);
  // Unknown, tombed or switched-off nodes.
  EXPECT_EQ(router().reserve_node_cache_capacity("x", 1).error(),
            KvError(UnreachableError::OwnerNoSeg{"node_id=x has no segment while reserving cache capacity"}));
  auto overflow = router().reserve_node_cache_capacity("n", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(overflow);
  EXPECT_FALSE(router().reserve_node_cache_capacity("n", 1));
  overflow->reset();
  make(MasterTestSwitches{.disable_master_replica_cache = true});
  ASSERT_TRUE(segs().register_node_segments("n", report({{"cpu:0", 1250}})));
  auto none = router().reserve_node_cache_capacity("n", 1 << 30);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(router().get_node_cache_controller("n"), nullptr);
}

TEST_F(MasterRouterTest, EvictionOfAChangedReplicaChangesNothing) {
  ASSERT_TRUE(segs().register_node_segments("n", report({{"cpu:0", 1 << 20}})));
  router().member_lifecycle.replica_index.observe_present("n", 1);
  auto route = publish("k", "n", 1, 64);
  auto stranger = allocate(segs().get_node_allocators("n")[0], 64);
  evict_one_kv_replica_for_node(router().view(), "k", "n", 1, route->put_id(), stranger);
  evict_one_kv_replica_for_node(router().view(), "k", "n", 2, route->put_id(), stranger);
  evict_one_kv_replica_for_node(router().view(), "k", "n", 1, PutId{1, 1}, stranger);
  EXPECT_TRUE(route->has_live_replica());
  EXPECT_TRUE(router().routes.contains("k"));
}

// ---- member-bound state ---------------------------------------------------------------------------

TEST_F(MasterRouterTest, ARestartRemovesTheOldGenerationsReplicasAndRoutes) {
  ASSERT_TRUE(segs().register_node_segments("n", report({{"cpu:0", 1 << 20}})));
  ASSERT_TRUE(segs().register_node_segments("m", report({{"cpu:0", 1 << 20}})));
  auto& state = router().member_lifecycle;
  state.replica_index.observe_present("n", 1);
  state.replica_index.observe_present("m", 1);
  auto only_n = publish("only-n", "n", 1, 64);
  auto shared = publish("shared", "n", 1, 64);
  ASSERT_TRUE(state.publish_memory_replica("m", 1, "shared", shared, allocate(segs().get_node_allocators("m")[0], 64),
                                           *segs().get_node_tomb_tag("m")));

  auto stale = state.replica_index.observe_present("n", 2);
  ASSERT_EQ(stale.size(), 2u);
  auto cleaned = run(router().cleanup_indexed_replicas("n", std::move(stale)));
  EXPECT_EQ(cleaned.replicas_removed, 2u);
  EXPECT_EQ(cleaned.routes_removed, 1u);
  EXPECT_FALSE(router().routes.contains("only-n"));
  EXPECT_TRUE(router().routes.contains("shared"));
  EXPECT_EQ(shared->node_replica_generation("n"), std::nullopt);
  EXPECT_EQ(run(router().count_prefix("only")), 0u);
  EXPECT_EQ(run(router().count_prefix("shared")), 1u);

  // A departed generation publishes nothing.
  EXPECT_TRUE(state.replica_index.mark_absent("m", 1).size() == 1);
  auto late = std::make_shared<OneKvNodesRoutes>(std::nullopt, PutId{9, 9});
  EXPECT_FALSE(state.publish_memory_replica("m", 1, "late", late, allocate(segs().get_node_allocators("m")[0], 8),
                                            *segs().get_node_tomb_tag("m")));
  EXPECT_FALSE(late->has_live_replica());
}

TEST_F(MasterRouterTest, APutWithAnAbsentParticipantIsRegisteredNowhereAndDepartureEndsPuts) {
  auto& index = router().member_lifecycle.inflight_put_index;
  index.observe_present("a", 1);
  index.mark_absent("b", 1);
  const InflightKey key("k", PutId{5, 0});
  auto info = std::make_shared<InflightPutInfo>("k", MemberGeneration{"a", 1}, MemberGeneration{"a", 1},
                                                MemberGeneration{"b", 1}, InflightPutLocal{}, 1, false);
  EXPECT_FALSE(index.register_if_active(key, info));
  EXPECT_TRUE(index.observe_present("a", 1).empty());  // nothing left under "a"
  index.observe_present("b", 1);
  ASSERT_TRUE(index.register_if_active(key, info));
  auto admitted = router().reserve_inflight_put_key("k", false, false);
  ASSERT_TRUE(admitted);
  admitted->disarm();
  router().insert_inflight_put(key, info);

  auto taken = index.mark_absent("b", 1);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(run(router().cleanup_indexed_inflight_puts(std::move(taken))), 1u);
  EXPECT_FALSE(router().inflight_puts.get(key));
  EXPECT_FALSE(router().inflight_put_admissions->contains("k"));
  EXPECT_FALSE(index.contains_current(key, info));
}

// ---- holdings -------------------------------------------------------------------------------------

TEST_F(MasterRouterTest, HoldingsAreBoundToGenerationsAndReleasedByTheirHolderOnly) {
  auto seg = segment(4096);
  auto& holdings = router().owner_mem_mgr;
  ASSERT_TRUE(holdings.insert_if_member_active("c", 1, OwnerHoldingGetInfo{"k", "c", allocate(seg, 64), 64}, 5));
  EXPECT_FALSE(holdings.insert_if_member_active("c", 2, OwnerHoldingGetInfo{"k", "c", allocate(seg, 64), 64}, 6));
  EXPECT_EQ(seg->allocator.get_allocated_size(), 64u);
  EXPECT_THROW(holdings.insert_if_member_active("c", 1, OwnerHoldingGetInfo{"k", "c", nullptr, 64}, 5),
               varnok_framework::Panic);

  const msg_pack::DeleteAckItem item{"k", "c", 1};
  EXPECT_FALSE(release_holding(router(), "intruder", item));
  EXPECT_EQ(holdings.holding_count(), 1u);
  EXPECT_TRUE(release_holding(router(), "c", item));
  EXPECT_FALSE(release_holding(router(), "c", item));
  EXPECT_EQ(holdings.holding_count(), 0u);
  EXPECT_EQ(seg->allocator.get_allocated_size(), 0u);

  ASSERT_TRUE(holdings.insert_if_member_active("c", 3, OwnerHoldingGetInfo{"k", "c", allocate(seg, 64), 64}, 5));
  EXPECT_EQ(holdings.mark_member_active("c", 6), 1u);
  ASSERT_TRUE(holdings.insert_if_member_active("c", 4, OwnerHoldingGetInfo{"k", "c", allocate(seg, 64), 64}, 6));
  EXPECT_EQ(holdings.mark_member_left_and_cleanup("c", 5), 0u);
  EXPECT_EQ(holdings.mark_member_left_and_cleanup("c", 6), 1u);
  EXPECT_FALSE(holdings.insert_if_member_active("c", 5, OwnerHoldingGetInfo{"k", "c", nullptr, 64}, 6));
  EXPECT_EQ(holdings.holding_count(), 0u);
}

TEST_F(MasterRouterTest, AbandonedGetsAndHoldingsExpire) {
  auto seg = segment(4096);
  ASSERT_TRUE(router().owner_mem_mgr.insert_if_member_active("c", 1, OwnerHoldingGetInfo{"k", "c", allocate(seg, 64), 64}, 1));
  run(router().reconcile_inflight_member_generation("req", 1, false));
  auto route = std::make_shared<OneKvNodesRoutes>(std::nullopt, PutId{1, 1});
  route->durable_get_slots = 1;
  auto get = get_record("req", std::nullopt, GetTargetKind::Durable, route);
  ASSERT_TRUE(router().insert_inflight_get(9, get));

  run(router().run_expiry(kAbandonedGetAge));  // nothing is that old
  EXPECT_EQ(router().owner_mem_mgr.holding_count(), 1u);
  EXPECT_EQ(router().get_inflight_get("req", 9), get);

  run(router().run_expiry(std::chrono::seconds(0)));
  EXPECT_EQ(router().owner_mem_mgr.holding_count(), 0u);
  EXPECT_EQ(seg->allocator.get_allocated_size(), 0u);
  EXPECT_EQ(router().get_inflight_get("req", 9), nullptr);
  EXPECT_EQ(route->durable_get_slots.load(), 0u);
}

// ---- delete queue ---------------------------------------------------------------------------------

TEST_F(MasterRouterTest, ADeleteQueuesTheRouteAndClearsTheNodeCache) {
  ASSERT_TRUE(segs().register_node_segments("n", report({{"cpu:0", 1 << 20}})));
  router().member_lifecycle.replica_index.observe_present("n", 1);
  auto route = publish("k", "n", 1, 64);
  auto rx = router().take_delete_receiver();
  EXPECT_THROW(router().take_delete_receiver(), varnok_framework::Panic);
  auto deleted = do_delete_one_kv_all_replicas(router().view(), "k");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, route->put_id());
  auto item = run(rx.recv());
  ASSERT_TRUE(item);
  ASSERT_TRUE(std::holds_alternative<DeleteKey>(*item));
  EXPECT_EQ(std::get<DeleteKey>(*item).route, route);
  fw_->join_tasks();
  EXPECT_EQ(router().get_node_cache_controller("n")->entry_count(), 0u);
  EXPECT_FALSE(router().member_lifecycle.replica_index.contains_current("n", 1, "k", route));

  run(router().shutdown());
  auto stop = run(rx.recv());
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<DeleteStop>(*stop));
}

// ---- placement ------------------------------------------------------------------------------------

varnok_davad_contract::ClusterMember client(std::string id, std::optional<std::string> sub_cluster = std::nullopt,
                                            bool ssd = false) {
  varnok_davad_contract::ClusterMember m;
  m.id = std::move(id);
  m.metadata["role"] = "client";
  if (ssd) m.metadata["kv_ssd_storage"] = "true";
  m.sub_cluster = std::move(sub_cluster);
  return m;
}

TEST(MasterPlacement, RandomPolicyDecisions) {
  MasterSegManager segs;
  // Nothing registered anywhere.
  auto none = RandomPlacementPolicy::select({client("s"), client("t")}, segs, "s", std::nullopt, 10);
  EXPECT_EQ(none.error(), KvError(ApiError::NoSpace{"unknown", "unknown", 0, 0}));

  // Only the source has segments: local.
  ASSERT_TRUE(segs.register_node_segments("s", report({{"cpu:0", 64}})));
  auto local = RandomPlacementPolicy::select({client("s"), client("t")}, segs, "s", std::nullopt, 10);
  ASSERT_TRUE(local);
  EXPECT_EQ(std::get<PutPlacementLocal>(*local).node_id, "s");

  // The preferred sub-cluster keeps the eligible source even when it is full.
  auto full = segs.get_node_allocators("s")[0];
  auto filler = allocate(full, 64);
  auto preferred = RandomPlacementPolicy::select({client("s", "z"), client("t", "z")}, segs, "s", "z", 10);
  ASSERT_TRUE(preferred);
  EXPECT_TRUE(std::holds_alternative<PutPlacementLocal>(*preferred));

  // With one SSD member only it is chosen, and the value is to be persisted.
  ASSERT_TRUE(segs.register_node_segments("t", report({{"cpu:0", 1 << 20}})));
  for (int i = 0; i < 5; ++i) {
    auto ssd = RandomPlacementPolicy::select({client("s"), client("t", std::nullopt, true)}, segs, "s", std::nullopt, 10);
    ASSERT_TRUE(ssd);
    const auto& remote = std::get<PutPlacementRemote>(*ssd);
    EXPECT_EQ(remote.node_id, "t");
    EXPECT_TRUE(remote.persist_to_ssd);
    EXPECT_EQ(remote.allocation->size(), 10u);
  }

  // Everything full: the error names the last node tried.
  auto t_full = allocate(segs.get_node_allocators("t")[0], 1 << 20);
  auto no_space = RandomPlacementPolicy::select({client("s"), client("t", std::nullopt, true)}, segs, "s", std::nullopt, 10);
  EXPECT_EQ(no_space.error(), KvError(ApiError::NoSpace{"t", "cpu:0", 1 << 20, 0}));
}

TEST_F(MasterRouterTest, PlacementReportListsCountsLargestFirst) {
  EXPECT_EQ(router().put_placement_report_line(),
            "put placement historical distribution | target_counts=[] | mode_counts=[] | requester_target_counts=[]");
  router().record_put_placement_decision("a", "a", false);
  router().record_put_placement_decision("a", "b", true);
  router().record_put_placement_decision("c", "b", true);
  EXPECT_EQ(router().put_placement_report_line(),
            "put placement historical distribution | target_counts=[(\"b\", 2), (\"a\", 1)] | "
            "mode_counts=[(\"remote\", 2), (\"local\", 1)] | "
            "requester_target_counts=[(\"a->a\", 1), (\"a->b\", 1), (\"c->b\", 1)]");
}

// ---- leases ---------------------------------------------------------------------------------------

using varnok_kv::master_lease_manager::Lease;
using varnok_kv::master_lease_manager::MasterLeaseManager;
namespace lease_msg = varnok_kv::master_lease_manager::msg_pack;

TEST(MasterLease, RecordTimesSaturateAndStateIsOneWay) {
  Lease forever(1, std::numeric_limits<std::uint64_t>::max() / 10);
  EXPECT_EQ(forever.get_expiration_time(), std::numeric_limits<std::uint64_t>::max());
  Lease lease(2, 90);
  const auto before = varnok_kv::master_lease_manager::current_time_ms();
  ASSERT_TRUE(lease.refresh(30));
  EXPECT_LE(lease.get_expiration_time(), varnok_kv::master_lease_manager::current_time_ms() + 30'000);
  EXPECT_GE(lease.get_expiration_time(), before + 30'000);
  ASSERT_TRUE(lease.refresh(std::nullopt));
  EXPECT_GE(lease.get_expiration_time(), before + 90'000);
  ASSERT_TRUE(lease.attach_key("k", PutId{1, 0}));
  ASSERT_TRUE(lease.attach_key("k", PutId{2, 0}));
  ASSERT_EQ(lease.keys().size(), 1u);
  EXPECT_EQ(lease.keys()[0].second, (PutId{2, 0}));
  ASSERT_TRUE(lease.expire());
  EXPECT_EQ(lease.expire().error(), KvError(LeaseMgrError::LeaseExpired{2, "Lease is already expired or revoked"}));
  EXPECT_EQ(lease.refresh(std::nullopt).error(), KvError(LeaseMgrError::LeaseExpired{2, "Lease is not in Active state"}));
  EXPECT_EQ(lease.attach_key("k", PutId{}).error(), KvError(LeaseMgrError::LeaseExpired{2, "Lease is not active"}));
  EXPECT_TRUE(lease.dbg_str().starts_with("Lease { id: 2, ttl: 90s, state: Expired, keys_count: 1, expiration: "));
}

TEST_F(MasterRouterTest, LeaseRequestsAndExpiryDeletingUnchangedKeys) {
  auto& leases = *fw_->master_lease_manager();
  auto refused = leases.handle_allocate_client_lease(lease_msg::AllocateClientLeaseReq{89});
  EXPECT_EQ(refused.code, 900u);
  EXPECT_EQ(refused.lease_id, 0u);
  EXPECT_EQ(KvError::from_json(900, refused.error_json),
            KvError(LeaseMgrError::InvalidTTL{89, "invalid ttl: client lease TTL must be >= 90 seconds"}));
  auto granted = leases.handle_allocate_client_lease(lease_msg::AllocateClientLeaseReq{90});
  EXPECT_EQ(granted.code, 0u);
  EXPECT_EQ(granted.lease_id, 1u);
  EXPECT_EQ(granted.ttl_seconds, 90u);
  EXPECT_EQ(leases.handle_client_lease_keepalive({12345, 0}).code, 901u);
  EXPECT_EQ(leases.handle_client_lease_keepalive({1, 10}).code, 0u);

  ASSERT_TRUE(segs().register_node_segments("n", report({{"cpu:0", 1 << 20}})));
  router().member_lifecycle.replica_index.observe_present("n", 1);
  const std::uint64_t id = leases.grant_lease_unchecked(0);  // due at once
  auto kept = publish("kept", "n", 1, 8, id);
  auto doomed = publish("doomed", "n", 1, 8, id);
  ASSERT_TRUE(leases.attach_key("kept", id, PutId{7, 1}));  // then written again as another version
  ASSERT_TRUE(leases.attach_key("doomed", id, doomed->put_id()));
  ASSERT_TRUE(leases.attach_key("gone", id, PutId{3, 3}));  // deleted by a client meanwhile
  EXPECT_EQ(leases.attach_key("x", 999, PutId{}).error(), KvError(LeaseMgrError::LeaseNotFound{999, "999"}));

  EXPECT_EQ(leases.run_cleanup_pass(varnok_kv::master_lease_manager::current_time_ms()), 1u);
  EXPECT_FALSE(router().routes.contains("doomed"));
  EXPECT_TRUE(router().routes.contains("kept"));
  EXPECT_EQ(leases.handle_client_lease_keepalive({id, 0}).code, 901u);
  EXPECT_EQ(leases.lease_count(), 1u);  // lease 1 lives on
  fw_->join_tasks();
}

TEST_F(MasterRouterTest, AKeepaliveRacingTheExpiryKeepsTheLease) {
  auto& leases = *fw_->master_lease_manager();
  const std::uint64_t id = leases.grant_lease_unchecked(0);
  const auto due_now = varnok_kv::master_lease_manager::current_time_ms();
  // Renewed after its entry came due but before the pass looked at it.
  ASSERT_TRUE(leases.client_lease_keepalive(id, 100));
  EXPECT_EQ(leases.cleanup_heap_size(), 2u);
  EXPECT_EQ(leases.run_cleanup_pass(due_now), 0u);
  EXPECT_EQ(leases.lease_count(), 1u);
  // The stale entry is gone; the task sleeps until the renewed due time.
  EXPECT_GT(leases.next_wait(due_now), std::chrono::seconds(80));
  EXPECT_EQ(leases.handle_client_lease_keepalive({id, 0}).code, 0u);
  ASSERT_TRUE(MasterLeaseManager::cleanup_single_lease_static(leases.view(), id));
  EXPECT_EQ(leases.lease_count(), 0u);
  ASSERT_TRUE(MasterLeaseManager::cleanup_single_lease_static(leases.view(), id));  // already cleaned
}

}  // namespace
