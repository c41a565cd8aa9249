// MasterKvRouter: the KV master's central module. It owns every piece of per-key state the master
// keeps between requests (routes, PUTs and GETs in flight, node replica caches and their capacity
// reservations, key version counters, the prefix index, GET holdings, the delete queue) and the
// small operations on it; the request handlers, the member lifecycle and the registration actors
// work on this state through the router's view. Everything it spawns goes through the view, so
// that the framework joins it at shutdown.
//
// Lock order: an in-flight key's lock, then `inflight_puts` and the key's admission shard; a get
// id's lock, then the GET's records; the prefix index, then a routes shard; a node's reserved-bytes
// mutex, then that node's cache. No blocking lock is held across a suspension point, and a route's
// replica lock is never held across a send, a call or another route's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnok_framework/channel.h"
#include "varnok_framework/logical_module.h"
#include "varnok_framework/sync.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/view_slot.h"
#include "varnok_kv/master/expiring_map.h"
#include "varnok_kv/master/inflight.h"
#include "varnok_kv/master/member_state.h"
#include "varnok_kv/master/node_cache.h"
#include "varnok_kv/master/owner_mem_mgr.h"
#include "varnok_kv/master/placement.h"
#include "varnok_kv/master/prefix_tree.h"
#include "varnok_kv/master/routes.h"
#include "varnok_kv/master/views.h"
#include "varnok_util/idle_cache.h"
#include "varnok_util/map_lock.h"

