// The router's state and its small operations.
#include "varnok_kv/master/router.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"
#include "varnok_kv/master/delete.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router";

std::chrono::seconds inflight_put_lifetime(const MasterTestSwitches& switches) {
  return switches.skip_put_end_commit ? std::chrono::seconds(5) : std::chrono::seconds(60);
}

}  // namespace

MasterKvRouter::MasterKvRouter(MasterTestSwitches switches)
    : MasterKvRouter(switches, varnok_framework::mpsc_bounded<DeleteKeyInfo>(kDeleteQueueCapacity)) {}

MasterKvRouter::MasterKvRouter(MasterTestSwitches switches, DeleteQueue queue)
    : test_spec(switches),
      placement_policy(std::make_unique<RandomPlacementPolicy>()),
      inflight_puts(inflight_put_lifetime(switches)),
      inflight_put_locks(2 * inflight_put_lifetime(switches)),
      delete_tx_(std::move(queue.first)),
      delete_rx_(std::move(queue.second)) {}

std::shared_ptr<MasterKvRouter> MasterKvRouter::construct(MasterTestSwitches switches) {
  return std::make_shared<MasterKvRouter>(switches);
}

void MasterKvRouter::attach_view(MasterKvRouterView view) { view_.attach(std::move(view), "MasterKvRouter"); }

const MasterKvRouterView& MasterKvRouter::view() const { return view_.get("MasterKvRouter"); }

varnok_framework::Receiver<DeleteKeyInfo> MasterKvRouter::take_delete_receiver() {
  std::lock_guard lock(delete_rx_mu_);
  if (!delete_rx_) varnok_framework::panic("delete_broadcast rx already taken, that's impossible");
  auto rx = std::move(*delete_rx_);
  delete_rx_.reset();
  return rx;
}

// ---- versions and PUT admission --------------------------------------------------------------------

PutId MasterKvRouter::get_recent_key_versionid(const std::string& key) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) varnok_framework::panic("Time went backwards");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const std::uint64_t millis =
      static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  auto counter = key_version_counters.get_or_insert_with(key, [] { return std::make_shared<std::atomic<std::uint32_t>>(0); });
  return PutId{millis, counter->fetch_add(1, std::memory_order_relaxed)};
}

void MasterKvRouter::insert_inflight_put(const InflightKey& key, InflightPutInfoPtr info) {
  if (auto replaced = inflight_puts.insert(key, std::move(info)); replaced && *replaced) {
    on_inflight_put_evicted(key, **replaced);
  }
}

void MasterKvRouter::on_inflight_put_evicted(const InflightKey& key, const InflightPutInfo& info) {
  member_lifecycle.unregister_inflight_put(key, info);
  release_inflight_put_key_count_map(*inflight_put_admissions, key.key);
}

void MasterKvRouter::expire_inflight_puts() {
  for (auto& [key, info] : inflight_puts.take_expired()) on_inflight_put_evicted(key, *info);
}

std::expected<InflightPutKeyReservation, KvError> MasterKvRouter::reserve_inflight_put_key(
    const std::string& key, bool reject_if_inflight_same_key, bool reject_if_exists) {
  // PUTs past their lifetime must not keep refusing new ones.
  expire_inflight_puts();
  return master_kv_router::reserve_inflight_put_key(inflight_put_admissions, routes, key, reject_if_inflight_same_key,
                                                    reject_if_exists);
}

Task<InflightPutInfoPtr> MasterKvRouter::cancel_inflight_put(InflightKey key) {
  auto guard = co_await inflight_put_locks.lock(key);
  std::optional<InflightPutInfoPtr> removed = inflight_puts.remove(key);
  if (!removed) co_return nullptr;
  const InflightPutInfoPtr& info = *removed;
  member_lifecycle.inflight_put_index.unregister_from_members(key, *info, member_ids(info->participants()));
  InflightPutKeyReservation release(info->key, inflight_put_admissions);
  co_return info;
}

// ---- node replica caches ---------------------------------------------------------------------------

