// The KV master's typed messages: the router's requests and answers (put, get, delete, SSD replica
// bookkeeping, prefix counts, master-only metrics, and the client metadata-cache invalidation the
// master sends), segment registration, and client leases. Fields are listed in encoding order; each
// record names its fixed id, and each request the type it is answered with.
//
// Every answer carries its outcome as `code` (0 is success) and `error_json` (empty on success,
// otherwise the KV error's JSON detail), as the wire gives them; a default answer with only those
// two set is the answer built from an error. The requester is never a field: the master takes it
// from the delivery.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/enum_to_string.hpp>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/msg_ids.h"

namespace varnok_kv::master_kv_router::msg_pack {

namespace ids = varnok_davad_contract::msg_id;

// The version id of a stored value; (0, 0) stands for none.
struct PutId {
  std::uint64_t millis = 0;
  std::uint32_t counter = 0;
  bool operator==(const PutId&) const = default;
};
VARNOK_RECORD(PutId, (millis, counter))

// Where a GET reads the value.
enum class GetSourceKind : std::uint32_t { Memory = 0, Ssd = 1 };
BOOST_DESCRIBE_ENUM(GetSourceKind, Memory, Ssd)

// The kind of a GET's target range; one byte on the wire.
enum class GetTargetKind : std::uint8_t { Temporary = 0, LocalReplica = 1, Durable = 2 };
BOOST_DESCRIBE_ENUM(GetTargetKind, Temporary, LocalReplica, Durable)

}  // namespace varnok_kv::master_kv_router::msg_pack

// GetTargetKind travels as its one byte, not as a u32 index.
template <>
struct varnok_davad_contract::codec::Codec<varnok_kv::master_kv_router::msg_pack::GetTargetKind> {
  using Kind = varnok_kv::master_kv_router::msg_pack::GetTargetKind;
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 1;
  static constexpr std::size_t fixed_size = 1;
  static std::size_t size(Kind) { return 1; }
  static void encode(Writer& w, Kind v) { w.put_le(static_cast<std::uint8_t>(v)); }
  static bool decode(Reader& r, Kind& v) {
    std::uint8_t raw = 0;
    if (!r.get_le(raw)) return false;
    if (raw > static_cast<std::uint8_t>(Kind::Durable)) return r.fail(DecodeError::Kind::BadEnumIndex);
    v = static_cast<Kind>(raw);
    return true;
  }
  static void print(std::string& out, Kind v) { out += boost::describe::enum_to_string(v, "<invalid>"); }
};

