#include "varnok_davad_contract/msg_ids.h"

#include <array>

namespace varnok_davad_contract {
namespace {

#define VARNOK_MSG_PAIR(ns, req, resp) MsgTypePair{ns, #req, msg_id::req, #resp, msg_id::resp}

constexpr std::array kCatalogue{
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", GetStartReq, GetStartResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", GetRevokeReq, GetRevokeResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", GetDoneReq, GetDoneResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", PutStartReq, PutStartResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", PutRevokeReq, PutRevokeResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", PutDoneReq, PutDoneResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", DeleteReq, DeleteResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", GetMetaReq, GetMetaResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", BatchDeleteClientKvMetaCacheReq, BatchDeleteClientKvMetaCacheResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", DeleteAckReq, DeleteAckResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", CountPrefixReq, CountPrefixResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", GetMasterOnlyMetricPartReq, GetMasterOnlyMetricPartResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", BatchDeleteAckReq, BatchDeleteAckResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", SsdReplicaCommitReq, SsdReplicaCommitResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", BatchSsdReplicaEvictReq, BatchSsdReplicaEvictResp),
    VARNOK_MSG_PAIR("varnok_kv::master_kv_router::msg_pack", SsdStageBeginReq, SsdStageBeginResp),
    VARNOK_MSG_PAIR("varnok_kv::master_lease_manager::msg_pack", AllocateClientLeaseReq, AllocateClientLeaseResp),
    VARNOK_MSG_PAIR("varnok_kv::master_lease_manager::msg_pack", ClientLeaseKeepaliveReq, ClientLeaseKeepaliveResp),
    VARNOK_MSG_PAIR("varnok_kv::master_seg_manager::msg_pack", RequestSegmentRegistrationReq, RequestSegmentRegistrationResp),
    VARNOK_MSG_PAIR("varnok_kv::client_seg_pool", ResolveSideTransferLaneReq, ResolveSideTransferLaneResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", ExternalGetReq, ExternalGetResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", ExternalPutStartReq, ExternalPutStartResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", ExternalPutTransferEndReq, ExternalPutTransferEndResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", ExternalDeleteReq, ExternalDeleteResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", ExternalIsExistReq, ExternalIsExistResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", ExternalDeleteAckReq, ExternalDeleteAckResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", ExternalInvalidateWeakIndexReq, ExternalInvalidateWeakIndexResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", ExternalPutCommitReq, ExternalPutCommitResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", ExternalPutRevokeReq, ExternalPutRevokeResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", SsdStageReadReq, SsdStageReadResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", SsdReplicaPersistReq, SsdReplicaPersistResp),
    VARNOK_MSG_PAIR("varnok_kv::client_kv_api::msg_pack", SyncKvToFileReq, SyncKvToFileResp),
    VARNOK_MSG_PAIR("varnok_davad_contract::transfer_engine::surface", RawMemReadReq, RawMemReadRespWire),
    VARNOK_MSG_PAIR("varnok_davad_contract::transfer_engine::surface", RawMemWriteReq, RawMemWriteRespWire),
    VARNOK_MSG_PAIR("varnok_observability::prom_remote_write_orchestrator", PromRemoteWriteProxyReq, PromRemoteWriteProxyResp),
    VARNOK_MSG_PAIR("varnok_observability::greptime_otlp_log_orchestrator", GreptimeOtlpLogProxyReq, GreptimeOtlpLogProxyResp),
    VARNOK_MSG_PAIR("varnok_davad_contract::p2p::surface", UserRpcReq, UserRpcResp),
    VARNOK_MSG_PAIR("varnok_fs::write_session_rpc", FsWriteSessionChunkReq, FsWriteSessionChunkResp),
    VARNOK_MSG_PAIR("varnok_fs::write_session_rpc", FsOpenWriteSessionReq, FsOpenWriteSessionResp),
    VARNOK_MSG_PAIR("varnok_fs::write_session_rpc", FsCloseWriteSessionReq, FsCloseWriteSessionResp),
    VARNOK_MSG_PAIR("varnok_fs::write_session_rpc", FsWriteSessionDataFrame, FsWriteSessionDataAck),
    VARNOK_MSG_PAIR("varnok_fs::write_session_rpc", FsAbortWriteSessionReq, FsAbortWriteSessionResp),
    VARNOK_MSG_PAIR("varnok_fs::write_session_rpc", FsWaitWriteSessionPayloadsReq, FsWaitWriteSessionPayloadsResp),
    VARNOK_MSG_PAIR("varnok_fs::write_session_rpc", FsWriteSessionDataRefFrame, FsWriteSessionDataAck),
    VARNOK_MSG_PAIR("varnok_fs::write_session_rpc", FsFinalizeWriteSessionReq, FsFinalizeWriteSessionResp),
    VARNOK_MSG_PAIR("varnok_fs::write_session_rpc", FsPutSmallObjectReq, FsPutSmallObjectResp),
};

#undef VARNOK_MSG_PAIR

}  // namespace

std::span<const MsgTypePair> message_type_catalogue() noexcept { return kCatalogue; }

}  // namespace varnok_davad_contract