std::shared_ptr<NodeCacheController> MasterKvRouter::new_node_cache(const std::string& node_id, std::uint64_t capacity) {
  std::weak_ptr<MasterKvRouter> weak_router = weak_from_this();
  auto listener = [node_id, weak_router](const std::string& key, const NodeValueReplicaDesc& desc, RemovalCause cause) {
    VARNOK_DEBUG(kLog, "Evicted key: {}, caused by: {}", varnok_framework::quoted(key), removal_cause_name(cause));
    if (cause == RemovalCause::Explicit || cause == RemovalCause::Replaced) return;
    auto allocation = desc.allocation.lock();
    if (!allocation) {
      VARNOK_DEBUG(kLog, "Ignoring eviction for an allocation that is no longer routed");
      return;
    }
    auto router = weak_router.lock();
    if (!router) return;
    VARNOK_DEBUG(kLog, "Eviction-triggered local replica cleanup for key {} on node {} generation={} put_id=({},{})", key,
                 node_id, desc.generation, desc.put_id.millis, desc.put_id.counter);
    evict_one_kv_replica_for_node(router->view(), key, node_id, desc.generation, desc.put_id, allocation);
  };
  return std::make_shared<NodeCacheController>(capacity, std::move(listener));
}

std::shared_ptr<NodeCacheController> MasterKvRouter::get_node_cache_controller(std::string_view node_id) {
  if (test_spec.disable_master_replica_cache) return nullptr;
  const auto total = view().master_seg_manager()->live_node_total_size(node_id);
  if (!total || *total == 0) return nullptr;
  const std::string node(node_id);
  return node_cache_controllers.get_or_insert_with(node, [&] { return new_node_cache(node, node_cache_capacity(*total)); });
}

std::expected<std::optional<NodeCacheCapacityReservation>, KvError> MasterKvRouter::reserve_node_cache_capacity(
    std::string_view node_id, std::uint64_t bytes) {
  if (test_spec.disable_master_replica_cache) return std::optional<NodeCacheCapacityReservation>{};
  const auto total = view().master_seg_manager()->live_node_total_size(node_id);
  if (!total || *total == 0) {
    return std::unexpected(
        KvError(UnreachableError::OwnerNoSeg{fmt::format("node_id={} has no segment while reserving cache capacity", node_id)}));
  }
  const std::uint64_t capacity = node_cache_capacity(*total);
  auto controller = get_node_cache_controller(node_id);
  if (!controller) {
    return std::unexpected(KvError(UnreachableError::OwnerNoSeg{fmt::format("node_id={} cache_controller not found", node_id)}));
  }
  const std::string node(node_id);
  auto reserved = node_cache_reserved_bytes.get_or_insert_with(node, [] { return std::make_shared<NodeReservedBytes>(); });
  std::lock_guard lock(reserved->mu);
  if (bytes > std::numeric_limits<std::uint64_t>::max() - reserved->reserved) {
    return std::unexpected(KvError(UnreachableError::OwnerNoSeg{fmt::format(
        "cache capacity reservation overflow: node_id={} reserved={} bytes={}", node_id, reserved->reserved, bytes)}));
  }
  const std::uint64_t now_reserved = reserved->reserved + bytes;
  controller->set_max_capacity(capacity > now_reserved ? capacity - now_reserved : 0);
  reserved->reserved = now_reserved;
  return std::optional<NodeCacheCapacityReservation>(
      std::in_place, node, reserved, std::move(controller), bytes, capacity);
}

std::pair<bool, bool> MasterKvRouter::remove_node_cache_state(std::string_view node_id) {
  const bool cache = node_cache_controllers.remove(node_id).has_value();
  const bool reservations = node_cache_reserved_bytes.remove(node_id).has_value();
  return {cache, reservations};
}

// ---- routes ----------------------------------------------------------------------------------------

void MasterKvRouter::unregister_route_replicas(const std::string& key, const OneKvNodesRoutes& route) {
  for (const auto& [node, generation] : route.node_generations()) {
    member_lifecycle.replica_index.remove_current(node, generation, key, route);
  }
}

void MasterKvRouter::unregister_member_replica_if_absent(const std::string& key, const RoutePtr& route,
                                                         const std::string& member, std::int64_t generation) {
  if (route->node_replica_generation(member)) return;
  member_lifecycle.replica_index.remove_current(member, generation, key, *route);
}

// ---- prefix index ----------------------------------------------------------------------------------

Task<void> MasterKvRouter::prefix_index_insert_if_routed(std::string key) {
  if (test_spec.disable_prefix_index) co_return;
  auto guard = co_await prefix_lock->write();
  // A key counts once while it has a route, however often it is written.
  if (routes.contains(key) && !prefix_tree.contains(key)) prefix_tree.insert(key);
}

