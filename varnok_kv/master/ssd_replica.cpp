#include "varnok_kv/master/ssd_replica.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "varnok_kv/client_kv_api/messages.h"
#include "varnok_kv/master/answer.h"
#include "varnok_kv/master/calls.h"
#include "varnok_kv/master/put.h"
#include "varnok_kv/master/router.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router::ssd_replica";
namespace rpc = varnok_davad::p2p::rpc;
namespace owner_msg = client_kv_api::msg_pack;

struct PersistJob {
  std::string key;
  PutId put_id;
  std::string node_id;
  std::int64_t generation = 0;
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  AllocationPtr replica;
  bool cache = false;
  std::uint32_t weight = 0;
  std::optional<NodeCacheCapacityReservation> reservation;
};

Task<void> post_put_ssd_replica_persist(MasterKvRouterView view, PersistJob job) {
  owner_msg::SsdReplicaPersistReq req;
  req.key = job.key;
  req.put_id = job.put_id;
  req.offset = job.addr;
  req.len = job.len;
  auto p2p = view.p2p_module();
  auto answer = co_await master_calls::call(*p2p, job.node_id, std::move(req), master_calls::kSsdReplicaPersist);
  const PutId id = job.put_id;
  if (!answer) {
    VARNOK_WARN(kLog, "SSD replica persist RPC failed: key={} put_id=({},{}) node={} err={}", job.key, id.millis,
                id.counter, job.node_id, answer.error().debug());
  } else if (const auto& resp = answer->serialize_part; resp.code != 0) {
    VARNOK_WARN(kLog, "SSD replica persist failed: key={} put_id=({},{}) node={} err={}", job.key, id.millis, id.counter,
                job.node_id, KvError::from_json(resp.code, resp.error));
  } else if (resp.persisted) {
    VARNOK_DEBUG(kLog, "SSD replica persist completed: key={} put_id=({},{}) node={}", job.key, id.millis, id.counter,
                 job.node_id);
  } else {
    VARNOK_DEBUG(kLog, "SSD replica persist skipped because owner has no SSD store: key={} put_id=({},{}) node={}",
                 job.key, id.millis, id.counter, job.node_id);
  }
  // Whatever the outcome: the master records an SSD copy only when the owner commits it.
  job.reservation.reset();
  if (job.cache) {
    insert_memory_replica_into_cache_if_current(view, job.key, job.put_id, job.node_id, job.generation, job.replica,
                                                job.weight);
  }
}

}  // namespace

void spawn_ssd_replica_persist_request(const MasterKvRouterView& view, std::string key, PutId put_id,
                                       std::string node_id, std::int64_t generation, std::uint64_t len,
                                       AllocationPtr replica, bool cache, std::uint32_t weight,
                                       std::optional<NodeCacheCapacityReservation> reservation) {
  PersistJob job;
  job.addr = replica->addr();
  job.key = std::move(key);
  job.put_id = put_id;
  job.node_id = std::move(node_id);
  job.generation = generation;
  job.len = len;
  job.replica = std::move(replica);
  job.cache = cache;
  job.weight = weight;
  if (reservation) job.reservation.emplace(std::move(*reservation));
  view.spawn("post_put_ssd_replica_persist", post_put_ssd_replica_persist(view, std::move(job)));
}

// ---- commit -----------------------------------------------------------------------------------------

msg_pack::SsdReplicaCommitResp handle_ssd_replica_commit(const MasterKvRouterView& view,
                                                         const msg_pack::SsdReplicaCommitReq& req,
                                                         const std::string& node) {
  const PutId id = req.put_id;
  auto found = view.master_kv_router()->routes.get(req.key);
  if (!found) {
    VARNOK_DEBUG(kLog, "Ignoring SSD replica commit for missing key: key={} put_id=({},{}) node={}", req.key, id.millis,
                 id.counter, node);
    return {};
  }
  const RoutePtr route = std::move(*found);
  if (route->put_id() != id) {
    VARNOK_DEBUG(kLog, "Ignoring stale SSD replica commit: key={} req_put_id=({},{}) current_put_id=({},{}) node={}",
                 req.key, id.millis, id.counter, route->put_id().millis, route->put_id().counter, node);
    return {};
  }
  switch (route->commit_ssd_replica(node, req.ssd_len)) {
    case SsdCommitOutcome::Committed:
      VARNOK_DEBUG(kLog, "Committed SSD replica route: key={} put_id=({},{}) node={} len={}", req.key, id.millis,
                   id.counter, node, req.ssd_len);
      break;
    case SsdCommitOutcome::NoMemoryReplica:
      VARNOK_DEBUG(kLog, "Ignoring SSD replica commit without matching memory replica: key={} put_id=({},{}) node={}",
                   req.key, id.millis, id.counter, node);
      break;
    case SsdCommitOutcome::Tombed:
      VARNOK_DEBUG(kLog, "Ignoring SSD replica commit for tombed node: key={} put_id=({},{}) node={}", req.key,
                   id.millis, id.counter, node);
      break;
  }
  return {};
}

