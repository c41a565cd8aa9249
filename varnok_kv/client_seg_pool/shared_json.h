// "shared.json": the owner's descriptor in its shared-memory directory, through which external
// clients on the host find the owner and map its "mmap.file". One compact JSON object, keys in
// field order; a reader requires every key that is not optional, refuses a key given twice, takes a
// missing or null optional key as absent and ignores unknown keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/membership/cluster_member.h"

namespace varnok_kv::client_seg_pool {

struct SharedJsonMeta {
  std::string owner_id;
  std::int64_t node_start_time = 0;  // the owner's run
  std::uint64_t segment_len = 0;
  std::optional<std::string> segment_label;  // "cpu:0"
  std::optional<std::string> sub_cluster;
  std::string cluster_name;
  std::vector<std::string> etcd_addresses;
  std::string share_mem_path;  // absolute, links resolved
  std::vector<std::string> large_file_paths;
  std::string protocol_version;  // the build's commit id
  std::optional<std::int64_t> write_ts;  // microseconds since the Unix epoch
  bool operator==(const SharedJsonMeta&) const = default;
};

std::string shared_json_to_text(const SharedJsonMeta& meta);
std::expected<SharedJsonMeta, varnok_davad_contract::JsonError> shared_json_from_text(std::string_view text);

}  // namespace varnok_kv::client_seg_pool
