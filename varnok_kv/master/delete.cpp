#include "varnok_kv/master/delete.h"

#include <fmt/format.h>

#include "varnok_framework/text.h"
#include "varnok_kv/master/answer.h"
#include "varnok_kv/master/calls.h"
#include "varnok_kv/master/router.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router::delete";
namespace rpc = varnok_davad::p2p::rpc;
using namespace std::chrono_literals;

// The master telling one member to drop cached metadata: one attempt of 60 s.
constexpr master_calls::CallShape kDeleteClientCache{1, 60s};

Task<void> delete_followup(MasterKvRouterView view, std::string key, RoutePtr route) {
  auto router = view.master_kv_router();
  co_await router->prefix_index_remove_if_unrouted(key);
  DeleteKeyInfo item(DeleteKey{key, route});
  const auto sender = router->delete_sender();
  auto sent = co_await sender.send(std::move(item));
  if (!sent) VARNOK_WARN(kLog, "Failed to send delete broadcast: the delete queue is closed");
  std::vector<std::string> nodes;
  route->for_each_replica([&](const std::string& node, const KvNodeReplicas& replicas) {
    if (replicas.memory && !master_seg_manager::is_tombed(replicas.tomb_tag)) nodes.push_back(node);
  });
  for (const auto& node : nodes) {
    if (auto cache = router->get_node_cache_controller(node)) {
      cache->remove(key);
      VARNOK_DEBUG(kLog, "Removed key {} from node cache controller: {}", key, node);
    }
  }
}

Task<void> local_evict_remove_prefix_index(MasterKvRouterView view, std::string key) {
  co_await view.master_kv_router()->prefix_index_remove_if_unrouted(std::move(key));
}

Task<void> local_evict_delete_client_cache(MasterKvRouterView view, std::string key, std::string node_id, PutId put_id) {
  auto p2p = view.p2p_module();
  p2p->register_rpc_response_msg_id(msg_pack::BatchDeleteClientKvMetaCacheResp::kMsgId);
  msg_pack::BatchDeleteClientKvMetaCacheReq req;
  req.items.push_back(msg_pack::DeleteClientKvMetaCacheItem{key, put_id});
  auto answer = co_await master_calls::call(*p2p, node_id, std::move(req), kDeleteClientCache);
  if (!answer) {
    VARNOK_WARN(kLog, "Failed to send local replica eviction delete to node {}: key={} put_id=({},{}) err={}", node_id,
                key, put_id.millis, put_id.counter, answer.error().debug());
  } else if (answer->serialize_part.code != 0) {
    const auto error = KvError::from_json(static_cast<std::int32_t>(answer->serialize_part.code),
                                          answer->serialize_part.error_json);
    VARNOK_WARN(kLog, "Local replica eviction delete failed on node {}: key={} put_id=({},{}) code={} err={}", node_id,
                key, put_id.millis, put_id.counter, answer->serialize_part.code, error);
  } else {
    VARNOK_INFO(kLog, "Locally evicted key replica from node {}: key={} put_id=({},{}) deleted_count={}", node_id, key,
                put_id.millis, put_id.counter, answer->serialize_part.count);
  }
}

}  // namespace

std::expected<PutId, KvError> do_delete_one_kv_all_replicas(const MasterKvRouterView& view, const std::string& key) {
  auto router = view.master_kv_router();
  auto removed = router->routes.remove(key);
  if (!removed) return std::unexpected(KvError(ApiError::KeyNotFound{key}));
  RoutePtr route = std::move(*removed);
  router->unregister_route_replicas(key, *route);
  VARNOK_INFO(kLog, "Deleted kv_routes entry for key: {}", key);
  const PutId put_id = route->put_id();
  view.spawn("delete_followup_broadcast_and_cache_cleanup", delete_followup(view, key, std::move(route)));
  return put_id;
}

