// The GET requests of the KV master.
//
// GET start picks one live replica of the key (a memory replica if one can serve, else an SSD copy,
// each draw uniform among the candidates), makes sure the requester has a range to receive the
// value in (its own live replica, or a new range in one of its segments) and records the GET in
// flight under a new get id. A new range becomes a durable target, published as a replica by GET
// done, while the version has a free durable slot and the requester's cache has room; otherwise it
// is a temporary buffer. Replicas whose node was tombed are removed from the route on the way.
//
// GET done records the requester's holding of its target range under a new holder id and keeps the
// answer for 300 s, so that a repeated GET done (the typed call retries) gets the same answer.
// GET revoke ends a GET that will not complete, and frees a completed GET's holding when its
// requester revokes it. Every revoke of a GET that is gone is a success. All work on one GET is
// serialised by its get id's lock, and exactly one path claims a GET's end.
//
// A GET served from an SSD copy on another owner is staged by that owner: it marks the start
// (SsdStageBegin), pushes the value and reports the end with GET done or GET revoke; a requester
// revoke meanwhile is deferred to that report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "varnok_davad/rpc.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/inflight.h"
#include "varnok_kv/master/views.h"

namespace varnok_kv::master_kv_router {

using varnok_framework::Task;

// ---- GET start --------------------------------------------------------------------------------------

struct GetStartOutcome {
  std::uint64_t rollback_get_id = 0;  // the admitted GET to withdraw if the answer cannot be sent
  msg_pack::GetStartResp resp;
};
Task<GetStartOutcome> handle_get_start(MasterKvRouterView view, std::string requester, msg_pack::GetStartReq req);

// Nodes whose replicas could not serve, seen while a GET start drew its source.
struct TombScan {
  std::optional<std::unordered_set<std::string>> tombs;  // none before the replicas were examined
  PutId put_id;                                          // of the route the GET start read
};
// Removes the scanned replicas whose node is tombed while the key's route is still that version;
// a route left without a live replica goes (and its key leaves the prefix counts).
void clean_up_tombs(const MasterKvRouterView& view, const TombScan& scan, const std::string& key);

// A range of `size` bytes on `node`, waiting up to 5 s (passes over all its allocators in random
// order, then cache and in-flight PUT housekeeping, then 2 ms pauses). OwnerNoSeg when the node
// has no allocator, NoSpace naming the allocator with the most free bytes when time is up.
Task<std::expected<AllocationPtr, KvError>> allocate_get_buffer_on_node(MasterKvRouterView view, std::string node,
                                                                        std::string_view label, std::uint64_t size,
                                                                        std::uint64_t get_id);
// Durable (with the requester's cache capacity reserved: handed back, or held by a leased
// route's target range) when the version has a free durable slot and the reservation succeeds;
// Temporary otherwise.
std::pair<GetTargetKind, std::optional<NodeCacheCapacityReservation>> reserve_durable_get_target(
    const MasterKvRouterView& view, const RoutePtr& route, const std::string& requester, const AllocationPtr& target);
// Rounded up to a multiple of 512; InvalidArgument when that overflows.
std::expected<std::uint64_t, KvError> align_ssd_stage_addr(std::uint64_t addr);
// Reads the key's entry of the node's cache (an access that renews it).
void touch_cache_for_node(const MasterKvRouterView& view, const std::string& node, const std::string& key);

// ---- GET done, meta, revoke -------------------------------------------------------------------------

Task<msg_pack::GetDoneResp> handle_get_done(MasterKvRouterView view, std::string caller, msg_pack::GetDoneReq req);
// Whether the key has a live replica (tombs aside; generations are not checked) and its length.
msg_pack::GetMetaResp handle_get_meta(const MasterKvRouterView& view, const msg_pack::GetMetaReq& req);
Task<msg_pack::GetRevokeResp> handle_get_revoke(MasterKvRouterView view, std::string caller,
                                                msg_pack::GetRevokeReq req);
// Releases what a revoked GET holds on the master: its durable slot and, when asked, the SSD copy
// it was served from.
void finish_revoked_get(const MasterKvRouterView& view, std::uint64_t get_id, const InflightGetInfo& record,
                        bool drop_ssd_source);

// ---- receivers --------------------------------------------------------------------------------------

Task<void> receive_get_start(MasterKvRouterView view, msg_pack::GetStartReq req,
                             varnok_davad::p2p::rpc::Responser responder);
Task<void> receive_get_done(MasterKvRouterView view, msg_pack::GetDoneReq req,
                            varnok_davad::p2p::rpc::Responser responder);
Task<void> receive_get_meta(MasterKvRouterView view, msg_pack::GetMetaReq req,
                            varnok_davad::p2p::rpc::Responser responder);
Task<void> receive_get_revoke(MasterKvRouterView view, msg_pack::GetRevokeReq req,
                              varnok_davad::p2p::rpc::Responser responder);

}  // namespace varnok_kv::master_kv_router
