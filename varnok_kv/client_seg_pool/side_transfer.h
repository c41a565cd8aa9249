// Side-transfer lanes: a side-transfer worker's lane index, read from its member id (the owner's
// instance key, "__side_", the lane in decimal); the peer file through which a worker tells the
// owner's host which owner it serves, on which lane and where it maps the owner's segment ("<side
// id>.json" under "side_transfer_peers" in the shared-memory directory); and the owner's
// resolution of a lane to the worker that serves it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_kv/client_seg_pool/messages.h"
#include "varnok_kv/client_seg_pool/segment_mapping.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::client_seg_pool {

// The text after the last "__side_" as a decimal u16 (one optional leading '+', leading zeros
// allowed); nothing for any other text.
std::optional<std::uint16_t> parse_side_transfer_worker_lane_idx(std::string_view member_id);

struct SideTransferPeerFileMeta {
  std::string side_id;
  std::string owner_id;
  std::int64_t owner_start_time = 0;
  std::optional<std::uint16_t> lane_idx;
  std::optional<std::uint64_t> target_base_addr;  // the worker's read-write mapping of the segment
  std::optional<std::string> sub_cluster;
  std::optional<std::int64_t> write_ts;  // microseconds since the Unix epoch

  // `lane_idx`, else the lane read from `side_id`.
  std::optional<std::uint16_t> worker_idx() const;
  bool operator==(const SideTransferPeerFileMeta&) const = default;
};
VARNOK_RECORD(SideTransferPeerFileMeta,
              (side_id, owner_id, owner_start_time, lane_idx, target_base_addr, sub_cluster, write_ts))

// Compact JSON in field order; `lane_idx` and `target_base_addr` only when present.
std::string side_transfer_peer_file_to_text(const SideTransferPeerFileMeta& meta);
std::expected<SideTransferPeerFileMeta, varnok_davad_contract::JsonError> side_transfer_peer_file_from_text(
    std::string_view text);

std::filesystem::path side_transfer_peers_dir(const std::filesystem::path& share_mem_path);
std::filesystem::path side_transfer_peer_file_path(const std::filesystem::path& share_mem_path,
                                                   std::string_view side_id);

// SharedMemError::MetaDataLoadError naming the file when it cannot be read or is no record.
std::expected<SideTransferPeerFileMeta, KvError> read_side_transfer_peer_file(const std::filesystem::path& path);
// Replaces the worker's peer file atomically, creating the peers directory when missing.
std::expected<void, KvError> write_side_transfer_peer_file(const std::filesystem::path& share_mem_path,
                                                           const SideTransferPeerFileMeta& meta,
                                                           SharedFileAccess access);

// The metadata of a member the cluster manager has cached; nothing for a member it does not know.
using CachedMemberMetadata = std::function<std::optional<varnok_davad_contract::MemberMetadata>(const std::string&)>;

// The first peer file of `peers_dir`, in listing order, that names `owner`, serves `lane`, gives
// its base address and belongs to a worker (a member the cache does not know, or one marked
// "side_transfer_worker"). A missing directory or no such file is a success without a worker; a
// directory that cannot be listed is the error answer.
ResolveSideTransferLaneResp resolve_side_transfer_lane(const std::string& owner, std::uint16_t lane,
                                                       const std::filesystem::path& peers_dir,
                                                       const CachedMemberMetadata& cached_metadata);

}  // namespace varnok_kv::client_seg_pool
