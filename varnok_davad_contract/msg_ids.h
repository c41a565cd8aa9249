// Fixed message ids of every typed peer message, and the catalogue of request/response pairs.
// An id travels only in the head's msg_id; the sender chooses it. As a rule the response id is the
// request id plus 1; the write-session data frame (7107) and data-reference frame (7113) share the
// acknowledgement 7112, and 4016 is both the response to ExternalInvalidateWeakIndexReq and the
// request id of ExternalPutCommitReq (a node tells them apart by the response id its pending call
// expects).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace varnok_davad_contract::msg_id {

// varnok_kv::master_kv_router::msg_pack
inline constexpr std::uint32_t GetStartReq = 3001;
inline constexpr std::uint32_t GetStartResp = 3002;
inline constexpr std::uint32_t GetRevokeReq = 3003;
inline constexpr std::uint32_t GetRevokeResp = 3004;
inline constexpr std::uint32_t GetDoneReq = 3005;
inline constexpr std::uint32_t GetDoneResp = 3006;
inline constexpr std::uint32_t PutStartReq = 3007;
inline constexpr std::uint32_t PutStartResp = 3008;
inline constexpr std::uint32_t PutRevokeReq = 3009;
inline constexpr std::uint32_t PutRevokeResp = 3010;
inline constexpr std::uint32_t PutDoneReq = 3011;
inline constexpr std::uint32_t PutDoneResp = 3012;
inline constexpr std::uint32_t DeleteReq = 3017;
inline constexpr std::uint32_t DeleteResp = 3018;
inline constexpr std::uint32_t GetMetaReq = 3019;
inline constexpr std::uint32_t GetMetaResp = 3020;
inline constexpr std::uint32_t BatchDeleteClientKvMetaCacheReq = 3021;
inline constexpr std::uint32_t BatchDeleteClientKvMetaCacheResp = 3022;
inline constexpr std::uint32_t DeleteAckReq = 3023;
inline constexpr std::uint32_t DeleteAckResp = 3024;
inline constexpr std::uint32_t CountPrefixReq = 3025;
inline constexpr std::uint32_t CountPrefixResp = 3026;
inline constexpr std::uint32_t GetMasterOnlyMetricPartReq = 3027;
inline constexpr std::uint32_t GetMasterOnlyMetricPartResp = 3028;
inline constexpr std::uint32_t BatchDeleteAckReq = 3029;
inline constexpr std::uint32_t BatchDeleteAckResp = 3030;
inline constexpr std::uint32_t SsdReplicaCommitReq = 3031;
inline constexpr std::uint32_t SsdReplicaCommitResp = 3032;
inline constexpr std::uint32_t BatchSsdReplicaEvictReq = 3033;
inline constexpr std::uint32_t BatchSsdReplicaEvictResp = 3034;
inline constexpr std::uint32_t SsdStageBeginReq = 3035;
inline constexpr std::uint32_t SsdStageBeginResp = 3036;

// varnok_kv::master_lease_manager::msg_pack
inline constexpr std::uint32_t AllocateClientLeaseReq = 5001;
inline constexpr std::uint32_t AllocateClientLeaseResp = 5002;
inline constexpr std::uint32_t ClientLeaseKeepaliveReq = 5003;
inline constexpr std::uint32_t ClientLeaseKeepaliveResp = 5004;

// varnok_kv::master_seg_manager::msg_pack
inline constexpr std::uint32_t RequestSegmentRegistrationReq = 2001;
inline constexpr std::uint32_t RequestSegmentRegistrationResp = 2002;

// varnok_kv::client_seg_pool
inline constexpr std::uint32_t ResolveSideTransferLaneReq = 2003;
inline constexpr std::uint32_t ResolveSideTransferLaneResp = 2004;

