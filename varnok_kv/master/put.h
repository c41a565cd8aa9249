// The PUT requests of the KV master. No byte of a value passes through the master.
//
// PUT start admits the key, reserves a range on the source node (the node whose segment the
// requester writes into) and, for a remote placement, a target range on another owner, and records
// the PUT in flight under (key, version). PUT done turns it into the key's current route: a new
// version holding one memory replica on the target, which replaces whatever route the key had.
// Versions are not compared, so of two PUTs of one key the later completion is the current value;
// the superseded route goes to the delete queue. PUT revoke drops the in-flight PUT and its ranges.
// A PUT neither done nor revoked expires from the in-flight table after 60 s.
//
// Repeated requests (the typed calls resend one after a timeout): a repeated PUT revoke finds
// nothing in flight and is answered like the first, with code 0. A PUT start carries nothing that
// tells a repeat from a new PUT of the same key by the same requester, so a repeat is handled as a
// new PUT: it is admitted with a version of its own, or refused by the key's admission
// (KeyBeingWritten, KeyAlreadyExists); a first PUT whose answer was lost ends by expiry.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "varnok_davad/rpc.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/inflight.h"
#include "varnok_kv/master/views.h"

namespace varnok_kv::master_kv_router {

using varnok_framework::Task;

// ---- PUT start ------------------------------------------------------------------------------------

// The answer to a PUT start of `requester`; every failure is an answer with its code.
Task<msg_pack::PutStartResp> handle_put_start(MasterKvRouterView view, msg_pack::PutStartReq req,
                                              std::string requester);

// (requester generation, source generation). A source other than the requester is allowed only to
// a side-transfer worker for the owner, and the owner generation, it declares, sharing that owner's
// local IPC root.
std::expected<std::pair<std::int64_t, std::int64_t>, KvError> validate_put_start_source_node_override(
    const MasterKvRouterView& view, const std::string& requester, const std::string& source);

// Records the PUT in flight under its key's lock, indexed under all its participants; refused
// (InvalidPutMasterState) when a participant departed or the key is already in flight.
Task<std::expected<void, KvError>> admit_inflight_put(std::shared_ptr<MasterKvRouter> router, InflightKey key,
                                                      InflightPutInfoPtr info);

// ---- PUT done and revoke ----------------------------------------------------------------------------

Task<msg_pack::PutDoneResp> handle_put_done(MasterKvRouterView view, msg_pack::PutDoneReq req);
Task<msg_pack::PutRevokeResp> handle_put_revoke(MasterKvRouterView view, msg_pack::PutRevokeReq req);

// Puts the replica into its node's cache if it is still the node's replica of the key's current
// version (a weak entry: the cache never keeps the range).
void insert_memory_replica_into_cache_if_current(const MasterKvRouterView& view, const std::string& key,
                                                 PutId put_id, const std::string& node_id, std::int64_t generation,
                                                 const AllocationPtr& replica, std::uint32_t weight);

// The node cache weight of a replica: its granted size, capped at the largest u32 (with a warning).
std::uint32_t replica_cache_weight(const std::string& key, PutId put_id, std::uint64_t allocated_size);

// ---- receivers: run the handler, stamp the elapsed time, answer ------------------------------------

Task<void> receive_put_start(MasterKvRouterView view, msg_pack::PutStartReq req,
                             varnok_davad::p2p::rpc::Responser responder);
Task<void> receive_put_done(MasterKvRouterView view, msg_pack::PutDoneReq req,
                            varnok_davad::p2p::rpc::Responser responder);
Task<void> receive_put_revoke(MasterKvRouterView view, msg_pack::PutRevokeReq req,
                              varnok_davad::p2p::rpc::Responser responder);

}  // namespace varnok_kv::master_kv_router
