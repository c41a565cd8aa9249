// The raw-memory transfer RPC: the peer-RPC fallback of the transfer engine. A read fetches a range
// of a peer's segment (the bytes come back as the answer's raw part 0); a write stores bytes (the
// request's raw part 0) into a range of a peer's segment. Addresses are in the serving node's own
// address space. Both directions use one attempt, the call family's default deadline and
// ForceTransport (never the transfer-RPC fast path).
//
// Serving: only a node that does local segment transfers registers the handlers; each request runs
// in a task of its own ("p2p_raw_read", "p2p_raw_write"). Cluster members are trusted with each
// other's segments, and only with them: a request from a node that is not a current member is
// refused, as is any range outside the serving segment (a write only into its read-write view).
// Neither side logs segment bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "varnok_davad/p2p_module.h"
#include "varnok_davad/rpc.h"
#include "varnok_davad_contract/transfer_engine.h"
#include "varnok_kv/client_seg_pool/seg_pool.h"
#include "varnok_kv/client_seg_pool/views.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::client_transfer_engine {

using varnok_davad::p2p::P2pModule;
using varnok_davad::p2p::rpc::MsgPack;
using varnok_davad_contract::transfer_engine::surface::RawMemReadReq;
using varnok_davad_contract::transfer_engine::surface::RawMemReadRespWire;
using varnok_davad_contract::transfer_engine::surface::RawMemWriteReq;
using varnok_davad_contract::transfer_engine::surface::RawMemWriteRespWire;
using varnok_framework::Bytes;
using varnok_framework::Task;

// ---- calling side ---------------------------------------------------------------------------------

// The answer's raw part 0 (its length unchecked); a failed call is KvError::P2p, an error answer the
// error it names, an answer without bytes P2pTransferError::MissingPayload.
Task<std::expected<Bytes, KvError>> call_raw_mem_read(P2pModule& p2p, std::string peer, std::uint64_t src_addr,
                                                      std::uint64_t len);
// `payload` travels as the request's raw part 0.
Task<std::expected<void, KvError>> call_raw_mem_write(P2pModule& p2p, std::string peer, std::uint64_t target_addr,
                                                      std::uint64_t len, Bytes payload);

// ---- serving side ---------------------------------------------------------------------------------

// Registers the response ids 4102 and 4104, then the two handlers (in a background task).
void register_transfer_rpc(const ClientTransferEngineView& view);

// The segment functions: a snapshot of [src_addr, +len), or the bytes copied into [target_addr,
// +len) of the read-write view. Text errors.
Task<std::expected<Bytes, std::string>> handle_raw_mem_read(const client_seg_pool::ClientSegPool& pool,
                                                            std::uint64_t src_addr, std::uint64_t len);
Task<std::expected<void, std::string>> handle_raw_mem_write(const client_seg_pool::ClientSegPool& pool,
                                                            std::uint64_t target_addr, std::uint64_t len,
                                                            const Bytes& payload);

// The answers the handlers send. A refusal or failure is P2pTransferError::InvalidArg (1000); a
// write without a raw part is P2pTransferError::MissingPayload (1001).
Task<MsgPack<RawMemReadRespWire>> answer_raw_mem_read(const client_seg_pool::ClientSegPool& pool,
                                                      const RawMemReadReq& request, bool requester_is_member);
Task<RawMemWriteRespWire> answer_raw_mem_write(const client_seg_pool::ClientSegPool& pool,
                                               const MsgPack<RawMemWriteReq>& request, bool requester_is_member);

}  // namespace varnok_kv::client_transfer_engine