// varnok_kv::client_kv_api::msg_pack
inline constexpr std::uint32_t ExternalGetReq = 4001;
inline constexpr std::uint32_t ExternalGetResp = 4002;
inline constexpr std::uint32_t ExternalPutStartReq = 4003;
inline constexpr std::uint32_t ExternalPutStartResp = 4004;
inline constexpr std::uint32_t ExternalPutTransferEndReq = 4005;
inline constexpr std::uint32_t ExternalPutTransferEndResp = 4006;
inline constexpr std::uint32_t ExternalDeleteReq = 4009;
inline constexpr std::uint32_t ExternalDeleteResp = 4010;
inline constexpr std::uint32_t ExternalIsExistReq = 4011;
inline constexpr std::uint32_t ExternalIsExistResp = 4012;
inline constexpr std::uint32_t ExternalDeleteAckReq = 4013;
inline constexpr std::uint32_t ExternalDeleteAckResp = 4014;
inline constexpr std::uint32_t ExternalInvalidateWeakIndexReq = 4015;
inline constexpr std::uint32_t ExternalInvalidateWeakIndexResp = 4016;
inline constexpr std::uint32_t ExternalPutCommitReq = 4016;
inline constexpr std::uint32_t ExternalPutCommitResp = 4017;
inline constexpr std::uint32_t ExternalPutRevokeReq = 4018;
inline constexpr std::uint32_t ExternalPutRevokeResp = 4019;
inline constexpr std::uint32_t SsdStageReadReq = 4020;
inline constexpr std::uint32_t SsdStageReadResp = 4021;
inline constexpr std::uint32_t SsdReplicaPersistReq = 4022;
inline constexpr std::uint32_t SsdReplicaPersistResp = 4023;
inline constexpr std::uint32_t SyncKvToFileReq = 4111;
inline constexpr std::uint32_t SyncKvToFileResp = 4112;

// varnok_davad_contract::transfer_engine::surface
inline constexpr std::uint32_t RawMemReadReq = 4101;
inline constexpr std::uint32_t RawMemReadRespWire = 4102;
inline constexpr std::uint32_t RawMemWriteReq = 4103;
inline constexpr std::uint32_t RawMemWriteRespWire = 4104;

// varnok_observability::prom_remote_write_orchestrator
inline constexpr std::uint32_t PromRemoteWriteProxyReq = 4201;
inline constexpr std::uint32_t PromRemoteWriteProxyResp = 4202;

// varnok_observability::greptime_otlp_log_orchestrator
inline constexpr std::uint32_t GreptimeOtlpLogProxyReq = 4301;
inline constexpr std::uint32_t GreptimeOtlpLogProxyResp = 4302;

// varnok_davad_contract::p2p::surface
inline constexpr std::uint32_t UserRpcReq = 7001;
inline constexpr std::uint32_t UserRpcResp = 7002;

// The node core's relay capability exchange
inline constexpr std::uint32_t RelayCapsQuery = 7003;
inline constexpr std::uint32_t RelayCapsQueryResp = 7004;

// varnok_fs::write_session_rpc
inline constexpr std::uint32_t FsWriteSessionChunkReq = 7101;
inline constexpr std::uint32_t FsWriteSessionChunkResp = 7102;
inline constexpr std::uint32_t FsOpenWriteSessionReq = 7103;
inline constexpr std::uint32_t FsOpenWriteSessionResp = 7104;
inline constexpr std::uint32_t FsCloseWriteSessionReq = 7105;
inline constexpr std::uint32_t FsCloseWriteSessionResp = 7106;
inline constexpr std::uint32_t FsWriteSessionDataFrame = 7107;
inline constexpr std::uint32_t FsAbortWriteSessionReq = 7108;
inline constexpr std::uint32_t FsAbortWriteSessionResp = 7109;
inline constexpr std::uint32_t FsWaitWriteSessionPayloadsReq = 7110;
inline constexpr std::uint32_t FsWaitWriteSessionPayloadsResp = 7111;
inline constexpr std::uint32_t FsWriteSessionDataAck = 7112;
inline constexpr std::uint32_t FsWriteSessionDataRefFrame = 7113;
inline constexpr std::uint32_t FsFinalizeWriteSessionReq = 7114;
inline constexpr std::uint32_t FsFinalizeWriteSessionResp = 7115;
inline constexpr std::uint32_t FsPutSmallObjectReq = 7116;
inline constexpr std::uint32_t FsPutSmallObjectResp = 7117;

}  // namespace varnok_davad_contract::msg_id

namespace varnok_davad_contract {

// One request type with its response, as the catalogue lists them.
struct MsgTypePair {
  std::string_view name_space;  // namespace of the defining subsystem
  std::string_view request;
  std::uint32_t request_id;
  std::string_view response;
  std::uint32_t response_id;
};

// Every request type (46) with its response, grouped by namespace.
std::span<const MsgTypePair> message_type_catalogue() noexcept;

}  // namespace varnok_davad_contract
