#include "varnok_kv/master/put.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "varnok_davad/cluster_manager.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"
#include "varnok_kv/master/answer.h"
#include "varnok_kv/master/lease_manager.h"
#include "varnok_kv/master/random.h"
#include "varnok_kv/master/router.h"
#include "varnok_kv/master/ssd_replica.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router::put";
namespace codec = varnok_davad_contract::codec;
namespace rpc = varnok_davad::p2p::rpc;

constexpr int kSourceAllocationTries = 3;

// "None" or "Some(<debug form>)".
template <class T>
std::string optional_debug(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", codec::debug_string(*value)) : std::string("None");
}

std::optional<std::string> metadata_of(const varnok_davad_contract::ClusterMember& member, const std::string& name) {
  auto it = member.metadata.find(name);
  if (it == member.metadata.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> parse_i64(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

KvError unknown(std::string text) { return KvError(ApiError::Unknown{std::move(text)}); }
KvError invalid_put_state(std::string text) { return KvError(ApiError::InvalidPutMasterState{std::move(text)}); }

// The source range: three immediate tries on one randomly chosen allocator of the source node.
std::expected<AllocationPtr, KvError> allocate_source_range(const MasterKvRouterView& view, const std::string& requester,
                                                            const std::string& source, PutId put_id,
                                                            std::uint64_t len) {
  const auto allocators = view.master_seg_manager()->get_node_allocators(source);
  if (allocators.empty()) {
    VARNOK_WARN(kLog, "No allocators found for put_start source node: requester={} source={}", requester, source);
    return std::unexpected(KvError(ApiError::RegisterSegmentFailed{fmt::format(
        "put_start source node has no registered segments: requester={} source={}", requester, source)}));
  }
  const auto& segment = allocators[random_index(allocators.size())];
  for (int attempt = 1; attempt <= kSourceAllocationTries; ++attempt) {
    auto allocation = master_seg_manager::Allocation::allocate(segment, len);
    if (allocation) return std::move(*allocation);
    VARNOK_WARN(kLog, "Allocation attempt {}/{} failed for put_id {}", attempt, kSourceAllocationTries, put_id);
  }
  const std::uint64_t total = segment->allocator.get_total_size();
  const std::uint64_t allocated = segment->allocator.get_allocated_size();
  return std::unexpected(
      KvError(ApiError::NoSpace{source, segment->device_id, total, allocated > total ? 0 : total - allocated}));
}

}  // namespace

// ---- PUT start --------------------------------------------------------------------------------------

std::expected<std::pair<std::int64_t, std::int64_t>, KvError> validate_put_start_source_node_override(
    const MasterKvRouterView& view, const std::string& requester, const std::string& source) {
  const auto cluster = view.cluster_manager();
  const auto requester_member = cluster->get_member_info_cached(requester);
  if (!requester_member) {
    return std::unexpected(unknown(fmt::format(
        "put_start source override requester not found in cluster cache: requester={} source={}", requester, source)));
  }
  const std::int64_t requester_start = requester_member->node_start_time;
  if (source == requester) return std::pair{requester_start, requester_start};
  const auto source_member = cluster->get_member_info_cached(source);
  if (!source_member) {
    return std::unexpected(unknown(fmt::format(
        "put_start source override source node not found in cluster cache: requester={} source={}", requester, source)));
  }
  if (metadata_of(*requester_member, "side_transfer_worker") != "true") {
    return std::unexpected(unknown(fmt::format(
        "put_start source override is only allowed for side-transfer workers: requester={} source={}", requester,
        source)));
  }
  const auto owner = metadata_of(*requester_member, "shared_storage_node_id");
  if (owner != source) {
    return std::unexpected(unknown(fmt::format("put_start source override owner mismatch: requester={} source={} "
                                               "requester_owner={}",
                                               requester, source, optional_debug(owner))));
  }
  std::optional<std::int64_t> owner_start;
  if (auto text = metadata_of(*requester_member, "shared_storage_node_start_time")) owner_start = parse_i64(*text);
  if (owner_start != source_member->node_start_time) {
    return std::unexpected(unknown(fmt::format(
        "put_start source override owner generation mismatch: requester={} source={} requester_owner_start={} "
        "source_start={}",
        requester, source, optional_debug(owner_start), source_member->node_start_time)));
  }
  const auto requester_root = metadata_of(*requester_member, "local_ipc_root");
  const auto source_root = metadata_of(*source_member, "local_ipc_root");
  if (!requester_root || !source_root || *requester_root != *source_root) {
    return std::unexpected(unknown(fmt::format(
        "put_start source override local_ipc_root mismatch: requester={} source={} requester_ipc_root={} "
        "source_ipc_root={}",
        requester, source, optional_debug(requester_root), optional_debug(source_root))));
  }
  return std::pair{requester_start, source_member->node_start_time};
}

Task<std::expected<void, KvError>> admit_inflight_put(std::shared_ptr<MasterKvRouter> router, InflightKey key,
                                                      InflightPutInfoPtr info) {
  auto guard = co_await router->inflight_put_locks.lock(key);
  auto& index = router->member_lifecycle.inflight_put_index;
  if (!index.register_if_active(key, info)) {
    co_return std::unexpected(invalid_put_state(fmt::format("one or more PUT participants departed before admission: {}",
                                                            codec::debug_string(info->participants()))));
  }
  if (router->inflight_puts.get(key)) {
    index.unregister_from_members(key, *info, member_ids(info->participants()));
    co_return std::unexpected(invalid_put_state(fmt::format("duplicate inflight PUT key: {}", debug(key))));
  }
  router->insert_inflight_put(key, info);
  if (!index.contains_current(key, info)) {
    // Nobody else replaces the entry while the key's lock is held.
    auto removed = router->inflight_puts.remove(key);
    if (!removed || *removed != info) varnok_framework::panic("inflight PUT changed while holding its transition lock");
    index.unregister_from_members(key, *info, member_ids(info->participants()));
    co_return std::unexpected(invalid_put_state(fmt::format("one or more PUT participants departed during admission: {}",
                                                            codec::debug_string(info->participants()))));
  }
  co_return std::expected<void, KvError>{};
}

Task<msg_pack::PutStartResp> handle_put_start(MasterKvRouterView view, msg_pack::PutStartReq req,
                                              std::string requester) {
  using Resp = msg_pack::PutStartResp;
  // A range of 0 bytes cannot hold a value; refused before anything is taken.
  if (req.len == 0) {
    co_return from_error<Resp>(
        KvError(ApiError::InvalidArgument{fmt::format("put_start len must be positive: key={}", req.key)}));
  }
  auto router = view.master_kv_router();
  auto reservation = router->reserve_inflight_put_key(req.key, req.reject_if_inflight_same_key, req.reject_if_exists);
  if (!reservation) co_return from_error<Resp>(reservation.error());

  const std::string source = req.source_node_override.value_or(requester);
  auto generations = validate_put_start_source_node_override(view, requester, source);
  if (!generations) co_return from_error<Resp>(generations.error());
  const std::int64_t requester_generation = generations->first;
  const std::int64_t source_generation = generations->second;

  const PutId put_id = router->get_recent_key_versionid(req.key);
  auto source_range = allocate_source_range(view, requester, source, put_id, req.len);
  if (!source_range) co_return from_error<Resp>(source_range.error());
  AllocationPtr source_allocation = std::move(*source_range);

  auto placement = router->placement_policy->select_put_target(view, source, req.preferred_sub_cluster, req.len);
  if (!placement) co_return from_error<Resp>(placement.error());

  Resp resp;
  resp.put_id = put_id;
  resp.size = req.len;
  resp.src_addr = source_allocation->addr();
  resp.src_base_addr = source_allocation->segment()->base_addr;
  std::optional<InflightPutAllocation> ranges;
  MemberGeneration target;
  bool persist_to_ssd = false;
  if (auto* local = std::get_if<PutPlacementLocal>(&*placement)) {
    if (local->node_id != source) {
      varnok_framework::panic(fmt::format(
          "internal error: entered unreachable code: Local placement must be the resolved source node; got "
          "node_id={} source_node_id={} requester_node_id={}",
          local->node_id, source, requester));
    }
    persist_to_ssd = local->persist_to_ssd;
    VARNOK_DEBUG(kLog,
                 "put_start placement decided: local; put_id={} key={} requester_node_id={} source_node_id={} "
                 "target_node_id={} preferred_sub_cluster={} len={} persist_to_ssd={}",
                 put_id, req.key, requester, source, source, optional_debug(req.preferred_sub_cluster), req.len,
                 persist_to_ssd);
    router->record_put_placement_decision(requester, source, false);
    target = MemberGeneration{source, source_generation};
    resp.target_addr = resp.src_addr;
    resp.target_base_addr = resp.src_base_addr;
    ranges.emplace(InflightPutLocal{std::move(source_allocation)});
  } else {
    auto& remote = std::get<PutPlacementRemote>(*placement);
    const auto target_member = view.cluster_manager()->get_member_info_cached(remote.node_id);
    if (!target_member) {
      co_return from_error<Resp>(invalid_put_state("selected PUT target departed before admission: " + remote.node_id));
    }
    persist_to_ssd = remote.persist_to_ssd;
    VARNOK_DEBUG(kLog,
                 "put_start placement decided: remote; put_id={} key={} requester_node_id={} source_node_id={} "
                 "target_node_id={} preferred_sub_cluster={} len={} target_base_addr={} target_offset={} "
                 "allocation_size={} persist_to_ssd={}",
                 put_id, req.key, requester, source, remote.node_id, optional_debug(req.preferred_sub_cluster), req.len,
                 remote.allocation->segment()->base_addr, remote.allocation->offset(),
                 remote.allocation->allocated_size(), persist_to_ssd);
    router->record_put_placement_decision(requester, remote.node_id, true);
    target = MemberGeneration{remote.node_id, target_member->node_start_time};
    resp.target_addr = remote.allocation->addr();
    resp.target_base_addr = remote.allocation->segment()->base_addr;
    ranges.emplace(InflightPutRemote{std::move(source_allocation), std::move(remote.allocation)});
  }
  resp.target_node_id = target.member_id;

  auto info = std::make_shared<InflightPutInfo>(req.key, MemberGeneration{requester, requester_generation},
                                                MemberGeneration{source, source_generation}, std::move(target),
                                                std::move(*ranges), req.len, persist_to_ssd);
  InflightKey key(req.key, put_id);
  auto admitted = co_await admit_inflight_put(router, std::move(key), std::move(info));
  if (!admitted) co_return from_error<Resp>(admitted.error());
  // The admission stays counted while the PUT is in flight; whoever ends the PUT releases it.
  reservation->disarm();
  co_return resp;
}

Task<void> receive_put_start(MasterKvRouterView view, msg_pack::PutStartReq req, rpc::Responser responder) {
  const std::int64_t received = master::wall_clock_us();
  const std::string key = req.key;
  auto resp = co_await handle_put_start(view, std::move(req), responder.node_id());
  master::stamp_elapsed(resp, received);
  const PutId put_id = resp.put_id;
  const bool sent = co_await master::send_answer(responder, std::move(resp), "PutStartResp", kLog);
  if (sent || put_id == PutId{}) co_return;
  // The requester will never hear of this PUT: withdraw it (its ranges go with the record).
  InflightKey inflight(key, put_id);
  auto withdrawn = co_await view.master_kv_router()->cancel_inflight_put(std::move(inflight));
  (void)withdrawn;
}

// ---- PUT done ---------------------------------------------------------------------------------------

std::uint32_t replica_cache_weight(const std::string& key, PutId put_id, std::uint64_t allocated_size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (allocated_size <= kMax) return static_cast<std::uint32_t>(allocated_size);
  VARNOK_WARN(kLog, "Replica size exceeds the 32-bit cache weight maximum, weight set to {}: key={} put_id={} bytes={}",
              kMax, key, put_id, allocated_size);
  return static_cast<std::uint32_t>(kMax);
}

void insert_memory_replica_into_cache_if_current(const MasterKvRouterView& view, const std::string& key,
                                                 PutId put_id, const std::string& node_id, std::int64_t generation,
                                                 const AllocationPtr& replica, std::uint32_t weight) {
  auto router = view.master_kv_router();
  auto route = router->routes.get(key);
  if (!route) {
    VARNOK_DEBUG(kLog, "Skipping delayed cache insertion for missing key: key={} put_id=({},{}) node={}", key,
                 put_id.millis, put_id.counter, node_id);
    return;
  }
  if ((*route)->put_id() != put_id || !(*route)->has_memory_replica_allocation(node_id, generation, replica)) {
    VARNOK_DEBUG(kLog, "Skipping delayed cache insertion for stale replica: key={} put_id=({},{}) node={}", key,
                 put_id.millis, put_id.counter, node_id);
    return;
  }
  auto cache = router->get_node_cache_controller(node_id);
  if (!cache) {
    VARNOK_WARN(kLog, "No cache controller found for node: {}, node is not ready", node_id);
    return;
  }
  VARNOK_DEBUG(kLog, "Inserting key: {} into cache", varnok_framework::quoted(key));
  cache->insert(key, NodeValueReplicaDesc{replica, put_id, generation, weight});
  VARNOK_DEBUG(kLog, "Inserted key: {} into cache, current cache size: {}", varnok_framework::quoted(key), cache->weighted_size());
}

namespace {

// A PUT taken out of flight, with its key's admission (released when the guard goes).
struct TakenPut {
  InflightPutInfoPtr info;
  std::optional<InflightPutKeyReservation> admission;
};

// Takes the PUT out of flight under its key's lock. Nothing when it was not in flight, or when a
// participant's generation moved on (then its admission is released at once).
Task<TakenPut> take_inflight_put(std::shared_ptr<MasterKvRouter> router, InflightKey key) {
  auto lock = co_await router->inflight_put_locks.lock(key);
  auto removed = router->inflight_puts.remove(key);
  TakenPut taken;
  if (!removed) co_return taken;
  auto& index = router->member_lifecycle.inflight_put_index;
  const bool current = index.contains_current(key, *removed);
  index.unregister_from_members(key, **removed, member_ids((*removed)->participants()));
  taken.admission.emplace((*removed)->key, router->inflight_put_admissions);
  if (current) {
    taken.info = std::move(*removed);
  } else {
    taken.admission.reset();
  }
  co_return taken;
}

Task<void> post_put_done_maintenance(MasterKvRouterView view, std::string key) {
  co_await view.master_kv_router()->prefix_index_insert_if_routed(std::move(key));
}

KvError put_not_found(PutId put_id) {
  return invalid_put_state(fmt::format("Put operation with put_id {} not found for completion", put_id));
}

}  // namespace

Task<msg_pack::PutDoneResp> handle_put_done(MasterKvRouterView view, msg_pack::PutDoneReq req) {
  using Resp = msg_pack::PutDoneResp;
  VARNOK_DEBUG(kLog, "Handling PutDoneReq: {}", codec::debug_string(req));
  auto router = view.master_kv_router();
  const PutId put_id = req.put_id;
  InflightKey inflight(req.key, put_id);
  auto taken = co_await take_inflight_put(router, inflight);
  if (!taken.info) {
    VARNOK_WARN(kLog, "Put operation with put_id {} not found for completion", put_id);
    co_return from_error<Resp>(invalid_put_state(fmt::format("Put operation {} not found for completion", put_id)));
  }
  // The admission is held until the route is published (or the PUT failed).
  const InflightPutInfoPtr info = std::move(taken.info);
  const std::string key = info->key;
  const std::string target = info->target.member_id;
  const std::int64_t target_generation = info->target.generation;

  auto ranges = info->take_allocation();
  if (!ranges) {
    VARNOK_WARN(kLog, "Put operation with put_id {} not found for completion", debug(inflight));
    co_return from_error<Resp>(
        invalid_put_state(fmt::format("Put operation with put_id {} not found for completion", put_id.millis)));
  }
  // A remote PUT's source range goes back now; the target range is the value's.
  AllocationPtr allocation = std::visit(
      [](auto& r) -> AllocationPtr {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, InflightPutLocal>) {
          return std::move(r.allocation);
        } else {
          return std::move(r.target);
        }
      },
      *ranges);
  ranges.reset();

  auto tomb_tag = view.master_seg_manager()->get_node_tomb_tag(target);
  if (!tomb_tag) {
    VARNOK_WARN(kLog, "Put operation with put_id {} not found for completion", put_id);
    co_return from_error<Resp>(put_not_found(put_id));
  }
  if (master_seg_manager::is_tombed(*tomb_tag)) {
    VARNOK_INFO(kLog, "Put operation with put_id {} is tomb, skip", put_id);
    co_return from_error<Resp>(invalid_put_state(fmt::format("Put operation with put_id {} is tomb, skip", put_id)));
  }
  const auto member = view.cluster_manager()->get_member_info_cached(target);
  if (!member || member->node_start_time != target_generation) {
    co_return from_error<Resp>(invalid_put_state(
        fmt::format("Put operation with put_id {} targets departed or replaced node {} generation {}", put_id, target,
                    target_generation)));
  }

  const std::uint32_t weight = replica_cache_weight(key, put_id, allocation->allocated_size());
  auto reserved = router->reserve_node_cache_capacity(target, allocation->allocated_size());
  if (!reserved) co_return from_error<Resp>(reserved.error());
  std::optional<NodeCacheCapacityReservation> reservation = std::move(*reserved);

  if (req.lease_id) {
    auto attached = view.master_lease_manager()->attach_key(key, *req.lease_id, put_id);
    if (!attached) co_return from_error<Resp>(attached.error());
    // A leased value keeps its capacity reserved for as long as its range lives.
    if (reservation) {
      allocation->set_on_drop([held = std::move(*reservation)]() {});
      reservation.reset();
    }
  }

  RoutePtr fresh = std::make_shared<OneKvNodesRoutes>(req.lease_id, put_id);
  RoutePtr superseded;
  const bool published = router->routes.with_entry(key, [&](auto& slot) {
    if (RoutePtr* current = slot.get()) {
      superseded = std::exchange(*current, fresh);
    } else {
      slot.insert(fresh);
    }
    if (router->member_lifecycle.publish_memory_replica(target, target_generation, key, fresh, allocation,
                                                         *tomb_tag)) {
      return true;
    }
    if (superseded) {
      *slot.get() = superseded;
      superseded.reset();
    }
    return false;
  });
  if (!published) {
    if (!superseded) (void)router->routes.remove_if(key, [&](const RoutePtr& current) { return current == fresh; });
    co_return from_error<Resp>(invalid_put_state(fmt::format(
        "Put operation with put_id {} lost member generation {} before route publication", put_id, target_generation)));
  }

  taken.admission.reset();
  const bool cache = !req.lease_id && !router->test_spec.disable_master_replica_cache;
  if (info->persist_to_ssd) {
    spawn_ssd_replica_persist_request(view, key, put_id, target, target_generation, info->len, allocation, cache,
                                      weight, std::move(reservation));
  } else {
    reservation.reset();
    if (cache) insert_memory_replica_into_cache_if_current(view, key, put_id, target, target_generation, allocation, weight);
  }

  if (superseded) {
    router->unregister_route_replicas(key, *superseded);
    DeleteKeyInfo item(DeleteKey{key, std::move(superseded)});
    const auto sender = router->delete_sender();
    auto sent = co_await sender.send(std::move(item));
    if (!sent) VARNOK_WARN(kLog, "Failed to send delete broadcast: the delete queue is closed");
  }
  if (!router->test_spec.disable_prefix_index) {
    view.spawn("post_put_done_maintenance", post_put_done_maintenance(view, key));
  }
  VARNOK_INFO(kLog, "Completed put operation with put_id: {}, key: {}", put_id, varnok_framework::quoted(key));
  co_return Resp{};
}

Task<void> receive_put_done(MasterKvRouterView view, msg_pack::PutDoneReq req, rpc::Responser responder) {
  const std::int64_t received = master::wall_clock_us();
  auto resp = co_await handle_put_done(view, std::move(req));
  master::stamp_elapsed(resp, received);
  (void)co_await master::send_answer(responder, std::move(resp), "PutDoneResp", kLog);
}

// ---- PUT revoke -------------------------------------------------------------------------------------

Task<msg_pack::PutRevokeResp> handle_put_revoke(MasterKvRouterView view, msg_pack::PutRevokeReq req) {
  VARNOK_DEBUG(kLog, "Handling PutRevokeReq: {}", codec::debug_string(req));
  InflightKey inflight(req.key, req.put_id);
  auto removed = co_await view.master_kv_router()->cancel_inflight_put(inflight);
  if (removed) {
    removed.reset();  // its ranges go back unless another holder still works on them
    VARNOK_INFO(kLog, "Revoked put operation with put_id: {}", debug(inflight));
  } else {
    VARNOK_WARN(kLog, "Put operation with put_id {} not found for revoke", debug(inflight));
  }
  co_return msg_pack::PutRevokeResp{};
}

Task<void> receive_put_revoke(MasterKvRouterView view, msg_pack::PutRevokeReq req, rpc::Responser responder) {
  auto resp = co_await handle_put_revoke(view, std::move(req));
  (void)co_await master::send_answer(responder, std::move(resp), "PutRevokeResp", kLog);
}

}  // namespace varnok_kv::master_kv_router