void evict_one_kv_replica_for_node(const MasterKvRouterView& view, const std::string& key, const std::string& node_id,
                                   std::int64_t generation, PutId put_id, const AllocationPtr& allocation) {
  auto router = view.master_kv_router();
  auto found = router->routes.get(key);
  if (!found) {
    VARNOK_DEBUG(kLog, "Local replica eviction ignored because key is already gone: key={} node_id={} put_id=({},{})", key,
                 node_id, put_id.millis, put_id.counter);
    return;
  }
  RoutePtr route = std::move(*found);
  if (route->put_id() != put_id) {
    VARNOK_DEBUG(kLog,
                 "Local replica eviction ignored because key version changed: key={} node_id={} evicted_put_id=({},{}) "
                 "current_put_id=({},{})",
                 key, node_id, put_id.millis, put_id.counter, route->put_id().millis, route->put_id().counter);
    return;
  }
  if (!route->remove_memory_replica_if_allocation(node_id, generation, allocation)) {
    VARNOK_DEBUG(kLog,
                 "Local replica eviction ignored because node replica changed: key={} node_id={} generation={} "
                 "put_id=({},{})",
                 key, node_id, generation, put_id.millis, put_id.counter);
    return;
  }
  router->unregister_member_replica_if_absent(key, route, node_id, generation);
  if (!route->has_live_replica()) {
    const bool removed = router->routes
                             .remove_if(key, [&](const RoutePtr& current) {
                               return current == route && current->put_id() == put_id;
                             })
                             .has_value();
    if (removed && !router->test_spec.disable_prefix_index) {
      view.spawn("local_evict_remove_prefix_index", local_evict_remove_prefix_index(view, key));
    }
  }
  view.spawn("local_evict_delete_client_cache", local_evict_delete_client_cache(view, key, node_id, put_id));
}

bool release_holding(MasterKvRouter& router, const std::string& sender, const msg_pack::DeleteAckItem& item) {
  if (item.client_id != sender) {
    // Only the holder may release its holding.
    VARNOK_WARN(kLog, "DeleteAck from {} names another client {} (holder_id: {}, key: {}); ignored", sender,
                item.client_id, item.holder_id, item.key);
    return false;
  }
  auto holding = router.owner_mem_mgr.remove(item.client_id, item.holder_id);
  if (!holding) {
    VARNOK_WARN(kLog, "Holder_id: {} not found for key: {} from client: {}", item.holder_id, item.key, item.client_id);
    return false;
  }
  return true;
}

Task<void> handle_delete(MasterKvRouterView view, msg_pack::DeleteReq req, rpc::Responser responder) {
  VARNOK_DEBUG(kLog, "Handling DeleteReq: DeleteReq {{ key: {} }}", varnok_framework::quoted(req.key));
  msg_pack::DeleteResp resp;
  if (auto deleted = do_delete_one_kv_all_replicas(view, req.key)) {
    resp.put_id = *deleted;
  } else {
    VARNOK_WARN(kLog, "Key not found for deletion: {}", req.key);
    resp = from_error<msg_pack::DeleteResp>(ApiError::KeyNotFound{req.key});
  }
  co_await master::send_answer(responder, std::move(resp), "DeleteResp", kLog);
}

Task<void> handle_delete_ack(MasterKvRouterView view, msg_pack::DeleteAckReq req, rpc::Responser responder) {
  VARNOK_DEBUG(kLog, "Handling DeleteAckReq: DeleteAckReq {{ key: {}, client_id: {}, holder_id: {} }}", varnok_framework::quoted(req.key),
               varnok_framework::quoted(req.client_id), req.holder_id);
  const msg_pack::DeleteAckItem item{req.key, req.client_id, req.holder_id};
  if (release_holding(*view.master_kv_router(), responder.node_id(), item)) {
    VARNOK_INFO(kLog, "Successfully removed holder_id: {} for key: {} from client: {} in get_holding", req.holder_id,
                req.key, req.client_id);
  }
  msg_pack::DeleteAckResp resp;
  co_await master::send_answer(responder, std::move(resp), "DeleteAckResp", kLog);
}

Task<void> handle_batch_delete_ack(MasterKvRouterView view, msg_pack::BatchDeleteAckReq req, rpc::Responser responder) {
  VARNOK_DEBUG(kLog, "Handling BatchDeleteAckReq with {} items", req.items.size());
  auto router = view.master_kv_router();
  msg_pack::BatchDeleteAckResp resp;
  for (const auto& item : req.items) {
    if (release_holding(*router, responder.node_id(), item)) ++resp.count;
  }
  co_await master::send_answer(responder, std::move(resp), "BatchDeleteAckResp", kLog);
}

}  // namespace varnok_kv::master_kv_router
