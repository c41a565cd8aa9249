// SSD copies of values as the KV master sees them. The master keeps no SSD state of its own: a
// node entry of a key's route records a committed SSD copy (with its length) next to its memory
// replica, and nothing exists outside the route of the version it belongs to.
//
// After a completed PUT that asks for it, the master asks the owner holding the new memory replica
// to persist it; the owner reports the copy with SsdReplicaCommit, which is accepted only for the
// key's current version, on a live entry that still holds the memory replica. An owner that stages
// a GET's value from its SSD copy marks the start with SsdStageBegin; copies its SSD tier dropped
// are reported with BatchSsdReplicaEvict. A route left with no live replica goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "varnok_davad/rpc.h"
#include "varnok_kv/master/node_cache.h"
#include "varnok_kv/master/views.h"

namespace varnok_kv::master_kv_router {

using varnok_framework::Task;

// Starts "post_put_ssd_replica_persist": asks the node to persist the replica (two attempts of
// 60 s), logs the outcome, then releases the reservation and, when `cache` is set, puts the replica
// into the node's cache if it is still current. The task keeps the replica until it ends.
void spawn_ssd_replica_persist_request(const MasterKvRouterView& view, std::string key, PutId put_id,
                                       std::string node_id, std::int64_t generation, std::uint64_t len,
                                       AllocationPtr replica, bool cache, std::uint32_t weight,
                                       std::optional<NodeCacheCapacityReservation> reservation);

// Records `node`'s SSD copy of the key's current version; a commit that does not match is ignored.
// Always answered with code 0.
msg_pack::SsdReplicaCommitResp handle_ssd_replica_commit(const MasterKvRouterView& view,
                                                         const msg_pack::SsdReplicaCommitReq& req,
                                                         const std::string& node);
// The GET's SSD source (only) marks the start of its staging.
Task<msg_pack::SsdStageBeginResp> handle_ssd_stage_begin(MasterKvRouterView view, msg_pack::SsdStageBeginReq req,
                                                         std::string caller);
// Forgets the SSD copies `node` reports dropped; `count` is how many it removed.
Task<msg_pack::BatchSsdReplicaEvictResp> handle_batch_ssd_replica_evict(MasterKvRouterView view,
                                                                         msg_pack::BatchSsdReplicaEvictReq req,
                                                                         std::string node);

// Removes `node`'s SSD copy of the key when the key's route is at `put_id`: (a copy was removed,
// the route went because it had no live replica left).
std::pair<bool, bool> remove_one_ssd_replica_for_node(MasterKvRouter& router, const std::string& key,
                                                      const std::string& node, PutId put_id);

Task<void> receive_ssd_replica_commit(MasterKvRouterView view, msg_pack::SsdReplicaCommitReq req,
                                      varnok_davad::p2p::rpc::Responser responder);
Task<void> receive_ssd_stage_begin(MasterKvRouterView view, msg_pack::SsdStageBeginReq req,
                                   varnok_davad::p2p::rpc::Responser responder);
Task<void> receive_batch_ssd_replica_evict(MasterKvRouterView view, msg_pack::BatchSsdReplicaEvictReq req,
                                           varnok_davad::p2p::rpc::Responser responder);

}  // namespace varnok_kv::master_kv_router