namespace varnok_kv::master_kv_router::msg_pack {

struct GetStartResp {
  std::uint64_t get_id = 0;
  std::string source_node_id;
  PutId put_id;
  GetSourceKind source_kind = GetSourceKind::Memory;
  std::uint64_t target_addr = 0;
  std::uint64_t src_addr = 0;
  std::uint64_t target_base_addr = 0;
  std::uint64_t src_base_addr = 0;
  std::uint64_t len = 0;
  std::uint64_t capacity = 0;
  std::uint32_t code = 0;
  std::string error_json;
  std::int64_t master_elapsed_us = 0;
  static constexpr std::uint32_t kMsgId = ids::GetStartResp;
  bool operator==(const GetStartResp&) const = default;
};
VARNOK_RECORD(GetStartResp, (get_id, source_node_id, put_id, source_kind, target_addr, src_addr, target_base_addr,
                             src_base_addr, len, capacity, code, error_json, master_elapsed_us))

struct GetStartReq {
  std::string key;
  static constexpr std::uint32_t kMsgId = ids::GetStartReq;
  using Response = GetStartResp;
  bool operator==(const GetStartReq&) const = default;
};
VARNOK_RECORD(GetStartReq, (key))

struct GetRevokeResp {
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::GetRevokeResp;
  bool operator==(const GetRevokeResp&) const = default;
};
VARNOK_RECORD(GetRevokeResp, (code, error_json))

struct GetRevokeReq {
  std::uint64_t get_id = 0;
  bool drop_ssd_source = false;
  static constexpr std::uint32_t kMsgId = ids::GetRevokeReq;
  using Response = GetRevokeResp;
  bool operator==(const GetRevokeReq&) const = default;
};
VARNOK_RECORD(GetRevokeReq, (get_id, drop_ssd_source))

struct GetDoneResp {
  std::uint64_t holder_id = 0;
  GetTargetKind target_kind = GetTargetKind::Temporary;
  std::uint32_t code = 0;
  std::string error_json;
  std::uint64_t master_elapsed_us = 0;
  static constexpr std::uint32_t kMsgId = ids::GetDoneResp;
  bool operator==(const GetDoneResp&) const = default;
};
VARNOK_RECORD(GetDoneResp, (holder_id, target_kind, code, error_json, master_elapsed_us))

struct GetDoneReq {
  std::uint64_t get_id = 0;
  static constexpr std::uint32_t kMsgId = ids::GetDoneReq;
  using Response = GetDoneResp;
  bool operator==(const GetDoneReq&) const = default;
};
VARNOK_RECORD(GetDoneReq, (get_id))

struct PutStartResp {
  PutId put_id;
  std::string target_node_id;
  std::uint64_t target_addr = 0;
  std::uint64_t src_addr = 0;
  std::uint64_t target_base_addr = 0;
  std::uint64_t src_base_addr = 0;
  std::uint64_t size = 0;
  std::uint32_t code = 0;
  std::string error_json;
  std::int64_t master_elapsed_us = 0;
  static constexpr std::uint32_t kMsgId = ids::PutStartResp;
  bool operator==(const PutStartResp&) const = default;
};
VARNOK_RECORD(PutStartResp, (put_id, target_node_id, target_addr, src_addr, target_base_addr, src_base_addr, size,
                             code, error_json, master_elapsed_us))

struct PutStartReq {
  std::string key;
  std::uint64_t len = 0;
  bool reject_if_inflight_same_key = false;
  bool reject_if_exists = false;
  std::optional<std::string> preferred_sub_cluster;
  std::optional<std::string> source_node_override;
  static constexpr std::uint32_t kMsgId = ids::PutStartReq;
  using Response = PutStartResp;
  bool operator==(const PutStartReq&) const = default;
};
VARNOK_RECORD(PutStartReq,
              (key, len, reject_if_inflight_same_key, reject_if_exists, preferred_sub_cluster, source_node_override))

struct PutRevokeResp {
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::PutRevokeResp;
  bool operator==(const PutRevokeResp&) const = default;
};
VARNOK_RECORD(PutRevokeResp, (code, error_json))

struct PutRevokeReq {
  std::string key;
  PutId put_id;
  static constexpr std::uint32_t kMsgId = ids::PutRevokeReq;
  using Response = PutRevokeResp;
  bool operator==(const PutRevokeReq&) const = default;
};
VARNOK_RECORD(PutRevokeReq, (key, put_id))

struct PutDoneResp {
  std::uint32_t code = 0;
  std::string error_json;
  std::uint64_t master_elapsed_us = 0;
  static constexpr std::uint32_t kMsgId = ids::PutDoneResp;
  bool operator==(const PutDoneResp&) const = default;
};
VARNOK_RECORD(PutDoneResp, (code, error_json, master_elapsed_us))

struct PutDoneReq {
  std::string key;
  PutId put_id;
  std::optional<std::uint64_t> lease_id;
  static constexpr std::uint32_t kMsgId = ids::PutDoneReq;
  using Response = PutDoneResp;
  bool operator==(const PutDoneReq&) const = default;
};
VARNOK_RECORD(PutDoneReq, (key, put_id, lease_id))

struct DeleteResp {
  PutId put_id;  // of the removed value
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::DeleteResp;
  bool operator==(const DeleteResp&) const = default;
};
VARNOK_RECORD(DeleteResp, (put_id, code, error_json))

struct DeleteReq {
  std::string key;
  static constexpr std::uint32_t kMsgId = ids::DeleteReq;
  using Response = DeleteResp;
  bool operator==(const DeleteReq&) const = default;
};
VARNOK_RECORD(DeleteReq, (key))

struct GetMetaResp {
  bool exists = false;
  std::uint64_t len = 0;
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::GetMetaResp;
  bool operator==(const GetMetaResp&) const = default;
};
VARNOK_RECORD(GetMetaResp, (exists, len, code, error_json))

struct GetMetaReq {
  std::string key;
  static constexpr std::uint32_t kMsgId = ids::GetMetaReq;
  using Response = GetMetaResp;
  bool operator==(const GetMetaReq&) const = default;
};
VARNOK_RECORD(GetMetaReq, (key))

struct DeleteAckResp {
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::DeleteAckResp;
  bool operator==(const DeleteAckResp&) const = default;
};
VARNOK_RECORD(DeleteAckResp, (code, error_json))

struct DeleteAckReq {
  std::string key;
  std::string client_id;
  std::uint64_t holder_id = 0;
  static constexpr std::uint32_t kMsgId = ids::DeleteAckReq;
  using Response = DeleteAckResp;
  bool operator==(const DeleteAckReq&) const = default;
};
VARNOK_RECORD(DeleteAckReq, (key, client_id, holder_id))

struct CountPrefixResp {
  std::uint64_t count = 0;
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::CountPrefixResp;
  bool operator==(const CountPrefixResp&) const = default;
};
VARNOK_RECORD(CountPrefixResp, (count, code, error_json))

struct CountPrefixReq {
  std::string prefix;
  static constexpr std::uint32_t kMsgId = ids::CountPrefixReq;
  using Response = CountPrefixResp;
  bool operator==(const CountPrefixReq&) const = default;
};
VARNOK_RECORD(CountPrefixReq, (prefix))

// One segment's bytes in the master-only metric part "segment_bytes".
struct MasterSegmentBytes {
  std::string name;
  std::uint64_t total_bytes = 0;
  std::uint64_t allocated_bytes = 0;
  bool operator==(const MasterSegmentBytes&) const = default;
};
VARNOK_RECORD(MasterSegmentBytes, (name, total_bytes, allocated_bytes))

struct GetMasterOnlyMetricPartResp {
  std::vector<MasterSegmentBytes> segments;
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::GetMasterOnlyMetricPartResp;
  bool operator==(const GetMasterOnlyMetricPartResp&) const = default;
};
VARNOK_RECORD(GetMasterOnlyMetricPartResp, (segments, code, error_json))

struct GetMasterOnlyMetricPartReq {
  std::string part;
  static constexpr std::uint32_t kMsgId = ids::GetMasterOnlyMetricPartReq;
  using Response = GetMasterOnlyMetricPartResp;
  bool operator==(const GetMasterOnlyMetricPartReq&) const = default;
};
VARNOK_RECORD(GetMasterOnlyMetricPartReq, (part))

struct DeleteAckItem {
  std::string key;
  std::string client_id;
  std::uint64_t holder_id = 0;
  bool operator==(const DeleteAckItem&) const = default;
};
VARNOK_RECORD(DeleteAckItem, (key, client_id, holder_id))

struct BatchDeleteAckResp {
  std::uint32_t count = 0;
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::BatchDeleteAckResp;
  bool operator==(const BatchDeleteAckResp&) const = default;
};
VARNOK_RECORD(BatchDeleteAckResp, (count, code, error_json))

struct BatchDeleteAckReq {
  std::vector<DeleteAckItem> items;
  static constexpr std::uint32_t kMsgId = ids::BatchDeleteAckReq;
  using Response = BatchDeleteAckResp;
  bool operator==(const BatchDeleteAckReq&) const = default;
};
VARNOK_RECORD(BatchDeleteAckReq, (items))

struct SsdReplicaCommitResp {
  std::uint32_t code = 0;
  std::string error_json;
  std::uint64_t master_elapsed_us = 0;
  static constexpr std::uint32_t kMsgId = ids::SsdReplicaCommitResp;
  bool operator==(const SsdReplicaCommitResp&) const = default;
};
VARNOK_RECORD(SsdReplicaCommitResp, (code, error_json, master_elapsed_us))

struct SsdReplicaCommitReq {
  std::string key;
  PutId put_id;
  std::uint64_t ssd_len = 0;
  static constexpr std::uint32_t kMsgId = ids::SsdReplicaCommitReq;
  using Response = SsdReplicaCommitResp;
  bool operator==(const SsdReplicaCommitReq&) const = default;
};
VARNOK_RECORD(SsdReplicaCommitReq, (key, put_id, ssd_len))

struct SsdReplicaEviction {
  std::string key;
  PutId put_id;
  bool operator==(const SsdReplicaEviction&) const = default;
};
VARNOK_RECORD(SsdReplicaEviction, (key, put_id))

struct BatchSsdReplicaEvictResp {
  std::uint32_t count = 0;
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::BatchSsdReplicaEvictResp;
  bool operator==(const BatchSsdReplicaEvictResp&) const = default;
};
VARNOK_RECORD(BatchSsdReplicaEvictResp, (count, code, error_json))

struct BatchSsdReplicaEvictReq {
  std::vector<SsdReplicaEviction> evictions;
  static constexpr std::uint32_t kMsgId = ids::BatchSsdReplicaEvictReq;
  using Response = BatchSsdReplicaEvictResp;
  bool operator==(const BatchSsdReplicaEvictReq&) const = default;
};
VARNOK_RECORD(BatchSsdReplicaEvictReq, (evictions))

struct SsdStageBeginResp {
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::SsdStageBeginResp;
  bool operator==(const SsdStageBeginResp&) const = default;
};
VARNOK_RECORD(SsdStageBeginResp, (code, error_json))

struct SsdStageBeginReq {
  std::uint64_t get_id = 0;
  static constexpr std::uint32_t kMsgId = ids::SsdStageBeginReq;
  using Response = SsdStageBeginResp;
  bool operator==(const SsdStageBeginReq&) const = default;
};
VARNOK_RECORD(SsdStageBeginReq, (get_id))

// From the master to one client.
struct DeleteClientKvMetaCacheItem {
  std::string key;
  PutId put_id;
  bool operator==(const DeleteClientKvMetaCacheItem&) const = default;
};
VARNOK_RECORD(DeleteClientKvMetaCacheItem, (key, put_id))

struct BatchDeleteClientKvMetaCacheResp {
  std::uint32_t count = 0;  // items the client dropped
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::BatchDeleteClientKvMetaCacheResp;
  bool operator==(const BatchDeleteClientKvMetaCacheResp&) const = default;
};
VARNOK_RECORD(BatchDeleteClientKvMetaCacheResp, (count, code, error_json))

struct BatchDeleteClientKvMetaCacheReq {
  std::vector<DeleteClientKvMetaCacheItem> items;
  static constexpr std::uint32_t kMsgId = ids::BatchDeleteClientKvMetaCacheReq;
  using Response = BatchDeleteClientKvMetaCacheResp;
  bool operator==(const BatchDeleteClientKvMetaCacheReq&) const = default;
};
VARNOK_RECORD(BatchDeleteClientKvMetaCacheReq, (items))

}  // namespace varnok_kv::master_kv_router::msg_pack

