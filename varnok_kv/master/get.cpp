#include "varnok_kv/master/get.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "varnok_davad/cluster_manager.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"
#include "varnok_kv/master/answer.h"
#include "varnok_kv/master/put.h"
#include "varnok_kv/master/random.h"
#include "varnok_kv/master/router.h"
#include "varnok_kv/master/ssd_replica.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router::get";
namespace codec = varnok_davad_contract::codec;
namespace rpc = varnok_davad::p2p::rpc;
using varnok_util::log::Level;
using varnok_util::log::kv;
using namespace std::chrono_literals;

constexpr auto kAllocationDeadline = 5s;
constexpr auto kAllocationRetryPause = 2ms;
constexpr std::uint64_t kSsdStageAlign = 512;
constexpr std::uint64_t kMaxAlignable = std::numeric_limits<std::uint64_t>::max() - kSsdStageAlign + 1;
constexpr std::string_view kRequestingTarget = "requesting target";
constexpr std::string_view kSsdSourceStaging = "ssd source staging";

KvError get_timeout(std::string detail) { return KvError(ApiError::GetTimeout{0, std::move(detail)}); }
KvError invalid_argument(std::string detail) { return KvError(ApiError::InvalidArgument{std::move(detail)}); }

KvError key_not_found(const std::string& key) {
  VARNOK_INFO(kLog, "Key not found: {}", key);
  return KvError(ApiError::KeyNotFound{key});
}

// A copy of the route's replica map, in its iteration order.
using ReplicaCopy = std::vector<std::pair<std::string, KvNodeReplicas>>;

const KvNodeReplicas* find_entry(const ReplicaCopy& replicas, const std::string& node) {
  for (const auto& [id, entry] : replicas) {
    if (id == node) return &entry;
  }
  return nullptr;
}

// Removes one uniformly drawn candidate and returns it.
std::string draw(std::vector<std::string>& candidates) {
  const auto at = candidates.begin() + static_cast<std::ptrdiff_t>(random_index(candidates.size()));
  std::string node = std::move(*at);
  candidates.erase(at);
  return node;
}

struct DrawnSource {
  std::string node;
  std::optional<std::int64_t> generation;  // of another node's member; none for the requester
};

// Draws candidates (taking them out of the list) until one can serve: its node is not tombed and
// the member holding it runs in the replica's generation. The others go into the tombs.
std::optional<DrawnSource> draw_source(const MasterKvRouterView& view, std::vector<std::string>& candidates,
                                       const ReplicaCopy& replicas, const std::string& requester,
                                       std::int64_t requester_generation, std::unordered_set<std::string>& tombs,
                                       const char* missing_entry) {
  while (!candidates.empty()) {
    std::string node = draw(candidates);
    const KvNodeReplicas* entry = find_entry(replicas, node);
    if (entry == nullptr) varnok_framework::panic(missing_entry);
    if (master_seg_manager::is_tombed(entry->tomb_tag)) {
      tombs.insert(std::move(node));
      continue;
    }
    if (node == requester) {
      if (entry->generation == requester_generation) return DrawnSource{std::move(node), std::nullopt};
    } else if (auto member = view.cluster_manager()->get_member_info_cached(node);
               member && member->node_start_time == entry->generation) {
      return DrawnSource{std::move(node), entry->generation};
    }
    tombs.insert(std::move(node));
  }
  return std::nullopt;
}

Task<void> remove_prefix_if_unrouted(MasterKvRouterView view, std::string key) {
  co_await view.master_kv_router()->prefix_index_remove_if_unrouted(std::move(key));
}

// Admits the GET with the record built so far; the outcome of GET start on success.
std::expected<GetStartOutcome, KvError> admit(const MasterKvRouterView& view, std::uint64_t get_id,
                                              InflightGetFields fields, msg_pack::GetStartResp resp,
                                              const std::optional<std::string>& touch_node) {
  auto router = view.master_kv_router();
  auto record = std::make_shared<InflightGetInfo>(std::move(fields));
  auto admitted = router->insert_inflight_get(get_id, record);
  if (!admitted) {
    record->release_durable_slot_if_needed();
    return std::unexpected(get_timeout(fmt::format("GET admission failed for get_id={}: {}", get_id, admitted.error())));
  }
  if (touch_node && !record->route->lease_id()) touch_cache_for_node(view, *touch_node, record->key);
  resp.get_id = get_id;
  return GetStartOutcome{get_id, std::move(resp)};
}