Task<void> receive_ssd_replica_commit(MasterKvRouterView view, msg_pack::SsdReplicaCommitReq req,
                                      rpc::Responser responder) {
  const std::int64_t received = master::wall_clock_us();
  auto resp = handle_ssd_replica_commit(view, req, responder.node_id());
  master::stamp_elapsed(resp, received);
  (void)co_await master::send_answer(responder, std::move(resp), "SsdReplicaCommitResp", kLog);
}

// ---- stage begin ------------------------------------------------------------------------------------

Task<msg_pack::SsdStageBeginResp> handle_ssd_stage_begin(MasterKvRouterView view, msg_pack::SsdStageBeginReq req,
                                                         std::string caller) {
  using Resp = msg_pack::SsdStageBeginResp;
  auto router = view.master_kv_router();
  const std::uint64_t get_id = req.get_id;
  auto lock = co_await router->get_locks.lock(get_id);
  const InflightGetInfoPtr record = router->get_inflight_get(caller, get_id);
  if (!record) {
    co_return from_error<Resp>(
        KvError(ApiError::GetTimeout{0, fmt::format("SSD stage begin rejected for inactive get_id={}", get_id)}));
  }
  if (caller != record->source_node()) {
    co_return from_error<Resp>(KvError(ApiError::InvalidArgument{fmt::format(
        "SSD stage begin caller mismatch for get_id={}: expected={} actual={}", get_id, record->source_node(), caller)}));
  }
  const auto& stage = record->remote_ssd_stage;
  if (!stage) {
    co_return from_error<Resp>(
        KvError(ApiError::InvalidArgument{fmt::format("get_id={} has no remote SSD stage", get_id)}));
  }
  bool ended = false;
  {
    std::lock_guard stage_lock(stage->mu);
    ended = stage->stage == RemoteSsdStage::Stage::Ended;
    if (!ended) stage->stage = RemoteSsdStage::Stage::Begun;
  }
  if (ended) {
    co_return from_error<Resp>(
        KvError(ApiError::InvalidArgument{fmt::format("SSD stage already ended for get_id={}", get_id)}));
  }
  co_return Resp{};
}

Task<void> receive_ssd_stage_begin(MasterKvRouterView view, msg_pack::SsdStageBeginReq req, rpc::Responser responder) {
  auto resp = co_await handle_ssd_stage_begin(view, std::move(req), responder.node_id());
  (void)co_await master::send_answer(responder, std::move(resp), "SsdStageBeginResp", kLog);
}

// ---- eviction ---------------------------------------------------------------------------------------

std::pair<bool, bool> remove_one_ssd_replica_for_node(MasterKvRouter& router, const std::string& key,
                                                      const std::string& node, PutId put_id) {
  auto found = router.routes.get(key);
  if (!found) return {false, false};
  const RoutePtr route = std::move(*found);
  const auto generation = route->node_replica_generation(node);
  if (!generation || route->put_id() != put_id) return {false, false};
  if (!route->remove_ssd_replica_if_generation(node, *generation)) return {false, false};
  router.unregister_member_replica_if_absent(key, route, node, *generation);
  if (route->has_live_replica()) return {true, false};
  const bool removed =
      router.routes.remove_if(key, [&](const RoutePtr& current) { return current == route && current->put_id() == put_id; })
          .has_value();
  return {true, removed};
}

Task<msg_pack::BatchSsdReplicaEvictResp> handle_batch_ssd_replica_evict(MasterKvRouterView view,
                                                                         msg_pack::BatchSsdReplicaEvictReq req,
                                                                         std::string node) {
  auto router = view.master_kv_router();
  msg_pack::BatchSsdReplicaEvictResp resp;
  std::vector<std::string> routes_removed;
  for (const auto& eviction : req.evictions) {
    const auto outcome = remove_one_ssd_replica_for_node(*router, eviction.key, node, eviction.put_id);
    if (outcome.first && resp.count < std::numeric_limits<std::uint32_t>::max()) ++resp.count;
    if (outcome.second) routes_removed.push_back(eviction.key);
  }
  const std::size_t routes_removed_count = routes_removed.size();
  if (!routes_removed.empty()) co_await router->prefix_index_remove_unrouted(std::move(routes_removed));
  VARNOK_DEBUG(kLog, "Handled SSD replica eviction batch: node={} requested={} removed={} routes_removed={}", node,
               req.evictions.size(), resp.count, routes_removed_count);
  co_return resp;
}

Task<void> receive_batch_ssd_replica_evict(MasterKvRouterView view, msg_pack::BatchSsdReplicaEvictReq req,
                                           rpc::Responser responder) {
  auto resp = co_await handle_batch_ssd_replica_evict(view, std::move(req), responder.node_id());
  (void)co_await master::send_answer(responder, std::move(resp), "BatchSsdReplicaEvictResp", kLog);
}

}  // namespace varnok_kv::master_kv_router