Task<void> MasterKvRouter::prefix_index_remove_if_unrouted(std::string key) {
  std::vector<std::string> keys;
  keys.push_back(std::move(key));
  co_await prefix_index_remove_unrouted(std::move(keys));
}

Task<void> MasterKvRouter::prefix_index_remove_unrouted(std::vector<std::string> keys) {
  if (test_spec.disable_prefix_index) co_return;
  auto guard = co_await prefix_lock->write();
  // A key written again meanwhile keeps its count.
  for (const auto& key : keys) {
    if (!routes.contains(key)) prefix_tree.remove(key);
  }
}

Task<std::uint64_t> MasterKvRouter::count_prefix(std::string prefix) {
  if (!test_spec.disable_prefix_index) {
    auto guard = co_await prefix_lock->read();
    co_return prefix_tree.count(prefix);
  }
  std::uint64_t count = 0;
  routes.for_each([&](const std::string& key, const RoutePtr&) {
    if (key.starts_with(prefix)) ++count;
  });
  co_return count;
}

// ---- member-bound state ----------------------------------------------------------------------------

std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> MasterKvRouter::mark_inflight_member_left(
    const std::string& member, std::int64_t generation) {
  auto bucket = inflight_gets.bucket_or_insert(member, generation, true);
  std::lock_guard lock(bucket->mu);
  if (bucket->current_generation != generation) return {};
  bucket->left = true;
  return {bucket->by_get_id.begin(), bucket->by_get_id.end()};
}

std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> MasterKvRouter::observe_inflight_member_generation(
    const std::string& member, std::int64_t generation, bool reset) {
  auto bucket = inflight_gets.bucket_or_insert(member, generation, false);
  std::lock_guard lock(bucket->mu);
  if (bucket->current_generation == generation) {
    if (reset) bucket->left = false;
    return {};
  }
  if (!reset) return {};
  std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> out(bucket->by_get_id.begin(), bucket->by_get_id.end());
  bucket->by_get_id.clear();
  bucket->current_generation = generation;
  bucket->left = false;
  return out;
}

Task<InflightGetCleanup> MasterKvRouter::cleanup_inflight_gets_for_member(
    std::string member, std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> gets) {
  InflightGetCleanup result;
  for (auto& [get_id, info] : gets) {
    auto guard = co_await get_locks.lock(get_id);
    const bool is_source = info->source && info->source->member_id == member;
    if (!is_source && info->remote_ssd_stage) {
      std::unique_lock stage_lock(info->remote_ssd_stage->mu);
      if (info->remote_ssd_stage->stage == RemoteSsdStage::Stage::Begun) {
        // The source's final report will finish this GET.
        info->remote_ssd_stage->requester_revoked = true;
        stage_lock.unlock();
        ++result.deferred;
        VARNOK_EVENT(Level::Info, kLog, VARNOK_FIELDS(kv("get_id", get_id), kv("member", member)),
                     "Deferred member cleanup until SSD source quiesces");
        continue;
      }
    }
    if (claim_terminal_inflight_get(get_id, info)) {
      info->release_durable_slot_if_needed();
      ++result.released;
    }
  }
  co_return result;
}

Task<InflightGetCleanup> MasterKvRouter::reconcile_inflight_member_generation(std::string member,
                                                                              std::int64_t generation, bool reset) {
  auto stale = observe_inflight_member_generation(member, generation, reset);
  co_return co_await cleanup_inflight_gets_for_member(std::move(member), std::move(stale));
}

Task<ReplicaCleanup> MasterKvRouter::cleanup_indexed_replicas(std::string member, std::vector<IndexedReplica> replicas) {
  ReplicaCleanup result;
  std::vector<std::string> removed_keys;
  for (const auto& indexed : replicas) {
    auto route = indexed.route.lock();
    if (!route) continue;
    if (!route->remove_node_replicas_if_generation(member, indexed.generation)) continue;
    ++result.replicas_removed;
    if (route->has_live_replica()) continue;
    auto removed = routes.remove_if(indexed.key, [&](const RoutePtr& current) { return current == route; });
    if (!removed) continue;
    unregister_route_replicas(indexed.key, *route);
    removed_keys.push_back(indexed.key);
  }
  result.routes_removed = removed_keys.size();
  if (!removed_keys.empty()) co_await prefix_index_remove_unrouted(std::move(removed_keys));
  co_return result;
}