// Chooses the source and target of a GET and admits it; `scan` collects the tombs on the way.
Task<std::expected<GetStartOutcome, KvError>> choose_and_admit(MasterKvRouterView view, std::string requester,
                                                                std::string key, TombScan& scan) {
  auto router = view.master_kv_router();
  const auto member = view.cluster_manager()->get_member_info_cached(requester);
  if (!member) {
    co_return std::unexpected(get_timeout(
        fmt::format("requester {} is absent from the master member cache during GET admission", requester)));
  }
  const std::int64_t requester_generation = member->node_start_time;
  (void)co_await router->reconcile_inflight_member_generation(requester, requester_generation, false);
  const std::uint64_t get_id = router->next_get_id.fetch_add(1, std::memory_order_relaxed);

  auto found = router->routes.get(key);
  if (!found) co_return std::unexpected(key_not_found(key));
  const RoutePtr route = std::move(*found);
  ReplicaCopy replicas;
  route->for_each_replica([&](const std::string& node, const KvNodeReplicas& entry) { replicas.emplace_back(node, entry); });
  const PutId put_id = route->put_id();
  scan.put_id = put_id;
  auto& tombs = scan.tombs.emplace();

  const auto new_fields = [&] {
    InflightGetFields fields;
    fields.key = key;
    fields.requester = MemberGeneration{requester, requester_generation};
    fields.route = route;
    fields.put_id = put_id;
    return fields;
  };
  InflightGetFields fields = new_fields();
  msg_pack::GetStartResp resp;
  resp.put_id = put_id;

  // A memory replica.
  std::vector<std::string> memory;
  for (const auto& [node, entry] : replicas) {
    if (entry.memory) memory.push_back(node);
  }
  auto source = draw_source(view, memory, replicas, requester, requester_generation, tombs,
                            "selected memory replica node must exist");
  if (source) {
    if (source->generation) {
      (void)co_await router->reconcile_inflight_member_generation(source->node, *source->generation, false);
      fields.source = MemberGeneration{source->node, *source->generation};
    }
    const AllocationPtr source_allocation = find_entry(replicas, source->node)->memory;
    if (!source_allocation) varnok_framework::panic("selected memory replica must exist");
    const KvNodeReplicas* own = find_entry(replicas, requester);
    if (own != nullptr && own->memory && !master_seg_manager::is_tombed(own->tomb_tag)) {
      fields.target_allocation = own->memory;
      fields.target_kind = GetTargetKind::LocalReplica;
      resp.source_node_id = requester;
    } else {
      auto target = co_await allocate_get_buffer_on_node(view, requester, kRequestingTarget, source_allocation->size(),
                                                         get_id);
      if (!target) co_return std::unexpected(std::move(target.error()));
      auto durable = reserve_durable_get_target(view, route, requester, *target);
      fields.target_allocation = std::move(*target);
      fields.target_kind = durable.first;
      if (durable.second) fields.durable_reservation.emplace(std::move(*durable.second));
      resp.source_node_id = source->node;
    }
    resp.target_addr = fields.target_allocation->addr();
    resp.target_base_addr = fields.target_allocation->segment()->base_addr;
    if (fields.target_kind == GetTargetKind::LocalReplica) {
      resp.src_addr = resp.target_addr;
      resp.src_base_addr = resp.target_base_addr;
    } else {
      resp.src_addr = source_allocation->addr();
      resp.src_base_addr = source_allocation->segment()->base_addr;
    }
    resp.len = source_allocation->size();
    resp.source_kind = GetSourceKind::Memory;
    fields.size = resp.len;
    fields.source_allocation = source_allocation;
    fields.source_kind = GetSourceKind::Memory;
    co_return admit(view, get_id, std::move(fields), std::move(resp), source->node);
  }

  // An SSD copy.
  std::vector<std::string> ssd;
  for (const auto& [node, entry] : replicas) {
    if (entry.ssd_len) ssd.push_back(node);
  }
  for (;;) {
    auto drawn = draw_source(view, ssd, replicas, requester, requester_generation, tombs,
                             "selected SSD replica node must exist");
    if (!drawn) break;
    const KvNodeReplicas* entry = find_entry(replicas, drawn->node);
    if (!entry->ssd_len) varnok_framework::panic("selected SSD replica must exist");
    if (drawn->generation) {
      (void)co_await router->reconcile_inflight_member_generation(drawn->node, *drawn->generation, false);
    }
    const std::uint64_t len = *entry->ssd_len;
    if (len > kMaxAlignable) co_return std::unexpected(invalid_argument(fmt::format("alignment overflow for value={}", len)));
    const std::uint64_t aligned = (len + kSsdStageAlign - 1) & ~(kSsdStageAlign - 1);
    auto target = co_await allocate_get_buffer_on_node(view, requester, kRequestingTarget, len, get_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const std::uint64_t target_base = (*target)->segment()->base_addr;
    if ((*target)->offset() > std::numeric_limits<std::uint64_t>::max() - target_base) {
      co_return std::unexpected(invalid_argument(
          fmt::format("requesting target address overflow: base={} offset={}", target_base, (*target)->offset())));
    }
    msg_pack::GetStartResp ssd_resp = resp;
    ssd_resp.target_addr = target_base + (*target)->offset();
    ssd_resp.target_base_addr = target_base;
    InflightGetFields ssd_fields = new_fields();
    if (drawn->node == requester) {
      VARNOK_DEBUG(kLog, "Using local SSD read for get_id {} on node {}: target={:#x} len={} capacity={}", get_id,
                   requester, ssd_resp.target_addr, len, (*target)->allocated_size());
      ssd_resp.src_addr = ssd_resp.target_addr;
      ssd_resp.src_base_addr = target_base;
      ssd_resp.capacity = (*target)->allocated_size();
    } else {
      auto staging = co_await allocate_get_buffer_on_node(view, drawn->node, kSsdSourceStaging,
                                                          aligned + kSsdStageAlign - 1, get_id);
      if (!staging) {
        VARNOK_INFO(kLog, "Skipping SSD source for get_id {} on node {}: {}", get_id, drawn->node, staging.error());
        continue;  // the target range goes with `target`
      }
      const std::uint64_t staging_base = (*staging)->segment()->base_addr;
      if ((*staging)->offset() > std::numeric_limits<std::uint64_t>::max() - staging_base) {
        co_return std::unexpected(invalid_argument(fmt::format("ssd source staging raw address overflow: base={} offset={}",
                                                               staging_base, (*staging)->offset())));
      }
      auto start = align_ssd_stage_addr(staging_base + (*staging)->offset());
      if (!start) co_return std::unexpected(std::move(start.error()));
      ssd_resp.src_addr = *start;
      ssd_resp.src_base_addr = staging_base;
      ssd_resp.capacity = aligned;
      ssd_fields.source = MemberGeneration{drawn->node, *drawn->generation};
      ssd_fields.source_allocation = std::move(*staging);
      ssd_fields.remote_ssd_stage = std::make_shared<RemoteSsdStage>();
    }
    auto durable = reserve_durable_get_target(view, route, requester, *target);
    ssd_resp.source_node_id = drawn->node;
    ssd_resp.len = len;
    ssd_resp.source_kind = GetSourceKind::Ssd;
    ssd_fields.target_allocation = std::move(*target);
    ssd_fields.target_kind = durable.first;
    if (durable.second) ssd_fields.durable_reservation.emplace(std::move(*durable.second));
    ssd_fields.size = len;
    ssd_fields.source_kind = GetSourceKind::Ssd;
    co_return admit(view, get_id, std::move(ssd_fields), std::move(ssd_resp), std::nullopt);
  }
  co_return std::unexpected(key_not_found(key));
}

}  // namespace

