#include "varnok_kv/client_seg_pool/shared_json.h"

#include "varnok_davad_contract/membership/json_detail.h"
#include "varnok_framework/expected.h"

namespace varnok_kv::client_seg_pool {

namespace json = varnok_davad_contract::json_detail;

std::string shared_json_to_text(const SharedJsonMeta& meta) {
  json::JsonWriter w(256);
  w.begin_object();
  w.key("owner_id").string(meta.owner_id);
  w.key("node_start_time").number(meta.node_start_time);
  w.key("segment_len").unsigned_number(meta.segment_len);
  w.key("segment_label").optional_string(meta.segment_label);
  w.key("sub_cluster").optional_string(meta.sub_cluster);
  w.key("cluster_name").string(meta.cluster_name);
  w.key("etcd_addresses").string_array(meta.etcd_addresses);
  w.key("share_mem_path").string(meta.share_mem_path);
  w.key("large_file_paths").string_array(meta.large_file_paths);
  w.key("protocol_version").string(meta.protocol_version);
  w.key("write_ts").optional_number(meta.write_ts);
  w.end_object();
  return std::move(w).take();
}

std::expected<SharedJsonMeta, varnok_davad_contract::JsonError> shared_json_from_text(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  const json::Json& v = *doc;
  VARNOK_TRY_VOID(json::expect_object(v, "SharedJsonMeta"));
  SharedJsonMeta m;
  VARNOK_TRY_VOID(json::read_field(v, "owner_id", m.owner_id));
  VARNOK_TRY_VOID(json::read_field(v, "node_start_time", m.node_start_time));
  VARNOK_TRY_VOID(json::read_field(v, "segment_len", m.segment_len));
  VARNOK_TRY_VOID(json::read_optional_field(v, "segment_label", m.segment_label));
  VARNOK_TRY_VOID(json::read_optional_field(v, "sub_cluster", m.sub_cluster));
  VARNOK_TRY_VOID(json::read_field(v, "cluster_name", m.cluster_name));
  VARNOK_TRY_VOID(json::read_field(v, "etcd_addresses", m.etcd_addresses));
  VARNOK_TRY_VOID(json::read_field(v, "share_mem_path", m.share_mem_path));
  VARNOK_TRY_VOID(json::read_field(v, "large_file_paths", m.large_file_paths));
  VARNOK_TRY_VOID(json::read_field(v, "protocol_version", m.protocol_version));
  VARNOK_TRY_VOID(json::read_optional_field(v, "write_ts", m.write_ts));
  return m;
}

}  // namespace varnok_kv::client_seg_pool
