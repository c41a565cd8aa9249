// Removing values on the master. A delete removes the key's route (the commit point) and leaves the
// rest to a follow-up task: the prefix index, the delete queue and the nodes' replica caches. The
// delete broadcast, the queue's single consumer, fans every removed or superseded route out to one
// delivery worker per member generation that holds a memory replica of it; each worker batches
// its items for a second and tells its member to drop the keys' cached metadata, retrying until
// it succeeds, the generation leaves or the framework shuts down. Until then the items keep their
// routes, and with them the replicas' ranges, allocated.
//
// A node's replica cache that lets an entry go evicts that one memory replica; GET holders release
// their holdings with DeleteAck.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "varnok_davad/rpc.h"
#include "varnok_framework/channel.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/owner_mem_mgr.h"
#include "varnok_kv/master/views.h"

namespace varnok_kv::master_kv_router {

using varnok_framework::Task;

// Removes the key's route and starts the follow-up; the removed route's version, or KeyNotFound.
std::expected<PutId, KvError> do_delete_one_kv_all_replicas(const MasterKvRouterView& view, const std::string& key);

// Takes one node's memory replica out of the key's route when it is still this version, this
// generation and this very range, and tells the node.
void evict_one_kv_replica_for_node(const MasterKvRouterView& view, const std::string& key, const std::string& node_id,
                                   std::int64_t generation, PutId put_id, const AllocationPtr& allocation);

// Request handlers; the sender is the responder's node.
Task<void> handle_delete(MasterKvRouterView view, msg_pack::DeleteReq req, varnok_davad::p2p::rpc::Responser responder);
Task<void> handle_delete_ack(MasterKvRouterView view, msg_pack::DeleteAckReq req,
                             varnok_davad::p2p::rpc::Responser responder);
Task<void> handle_batch_delete_ack(MasterKvRouterView view, msg_pack::BatchDeleteAckReq req,
                                   varnok_davad::p2p::rpc::Responser responder);

// Releases one GET holding when the acknowledging node is the holder; true when one was removed.
bool release_holding(MasterKvRouter& router, const std::string& sender, const msg_pack::DeleteAckItem& item);

// ---- the delete broadcast and its workers ---------------------------------------------------------

// Starts "delete_broadcast" over the queue's receiving end.
void spawn_delete_broadcast(const MasterKvRouterView& view, varnok_framework::Receiver<DeleteKeyInfo> rx);

// The items of one batch that still give the target a live memory replica, each (key, version)
// once; the master's message to that member.
msg_pack::BatchDeleteClientKvMetaCacheReq delete_batch_request(const DeleteTargetMember& target,
                                                               const std::vector<DeleteKeyInfo>& items);
// Delivers a batch to its target; an error text when it failed.
Task<std::expected<void, std::string>> send_delete_tasks(MasterKvRouterView view, DeleteTargetMember target,
                                                         std::vector<DeleteKeyInfo> items);
// Starts a delivery worker for the target; the sending end of its queue.
varnok_framework::Sender<DeleteKeyInfo> spawn_target_worker(const MasterKvRouterView& view,
                                                            const DeleteTargetMember& target);

}  // namespace varnok_kv::master_kv_router