void clean_up_tombs(const MasterKvRouterView& view, const TombScan& scan, const std::string& key) {
  if (!scan.tombs) return;
  auto router = view.master_kv_router();
  auto found = router->routes.get(key);
  if (!found) return;
  const RoutePtr route = std::move(*found);
  if (route->put_id() != scan.put_id) return;  // a newer version is not touched
  for (const auto& [node, generation] : route->remove_tombed_entries(*scan.tombs)) {
    router->unregister_member_replica_if_absent(key, route, node, generation);
  }
  if (route->has_live_replica()) return;
  const bool removed =
      router->routes.remove_if(key, [&](const RoutePtr& current) { return current == route && current->put_id() == scan.put_id; })
          .has_value();
  if (removed && !router->test_spec.disable_prefix_index) {
    view.spawn("get_tomb_remove_prefix_index", remove_prefix_if_unrouted(view, key));
  }
}

Task<GetStartOutcome> handle_get_start(MasterKvRouterView view, std::string requester, msg_pack::GetStartReq req) {
  VARNOK_DEBUG(kLog, "Handling GetStartReq: {}", codec::debug_string(req));
  TombScan scan;
  auto outcome = co_await choose_and_admit(view, std::move(requester), req.key, scan);
  clean_up_tombs(view, scan, req.key);
  if (outcome) co_return std::move(*outcome);
  GetStartOutcome failed;
  failed.resp = from_error<msg_pack::GetStartResp>(outcome.error());
  co_return failed;
}