namespace varnok_kv::master_kv_router {

using varnok_framework::Task;

// The master configuration's test switches the router reads.
struct MasterTestSwitches {
  bool skip_put_end_commit = false;           // in-flight PUTs live 5 s instead of 60 s
  bool disable_master_replica_cache = false;  // no node replica caches; reservations succeed empty
  bool disable_prefix_index = false;          // prefix counts scan the routes
};

inline constexpr std::size_t kDeleteQueueCapacity = 1000;
// In-flight GETs and GET holdings that nobody ends are dropped after this age, with a warning.
inline constexpr std::chrono::minutes kAbandonedGetAge{10};

struct RequesterTargetPair {
  std::string requester;
  std::string target;
  bool operator==(const RequesterTargetPair&) const = default;
};
struct RequesterTargetPairHash {
  std::size_t operator()(const RequesterTargetPair& p) const noexcept {
    return std::hash<std::string>{}(p.requester) * 31 ^ std::hash<std::string>{}(p.target);
  }
};

// Counts of the departure and activation cleanups.
struct InflightGetCleanup {
  std::size_t released = 0;
  std::size_t deferred = 0;
};
struct ReplicaCleanup {
  std::size_t replicas_removed = 0;
  std::size_t routes_removed = 0;
};

class MasterKvRouter final : public varnok_framework::LogicalModule<MasterKvRouterView, KvError>,
                             public std::enable_shared_from_this<MasterKvRouter> {
 public:
  // The construct step: the state, the random placement policy and the delete queue.
  static std::shared_ptr<MasterKvRouter> construct(MasterTestSwitches switches);

  void attach_view(MasterKvRouterView view) override;
  const MasterKvRouterView& view() const;

  // The init step: registers the receivers and the response ids of the master's own calls, then
  // starts the member lifecycle, the placement reporter, the delete broadcast and the expiry sweep.
  Task<std::expected<void, KvError>> init2_for_init_dag();
  Task<void> register_rpc_handlers();
  void register_rpc_callers();
  // Tells the delete broadcast to stop; never fails.
  Task<HookResult> shutdown() override;

  // ---- versions and PUT admission ----------------------------------------------------------------
  PutId get_recent_key_versionid(const std::string& key);
  std::expected<InflightPutKeyReservation, KvError> reserve_inflight_put_key(const std::string& key,
                                                                             bool reject_if_inflight_same_key,
                                                                             bool reject_if_exists);
  // Ends a PUT in flight (its lock held throughout); none when it was not in flight.
  Task<InflightPutInfoPtr> cancel_inflight_put(InflightKey key);
  // Records a PUT in flight; one it replaces goes as if it had expired.
  void insert_inflight_put(const InflightKey& key, InflightPutInfoPtr info);
  // What an in-flight PUT's expiry or replacement releases: its index entries and its admission.
  void on_inflight_put_evicted(const InflightKey& key, const InflightPutInfo& info);
  // Ends the PUTs past their lifetime now (their ranges go with them).
  void expire_inflight_puts();

  // ---- GETs ---------------------------------------------------------------------------------------
  std::expected<void, std::string> insert_inflight_get(std::uint64_t get_id, const InflightGetInfoPtr& record) {
    return inflight_gets.insert(get_id, record);
  }
  InflightGetInfoPtr get_inflight_get(std::string_view member, std::uint64_t get_id) const {
    return inflight_gets.get(member, get_id);
  }
  bool claim_terminal_inflight_get(std::uint64_t get_id, const InflightGetInfoPtr& record) {
    return inflight_gets.claim_terminal(get_id, record);
  }

  // ---- node replica caches -------------------------------------------------------------------------
  std::shared_ptr<NodeCacheController> get_node_cache_controller(std::string_view node_id);
  std::expected<std::optional<NodeCacheCapacityReservation>, KvError> reserve_node_cache_capacity(
      std::string_view node_id, std::uint64_t bytes);
  // Drops the node's cache and its reservation record; what each removal found.
  std::pair<bool, bool> remove_node_cache_state(std::string_view node_id);

  // ---- routes -------------------------------------------------------------------------------------
  // Removes the route's replicas from their members' index; the route itself is not changed.
  void unregister_route_replicas(const std::string& key, const OneKvNodesRoutes& route);
  void unregister_member_replica_if_absent(const std::string& key, const RoutePtr& route, const std::string& member,
                                           std::int64_t generation);

  // ---- prefix index -------------------------------------------------------------------------------
  // Under the index's write lock: index the key if it has a route (once), or drop it if it has none.
  Task<void> prefix_index_insert_if_routed(std::string key);
  Task<void> prefix_index_remove_if_unrouted(std::string key);
  Task<void> prefix_index_remove_unrouted(std::vector<std::string> keys);
  Task<std::uint64_t> count_prefix(std::string prefix);

  // ---- member-bound state --------------------------------------------------------------------------
  std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> mark_inflight_member_left(const std::string& member,
                                                                                        std::int64_t generation);
  std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> observe_inflight_member_generation(
      const std::string& member, std::int64_t generation, bool reset);
  Task<InflightGetCleanup> cleanup_inflight_gets_for_member(std::string member,
                                                             std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> gets);
  Task<InflightGetCleanup> reconcile_inflight_member_generation(std::string member, std::int64_t generation, bool reset);
  Task<ReplicaCleanup> cleanup_indexed_replicas(std::string member, std::vector<IndexedReplica> replicas);
  Task<std::size_t> cleanup_indexed_inflight_puts(std::vector<IndexedInflightPut> puts);

  // ---- placement report ----------------------------------------------------------------------------
  void record_put_placement_decision(const std::string& requester, const std::string& target, bool remote);
  // The INFO line of the placement reporter.
  std::string put_placement_report_line() const;
  void spawn_put_placement_reporter(const MasterKvRouterView& view);

  // ---- delete queue -------------------------------------------------------------------------------
  varnok_framework::Sender<DeleteKeyInfo> delete_sender() const { return delete_tx_; }
  // The queue's receiving end, once.
  varnok_framework::Receiver<DeleteKeyInfo> take_delete_receiver();

  // ---- expiry -------------------------------------------------------------------------------------
  // Runs what expires: in-flight PUTs past their lifetime, completed GETs, and GETs and holdings
  // older than kAbandonedGetAge.
  Task<void> run_expiry(std::chrono::steady_clock::duration abandoned_age = kAbandonedGetAge);

  // ---- state --------------------------------------------------------------------------------------
  const MasterTestSwitches test_spec;
  const std::unique_ptr<PlacementPolicy> placement_policy;
  ExpiringMap<InflightKey, InflightPutInfoPtr, InflightKeyHash> inflight_puts;
  const std::shared_ptr<AdmissionMap> inflight_put_admissions = std::make_shared<AdmissionMap>();
  varnok_util::map_lock::AMapLock<InflightKey, InflightKeyHash> inflight_put_locks;
  InflightGetTable inflight_gets;
  varnok_util::map_lock::AMapLock<std::uint64_t> get_locks{std::chrono::seconds(300)};
  ExpiringMap<std::uint64_t, CompletedGetInfo> completed_gets{std::chrono::seconds(300)};
  MasterOwnerMemMgr owner_mem_mgr;
  RouteTable routes;
  MemberLifecycleBindedStateCtrl member_lifecycle;
  varnok_util::ShardedMap<std::string, std::shared_ptr<NodeCacheController>> node_cache_controllers;
  varnok_util::ShardedMap<std::string, std::shared_ptr<NodeReservedBytes>> node_cache_reserved_bytes;
  varnok_util::ShardedMap<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> placement_counts_by_node;
  varnok_util::ShardedMap<RequesterTargetPair, std::shared_ptr<std::atomic<std::uint64_t>>, RequesterTargetPairHash>
      placement_counts_by_pair;
  varnok_util::ShardedMap<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> placement_counts_by_kind;
  varnok_util::IdleCache<std::string, std::atomic<std::uint32_t>> key_version_counters{std::chrono::seconds(5), 8};
  std::atomic<std::uint64_t> next_get_id{1};
  std::atomic<std::uint64_t> next_holder_id{0};

  // The prefix index; `prefix_tree` is read and changed only under `prefix_lock`.
  const std::shared_ptr<varnok_framework::RwLock> prefix_lock = std::make_shared<varnok_framework::RwLock>();
  PrefixRadixTree prefix_tree;

  explicit MasterKvRouter(MasterTestSwitches switches);

 private:
  using DeleteQueue = std::pair<varnok_framework::Sender<DeleteKeyInfo>, varnok_framework::Receiver<DeleteKeyInfo>>;
  MasterKvRouter(MasterTestSwitches switches, DeleteQueue queue);

  std::shared_ptr<NodeCacheController> new_node_cache(const std::string& node_id, std::uint64_t capacity);

  master::ViewSlot<MasterKvRouterView> view_;
  varnok_framework::Sender<DeleteKeyInfo> delete_tx_;
  std::mutex delete_rx_mu_;
  std::optional<varnok_framework::Receiver<DeleteKeyInfo>> delete_rx_;
};

}  // namespace varnok_kv::master_kv_router