namespace varnok_kv::master_seg_manager::msg_pack {

namespace ids = varnok_davad_contract::msg_id;

// The kind of a segment device; an owner reports its CPU shared-memory segment as Cpu.
enum class SegmentDeviceDescription : std::uint32_t { Uninitialized = 0, Cpu = 1, Gpu = 2, Nvme = 3 };
BOOST_DESCRIBE_ENUM(SegmentDeviceDescription, Uninitialized, Cpu, Gpu, Nvme)

struct SegmentDeviceMemInfo {
  std::uint64_t base_addr = 0;  // in the owner's address space
  std::uint64_t size = 0;
  bool operator==(const SegmentDeviceMemInfo&) const = default;
};
VARNOK_RECORD(SegmentDeviceMemInfo, (base_addr, size))

struct SegmentDevice {
  SegmentDeviceDescription description = SegmentDeviceDescription::Uninitialized;
  SegmentDeviceMemInfo mem_info;
  bool operator==(const SegmentDevice&) const = default;
};
VARNOK_RECORD(SegmentDevice, (description, mem_info))

// Owner to master: its segment devices by device id (empty on error).
struct RequestSegmentRegistrationResp {
  std::uint32_t code = 0;
  std::string error_json;
  std::map<std::string, SegmentDevice> segments;
  static constexpr std::uint32_t kMsgId = ids::RequestSegmentRegistrationResp;
  bool operator==(const RequestSegmentRegistrationResp&) const = default;
};
VARNOK_RECORD(RequestSegmentRegistrationResp, (code, error_json, segments))

// Master to owner: the owner generation (member start time) the master wants registered.
struct RequestSegmentRegistrationReq {
  std::uint64_t owner_start_time = 0;
  static constexpr std::uint32_t kMsgId = ids::RequestSegmentRegistrationReq;
  using Response = RequestSegmentRegistrationResp;
  bool operator==(const RequestSegmentRegistrationReq&) const = default;
};
VARNOK_RECORD(RequestSegmentRegistrationReq, (owner_start_time))

}  // namespace varnok_kv::master_seg_manager::msg_pack