Task<std::expected<AllocationPtr, KvError>> allocate_get_buffer_on_node(MasterKvRouterView view, std::string node,
                                                                        std::string_view label, std::uint64_t size,
                                                                        std::uint64_t get_id) {
  auto router = view.master_kv_router();
  auto allocators = view.master_seg_manager()->get_node_allocators(node);
  if (allocators.empty()) {
    VARNOK_INFO(kLog, "No allocators found for {} during get: {}, node is not ready", label, node);
    co_return std::unexpected(KvError(UnreachableError::OwnerNoSeg{
        "config=0 initializes as external; non-zero initializes as owner; the owner must have memory space (segment)"}));
  }
  std::shuffle(allocators.begin(), allocators.end(), thread_rng());
  const auto cache = router->get_node_cache_controller(node);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t attempts = 0;
  const auto pass = [&]() -> AllocationPtr {
    for (const auto& allocator : allocators) {
      ++attempts;
      if (auto allocation = master_seg_manager::Allocation::allocate(allocator, size)) return std::move(*allocation);
    }
    return nullptr;
  };
  AllocationPtr allocation = pass();
  while (!allocation) {
    if (std::chrono::steady_clock::now() - started >= kAllocationDeadline) break;
    // Evictions and expiries that are due may give ranges back.
    if (cache) cache->run_pending_tasks();
    router->expire_inflight_puts();
    allocation = pass();
    if (allocation) break;
    co_await varnok_framework::sleep_for(kAllocationRetryPause);
    allocation = pass();
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (allocation) {
    if (attempts > allocators.size()) {
      VARNOK_DEBUG(kLog, "{} allocation recovered after {} attempts and {} for get_id {} on node {}", label, attempts,
                   varnok_framework::debug_duration(elapsed), get_id, node);
    }
    co_return allocation;
  }
  std::shared_ptr<master_seg_manager::OneSegAllocator> roomiest;
  std::uint64_t most_free = 0;
  for (const auto& allocator : allocators) {
    const std::uint64_t total = allocator->allocator.get_total_size();
    const std::uint64_t allocated = allocator->allocator.get_allocated_size();
    const std::uint64_t free = allocated > total ? 0 : total - allocated;
    if (!roomiest || free >= most_free) {
      roomiest = allocator;
      most_free = free;
    }
  }
  VARNOK_INFO(kLog, "{} allocation timed out after {} attempts and {} for get_id {} on node {}", label, attempts,
              varnok_framework::debug_duration(elapsed), get_id, node);
  co_return std::unexpected(KvError(
      ApiError::NoSpace{node, roomiest->device_id, roomiest->allocator.get_total_size(), most_free}));
}

std::pair<GetTargetKind, std::optional<NodeCacheCapacityReservation>> reserve_durable_get_target(
    const MasterKvRouterView& view, const RoutePtr& route, const std::string& requester, const AllocationPtr& target) {
  if (!route->take_durable_get_slot()) return {GetTargetKind::Temporary, std::nullopt};
  auto reserved = view.master_kv_router()->reserve_node_cache_capacity(requester, target->allocated_size());
  if (!reserved) {
    route->release_durable_get_slot();
    VARNOK_WARN(kLog,
                "Falling back to a temporary GET target because cache capacity reservation failed: node={} bytes={} "
                "err={}",
                requester, target->allocated_size(), reserved.error());
    return {GetTargetKind::Temporary, std::nullopt};
  }
  if (!route->lease_id()) return {GetTargetKind::Durable, std::move(*reserved)};
  // A leased value's capacity stays reserved for as long as its range lives.
  if (target.use_count() != 1) varnok_framework::panic("new GET target allocation must be uniquely owned");
  if (*reserved) target->set_on_drop([held = std::move(**reserved)]() {});
  return {GetTargetKind::Durable, std::nullopt};
}

std::expected<std::uint64_t, KvError> align_ssd_stage_addr(std::uint64_t addr) {
  if (addr > kMaxAlignable) {
    return std::unexpected(invalid_argument(fmt::format("ssd source staging address alignment overflow: {}", addr)));
  }
  return (addr + kSsdStageAlign - 1) & ~(kSsdStageAlign - 1);
}

void touch_cache_for_node(const MasterKvRouterView& view, const std::string& node, const std::string& key) {
  auto router = view.master_kv_router();
  if (router->test_spec.disable_master_replica_cache) return;
  auto cache = router->get_node_cache_controller(node);
  if (!cache) return;
  (void)cache->get(key);
  VARNOK_DEBUG(kLog, "Touched key: {} on node cache: {} (TTL refresh)", key, node);
}

namespace {

// Withdraws a GET whose start answer could not be sent, unless its SSD source is already staging
// it: then that source's report ends it.
Task<void> withdraw_get(MasterKvRouterView view, std::string requester, std::uint64_t get_id) {
  auto router = view.master_kv_router();
  auto lock = co_await router->get_locks.lock(get_id);
  auto record = router->get_inflight_get(requester, get_id);
  if (!record) co_return;
  if (const auto& stage = record->remote_ssd_stage) {
    std::lock_guard stage_lock(stage->mu);
    if (stage->stage == RemoteSsdStage::Stage::Begun) {
      stage->requester_revoked = true;
      co_return;
    }
  }
  if (router->claim_terminal_inflight_get(get_id, record)) record->release_durable_slot_if_needed();
}

}  // namespace

Task<void> receive_get_start(MasterKvRouterView view, msg_pack::GetStartReq req, rpc::Responser responder) {
  const std::int64_t received = master::wall_clock_us();
  auto outcome = co_await handle_get_start(view, responder.node_id(), std::move(req));
  master::stamp_elapsed(outcome.resp, received);
  const bool sent = co_await master::send_answer(responder, std::move(outcome.resp), "GetStartResp", kLog);
  if (!sent && outcome.rollback_get_id != 0) co_await withdraw_get(view, responder.node_id(), outcome.rollback_get_id);
}

// ---- GET done ---------------------------------------------------------------------------------------

namespace {

KvError caller_mismatch(std::string_view request, std::uint64_t get_id, const std::string& expected,
                        const std::string& actual) {
  return invalid_argument(fmt::format("{} caller mismatch for get_id={}: expected={} actual={}", request, get_id,
                                      expected, actual));
}

KvError members_mismatch(std::string_view request, std::uint64_t get_id, const MemberGeneration& requester,
                         const std::optional<MemberGeneration>& source, const std::string& actual) {
  return invalid_argument(fmt::format("{} caller mismatch for get_id={}: expected source={} or requester={}, actual={}",
                                      request, get_id, source ? source->member_id : requester.member_id,
                                      requester.member_id, actual));
}

bool takes_part(const CompletedGetInfo& completed, const std::string& caller) {
  return caller == completed.requester.member_id || (completed.source && caller == completed.source->member_id);
}

KvError no_replayable_completion(std::uint64_t get_id) {
  return get_timeout(
      fmt::format("Get operation with get_id {} is no longer active and has no replayable completion", get_id));
}

// Publishes a durable target as a replica of the GET's version; false when it cannot be.
bool publish_durable_target(const MasterKvRouterView& view, std::uint64_t get_id, const InflightGetInfo& record,
                            std::optional<NodeCacheCapacityReservation>& reservation) {
  auto router = view.master_kv_router();
  auto found = router->routes.get(record.key);
  if (!found) {
    VARNOK_WARN(kLog, "Route disappeared before durable get commit, get_id: {}, key: {}", get_id, record.key);
    return false;
  }
  const RoutePtr route = std::move(*found);
  if (route->put_id() != record.put_id) {
    VARNOK_WARN(kLog, "Put id mismatch, get replica is out of date, get_id: {}, new_put_id: {}, old_put_id: {}", get_id,
                route->put_id(), record.put_id);
    return false;
  }
  const std::string& node = record.requester.member_id;
  const std::int64_t generation = record.requester.generation;
  const auto tomb_tag = view.master_seg_manager()->get_node_tomb_tag(node);
  if (!tomb_tag || master_seg_manager::is_tombed(*tomb_tag)) {
    VARNOK_WARN(kLog, "get node is tomb, get_id: {}, put_id: {}", get_id, record.put_id);
    return false;
  }
  if (!router->member_lifecycle.publish_memory_replica(node, generation, record.key, route, record.target_allocation,
                                                       *tomb_tag)) {
    VARNOK_WARN(kLog,
                "GET replica publication rejected after member generation changed: key={} get_id={} node={} "
                "generation={}",
                record.key, get_id, node, generation);
    return false;
  }
  if (route->lease_id()) {
    VARNOK_DEBUG(kLog, "Skipping node cache insert for leased key: key={} put_id=({},{}) node={}", record.key,
                 record.put_id.millis, record.put_id.counter, node);
    return true;
  }
  const std::uint32_t weight = replica_cache_weight(record.key, record.put_id, record.target_allocation->allocated_size());
  reservation.reset();
  insert_memory_replica_into_cache_if_current(view, record.key, record.put_id, node, generation,
                                              record.target_allocation, weight);
  return true;
}

}  // namespace

Task<msg_pack::GetDoneResp> handle_get_done(MasterKvRouterView view, std::string caller, msg_pack::GetDoneReq req) {
  using Resp = msg_pack::GetDoneResp;
  VARNOK_DEBUG(kLog, "Handling GetDoneReq: {}", codec::debug_string(req));
  auto router = view.master_kv_router();
  const std::uint64_t get_id = req.get_id;
  auto lock = co_await router->get_locks.lock(get_id);

  if (auto completed = router->completed_gets.get(get_id)) {
    if (!takes_part(*completed, caller)) {
      co_return from_error<Resp>(members_mismatch("GetDone", get_id, completed->requester, completed->source, caller));
    }
    Resp again;
    again.holder_id = completed->holder_id;
    again.target_kind = completed->target_kind;
    co_return again;
  }
  const InflightGetInfoPtr record = router->get_inflight_get(caller, get_id);
  if (!record) {
    VARNOK_EVENT(Level::Warn, kLog, VARNOK_FIELDS(kv("get_id", get_id)), "Get operation not found for completion");
    co_return from_error<Resp>(no_replayable_completion(get_id));
  }
  if (const auto& stage = record->remote_ssd_stage) {
    if (caller != record->source_node()) co_return from_error<Resp>(caller_mismatch("GetDone", get_id, record->source_node(), caller));
    bool begun = false;
    bool requester_revoked = false;
    bool drop_source = false;
    {
      std::lock_guard stage_lock(stage->mu);
      if (stage->stage == RemoteSsdStage::Stage::Begun) {
        stage->stage = RemoteSsdStage::Stage::Ended;
        begun = true;
        requester_revoked = stage->requester_revoked;
        drop_source = stage->drop_source;
      }
    }
    if (!begun) {
      co_return from_error<Resp>(
          invalid_argument(fmt::format("remote SSD source cannot complete get_id={} before stage begin", get_id)));
    }
    if (requester_revoked) {
      if (router->claim_terminal_inflight_get(get_id, record)) finish_revoked_get(view, get_id, *record, drop_source);
      co_return from_error<Resp>(
          get_timeout(fmt::format("requester revoked get_id={} before the SSD source completed transfer", get_id)));
    }
  } else if (caller != record->requester.member_id) {
    co_return from_error<Resp>(caller_mismatch("GetDone", get_id, record->requester.member_id, caller));
  }
  if (!router->claim_terminal_inflight_get(get_id, record)) {
    VARNOK_WARN(kLog, "Get operation with get_id {} not found for completion", get_id);
    co_return from_error<Resp>(no_replayable_completion(get_id));
  }

  auto reservation = record->take_durable_reservation();
  const std::uint64_t holder_id = router->next_holder_id.fetch_add(1, std::memory_order_relaxed);
  const std::string& requester = record->requester.member_id;
  OwnerHoldingGetInfo holding{record->key, requester, record->target_allocation, record->size};
  if (!router->owner_mem_mgr.insert_if_member_active(requester, holder_id, std::move(holding),
                                                     record->requester.generation)) {
    record->release_durable_slot_if_needed();
    co_return from_error<Resp>(
        get_timeout(fmt::format("requester {} left before get_id={} could commit its holding", requester, get_id)));
  }
  GetTargetKind kind = record->target_kind;
  if (kind == GetTargetKind::Durable && !publish_durable_target(view, get_id, *record, reservation)) {
    record->release_durable_slot_if_needed();
    kind = GetTargetKind::Temporary;
  }
  VARNOK_INFO(kLog, "Completed get operation with get_id: {}, assigned holder_id: {}", get_id, holder_id);
  CompletedGetInfo completed;
  completed.holder_id = holder_id;
  completed.target_kind = kind;
  completed.requester = record->requester;
  completed.source = record->source;
  router->completed_gets.insert(get_id, std::move(completed));
  Resp resp;
  resp.holder_id = holder_id;
  resp.target_kind = kind;
  co_return resp;
}

Task<void> receive_get_done(MasterKvRouterView view, msg_pack::GetDoneReq req, rpc::Responser responder) {
  const std::int64_t received = master::wall_clock_us();
  auto resp = co_await handle_get_done(view, responder.node_id(), std::move(req));
  master::stamp_elapsed(resp, received);
  (void)co_await master::send_answer(responder, std::move(resp), "GetDoneResp", kLog);
}

// ---- GET meta ---------------------------------------------------------------------------------------

msg_pack::GetMetaResp handle_get_meta(const MasterKvRouterView& view, const msg_pack::GetMetaReq& req) {
  VARNOK_DEBUG(kLog, "Handling GetMetaReq: {}", codec::debug_string(req));
  auto found = view.master_kv_router()->routes.get(req.key);
  std::optional<std::uint64_t> memory_len;
  std::optional<std::uint64_t> ssd_len;
  if (found) {
    (*found)->for_each_replica([&](const std::string&, const KvNodeReplicas& entry) {
      if (master_seg_manager::is_tombed(entry.tomb_tag)) return;
      if (!memory_len && entry.memory) memory_len = entry.memory->size();
      if (!ssd_len && entry.ssd_len) ssd_len = entry.ssd_len;
    });
  }
  const auto len = memory_len ? memory_len : ssd_len;
  if (!len) return from_error<msg_pack::GetMetaResp>(KvError(ApiError::KeyNotFound{req.key}));
  msg_pack::GetMetaResp resp;
  resp.exists = true;
  resp.len = *len;
  return resp;
}

Task<void> receive_get_meta(MasterKvRouterView view, msg_pack::GetMetaReq req, rpc::Responser responder) {
  auto resp = handle_get_meta(view, req);
  (void)co_await master::send_answer(responder, std::move(resp), "GetMetaResp", kLog);
}

// ---- GET revoke -------------------------------------------------------------------------------------

void finish_revoked_get(const MasterKvRouterView& view, std::uint64_t get_id, const InflightGetInfo& record,
                        bool drop_ssd_source) {
  if (drop_ssd_source && record.source_kind != GetSourceKind::Ssd) {
    VARNOK_WARN(kLog, "Ignoring drop_ssd_source for non-SSD get: get_key={} put_id=({},{}) source_kind={}", record.key,
                record.put_id.millis, record.put_id.counter, codec::debug_string(record.source_kind));
  } else if (drop_ssd_source) {
    auto router = view.master_kv_router();
    const auto [removed, route_removed] =
        remove_one_ssd_replica_for_node(*router, record.key, record.source_node(), record.put_id);
    if (removed) {
      VARNOK_WARN(kLog, "Removed failed SSD replica: key={} node={} put_id=({},{})", record.key, record.source_node(),
                  record.put_id.millis, record.put_id.counter);
    }
    if (route_removed && !router->test_spec.disable_prefix_index) {
      view.spawn("ssd_failure_remove_prefix_index", remove_prefix_if_unrouted(view, record.key));
    }
  }
  record.release_durable_slot_if_needed();
  VARNOK_EVENT(Level::Info, kLog, VARNOK_FIELDS(kv("get_id", get_id)), "Revoked get operation");
}

Task<msg_pack::GetRevokeResp> handle_get_revoke(MasterKvRouterView view, std::string caller,
                                                msg_pack::GetRevokeReq req) {
  using Resp = msg_pack::GetRevokeResp;
  VARNOK_DEBUG(kLog, "Handling GetRevokeReq: {}", codec::debug_string(req));
  auto router = view.master_kv_router();
  const std::uint64_t get_id = req.get_id;
  auto lock = co_await router->get_locks.lock(get_id);

  if (auto completed = router->completed_gets.get(get_id)) {
    if (caller == completed->requester.member_id) {
      (void)router->completed_gets.remove(get_id);
      auto holding = router->owner_mem_mgr.remove(completed->requester.member_id, completed->holder_id);
      holding.reset();  // the target range goes with it unless something else holds it
      VARNOK_EVENT(Level::Info, kLog, VARNOK_FIELDS(kv("get_id", get_id)),
                   "Revoked completed-but-undelivered get holding");
      co_return Resp{};
    }
    if (completed->source && caller == completed->source->member_id) {
      VARNOK_EVENT(Level::Debug, kLog, VARNOK_FIELDS(kv("get_id", get_id)), "Ignored source revoke after committed GetDone");
      co_return Resp{};
    }
    co_return from_error<Resp>(members_mismatch("GetRevoke", get_id, completed->requester, completed->source, caller));
  }
  const InflightGetInfoPtr record = router->get_inflight_get(caller, get_id);
  if (!record) {
    VARNOK_EVENT(Level::Debug, kLog, VARNOK_FIELDS(kv("get_id", get_id)),
                 "Get operation already absent during idempotent revoke");
    co_return Resp{};
  }
  bool drop = req.drop_ssd_source;
  if (const auto& stage = record->remote_ssd_stage) {
    if (caller == record->source_node()) {
      bool ended_before = false;
      {
        std::lock_guard stage_lock(stage->mu);
        ended_before = stage->stage == RemoteSsdStage::Stage::Ended;
        stage->stage = RemoteSsdStage::Stage::Ended;
        drop = drop || stage->drop_source;
      }
      if (ended_before) {
        co_return from_error<Resp>(invalid_argument(fmt::format("remote SSD source already finalized get_id={}", get_id)));
      }
    } else if (caller == record->requester.member_id) {
      std::unique_lock stage_lock(stage->mu);
      if (stage->stage == RemoteSsdStage::Stage::Begun) {
        stage->requester_revoked = true;
        stage->drop_source = stage->drop_source || drop;
        stage_lock.unlock();
        VARNOK_EVENT(Level::Info, kLog, VARNOK_FIELDS(kv("get_id", get_id)),
                     "Deferred requester GetRevoke until remote SSD source finalizes");
        co_return Resp{};
      }
    } else {
      co_return from_error<Resp>(members_mismatch("GetRevoke", get_id, record->requester, record->source, caller));
    }
  } else if (caller != record->requester.member_id) {
    co_return from_error<Resp>(caller_mismatch("GetRevoke", get_id, record->requester.member_id, caller));
  }
  if (router->claim_terminal_inflight_get(get_id, record)) finish_revoked_get(view, get_id, *record, drop);
  co_return Resp{};
}

Task<void> receive_get_revoke(MasterKvRouterView view, msg_pack::GetRevokeReq req, rpc::Responser responder) {
  auto resp = co_await handle_get_revoke(view, responder.node_id(), std::move(req));
  (void)co_await master::send_answer(responder, std::move(resp), "GetRevokeResp", kLog);
}

}  // namespace varnok_kv::master_kv_router