Task<std::size_t> MasterKvRouter::cleanup_indexed_inflight_puts(std::vector<IndexedInflightPut> puts) {
  std::size_t removed = 0;
  for (const auto& indexed : puts) {
    auto info = indexed.info.lock();
    if (!info) continue;
    auto guard = co_await inflight_put_locks.lock(indexed.key);
    auto current = inflight_puts.get(indexed.key);
    if (!current || *current != info) continue;
    auto taken = inflight_puts.remove(indexed.key);
    if (!taken || *taken != info) varnok_framework::panic("inflight PUT changed while holding its transition lock");
    member_lifecycle.inflight_put_index.unregister_from_members(indexed.key, *info, member_ids(info->participants()));
    InflightPutKeyReservation release(info->key, inflight_put_admissions);
    ++removed;
  }
  co_return removed;
}

// ---- placement report ------------------------------------------------------------------------------

namespace {

template <class Map, class Key>
void bump(Map& map, const Key& key) {
  map.get_or_insert_with(key, [] { return std::make_shared<std::atomic<std::uint64_t>>(0); })
      ->fetch_add(1, std::memory_order_relaxed);
}

// Largest count first, equal counts by name.
std::string debug_counts(std::vector<std::pair<std::string, std::uint64_t>> counts) {
  std::sort(counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  std::string out = "[";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    out += fmt::format("{}({}, {})", i == 0 ? "" : ", ", varnok_framework::quoted(counts[i].first), counts[i].second);
  }
  return out + "]";
}

}  // namespace

void MasterKvRouter::record_put_placement_decision(const std::string& requester, const std::string& target,
                                                   bool remote) {
  bump(placement_counts_by_node, target);
  bump(placement_counts_by_pair, RequesterTargetPair{requester, target});
  bump(placement_counts_by_kind, std::string(remote ? "remote" : "local"));
}

std::string MasterKvRouter::put_placement_report_line() const {
  std::vector<std::pair<std::string, std::uint64_t>> nodes;
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  std::vector<std::pair<std::string, std::uint64_t>> kinds;
  placement_counts_by_node.for_each([&](const std::string& node, const auto& count) { nodes.emplace_back(node, count->load()); });
  placement_counts_by_pair.for_each([&](const RequesterTargetPair& pair, const auto& count) {
    pairs.emplace_back(pair.requester + "->" + pair.target, count->load());
  });
  placement_counts_by_kind.for_each([&](const std::string& kind, const auto& count) { kinds.emplace_back(kind, count->load()); });
  return fmt::format("put placement historical distribution | target_counts={} | mode_counts={} | requester_target_counts={}",
                     debug_counts(std::move(nodes)), debug_counts(std::move(kinds)), debug_counts(std::move(pairs)));
}

// ---- expiry ----------------------------------------------------------------------------------------

Task<void> MasterKvRouter::run_expiry(std::chrono::steady_clock::duration abandoned_age) {
  expire_inflight_puts();
  (void)completed_gets.take_expired();

  const auto cutoff = std::chrono::steady_clock::now() - abandoned_age;
  for (auto& [get_id, info] : inflight_gets.started_before(cutoff)) {
    auto guard = co_await get_locks.lock(get_id);
    if (!claim_terminal_inflight_get(get_id, info)) continue;
    info->release_durable_slot_if_needed();
    VARNOK_EVENT(Level::Warn, kLog,
                 VARNOK_FIELDS(kv("get_id", get_id), kv("key", info->key), kv("requester", info->requester.member_id)),
                 "Dropping an in-flight GET that was neither done nor revoked");
  }
  for (auto& expired : owner_mem_mgr.take_older_than(abandoned_age)) {
    VARNOK_EVENT(Level::Warn, kLog,
                 VARNOK_FIELDS(kv("member", expired.member), kv("holder_id", expired.holder_id),
                               kv("key", expired.holding.key)),
                 "Dropping a GET holding that was never acknowledged");
  }
}

}  // namespace varnok_kv::master_kv_router

namespace varnok_kv::master_kv_router {

Task<MasterKvRouter::HookResult> MasterKvRouter::shutdown() {
  VARNOK_INFO(kLog, "Shutting down MasterKvRouter");
  const auto sender = delete_sender();
  DeleteKeyInfo stop(DeleteStop{});
  auto sent = co_await sender.send(std::move(stop));
  if (!sent) VARNOK_WARN(kLog, "Failed to send delete broadcast shutdown signal: the delete queue is closed");
  co_return HookResult{};
}

}  // namespace varnok_kv::master_kv_router