namespace varnok_kv::master_lease_manager::msg_pack {

namespace ids = varnok_davad_contract::msg_id;

// On an error `lease_id` and `ttl_seconds` are 0.
struct AllocateClientLeaseResp {
  std::uint32_t code = 0;
  std::string error_json;
  std::uint64_t lease_id = 0;
  std::uint64_t ttl_seconds = 0;  // of the granted lease
  static constexpr std::uint32_t kMsgId = ids::AllocateClientLeaseResp;
  bool operator==(const AllocateClientLeaseResp&) const = default;
};
VARNOK_RECORD(AllocateClientLeaseResp, (code, error_json, lease_id, ttl_seconds))

struct AllocateClientLeaseReq {
  std::uint64_t ttl_seconds = 0;
  static constexpr std::uint32_t kMsgId = ids::AllocateClientLeaseReq;
  using Response = AllocateClientLeaseResp;
  bool operator==(const AllocateClientLeaseReq&) const = default;
};
VARNOK_RECORD(AllocateClientLeaseReq, (ttl_seconds))

struct ClientLeaseKeepaliveResp {
  std::uint32_t code = 0;
  std::string error_json;
  static constexpr std::uint32_t kMsgId = ids::ClientLeaseKeepaliveResp;
  bool operator==(const ClientLeaseKeepaliveResp&) const = default;
};
VARNOK_RECORD(ClientLeaseKeepaliveResp, (code, error_json))

struct ClientLeaseKeepaliveReq {
  std::uint64_t lease_id = 0;
  std::uint64_t custom_ttl_seconds = 0;  // 0: renew with the lease's own TTL
  static constexpr std::uint32_t kMsgId = ids::ClientLeaseKeepaliveReq;
  using Response = ClientLeaseKeepaliveResp;
  bool operator==(const ClientLeaseKeepaliveReq&) const = default;
};
VARNOK_RECORD(ClientLeaseKeepaliveReq, (lease_id, custom_ttl_seconds))

}  // namespace varnok_kv::master_lease_manager::msg_pack
