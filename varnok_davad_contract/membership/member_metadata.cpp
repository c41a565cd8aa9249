#include "varnok_davad_contract/membership/member_metadata.h"

#include <array>

#include "varnok_davad_contract/membership/json_detail.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/text.h"
#include "varnok_framework/expected.h"
#include "varnok_util/log/log.h"

namespace varnok_davad_contract::member_metadata {

namespace {

constexpr std::string_view kLogTarget = "varnok_davad_contract::member_metadata";

using json_detail::Json;
using json_detail::JsonWriter;

constexpr std::array<std::string_view, 3> kLinkLayerTexts{"infiniband", "ethernet", "unknown"};
constexpr std::array<std::string_view, 7> kPortStateTexts{"nop", "down", "init", "armed",
                                                          "active", "active_defer", "unknown"};
constexpr std::array<std::string_view, 9> kPhysStateTexts{
    "no_state_change", "sleep", "polling", "disabled", "port_configuration_training",
    "link_up", "link_error_recovery", "phy_test", "unknown"};
constexpr std::array<std::string_view, 5> kEngineStateTexts{"disabled", "starting", "running",
                                                            "restarting", "stopped"};

// An enumeration as its text, or the one-key object {"text": null}; no fallback for other texts.
template <class E, std::size_t N>
std::expected<void, JsonError> read_enum(json_detail::RecordFields& fields, std::string_view key,
                                         const std::array<std::string_view, N>& texts, E& out) {
  const Json* it = fields.next(key);
  if (it == nullptr) return std::unexpected(json_detail::missing_field(key));
  std::string text;
  if (it->is_string()) {
    text = it->template get<std::string>();
  } else if (it->is_object() && it->size() == 1 && it->begin().value().is_null()) {
    text = it->begin().key();
  } else {
    return std::unexpected(json_detail::invalid_type(key, "variant identifier"));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) {
      out = static_cast<E>(i);
      return {};
    }
  }
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", texts[i]);
  return std::unexpected(JsonError{fmt::format("unknown variant `{}`, expected one of {}", text, expected)});
}

void write_port(JsonWriter& w, const RdmaPortSnapshot& p) {
  w.begin_object();
  w.key("device").string(p.device);
  w.key("port").unsigned_number(p.port);
  w.key("port_key").string(p.port_key);
  w.key("netdev").optional_string(p.netdev);
  w.key("pci_bdf").optional_string(p.pci_bdf);
  w.key("pcie_max_bandwidth_mbps").optional_number(p.pcie_max_bandwidth_mbps);
  w.key("numa_node").optional_number(p.numa_node);
  w.key("speed_gbps").optional_number(p.speed_gbps);
  w.key("driver").optional_string(p.driver);
  w.key("firmware").optional_string(p.firmware);
  w.key("link_layer").string(json_text(p.link_layer));
  w.key("port_state").string(json_text(p.port_state));
  w.key("phys_state").string(json_text(p.phys_state));
  w.key("active_mtu_bytes").unsigned_number(p.active_mtu_bytes);
  w.key("lid").unsigned_number(p.lid);
  w.key("gid_count").unsigned_number(p.gid_count);
  w.key("open_ok").boolean(p.open_ok);
  w.key("alloc_pd_ok").boolean(p.alloc_pd_ok);
  w.key("usable").boolean(p.usable);
  w.key("last_error").optional_string(p.last_error);
  w.end_object();
}

std::expected<RdmaPortSnapshot, JsonError> read_port(const Json& v) {
  VARNOK_TRY(auto f, json_detail::RecordFields::open(v, "RdmaPortSnapshot", 20));
  RdmaPortSnapshot p;
  VARNOK_TRY_VOID(f.required("device", p.device));
  VARNOK_TRY_VOID(f.required("port", p.port));
  VARNOK_TRY_VOID(f.required("port_key", p.port_key));
  VARNOK_TRY_VOID(f.optional("netdev", p.netdev));
  VARNOK_TRY_VOID(f.optional("pci_bdf", p.pci_bdf));
  VARNOK_TRY_VOID(f.optional("pcie_max_bandwidth_mbps", p.pcie_max_bandwidth_mbps));
  VARNOK_TRY_VOID(f.optional("numa_node", p.numa_node));
  VARNOK_TRY_VOID(f.optional("speed_gbps", p.speed_gbps));
  VARNOK_TRY_VOID(f.optional("driver", p.driver));
  VARNOK_TRY_VOID(f.optional("firmware", p.firmware));
  VARNOK_TRY_VOID(read_enum(f, "link_layer", kLinkLayerTexts, p.link_layer));
  VARNOK_TRY_VOID(read_enum(f, "port_state", kPortStateTexts, p.port_state));
  VARNOK_TRY_VOID(read_enum(f, "phys_state", kPhysStateTexts, p.phys_state));
  VARNOK_TRY_VOID(f.required("active_mtu_bytes", p.active_mtu_bytes));
  VARNOK_TRY_VOID(f.required("lid", p.lid));
  VARNOK_TRY_VOID(f.required("gid_count", p.gid_count));
  VARNOK_TRY_VOID(f.required("open_ok", p.open_ok));
  VARNOK_TRY_VOID(f.required("alloc_pd_ok", p.alloc_pd_ok));
  VARNOK_TRY_VOID(f.required("usable", p.usable));
  VARNOK_TRY_VOID(f.optional("last_error", p.last_error));
  return p;
}

template <class T, class Read>
std::expected<T, JsonError> parse_with(std::string_view text, Read read) {
  auto doc = json_detail::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  return read(*doc);
}

std::string prefixed(std::string_view root, std::string_view cluster, std::string_view tail) {
  return fmt::format("{}/{}{}", root, cluster, tail);
}

}  // namespace

// ---- keys

std::string cluster_member_base_prefix(std::string_view cluster) {
  return prefixed("/varnok_davad_member_base", cluster, "/members");
}
std::string cluster_member_base_key(std::string_view cluster, std::string_view member_id) {
  return fmt::format("{}/{}", cluster_member_base_prefix(cluster), member_id);
}
std::string cluster_member_ext_prefix(std::string_view cluster) {
  return prefixed("/varnok_davad_member_ext", cluster, "/members");
}
std::string cluster_owner_rdma_control_prefix(std::string_view cluster) {
  return prefixed("/varnok_davad_rdma_control", cluster, "/owners");
}
std::string cluster_owner_rdma_control_key(std::string_view cluster, std::string_view owner_id) {
  return fmt::format("{}/{}", cluster_owner_rdma_control_prefix(cluster), owner_id);
}

// ---- share group

std::optional<ShareGroupOwnerRef> share_group_owner_ref_from_metadata(const MemberMetadata& metadata) {
  auto id = metadata.find(std::string(kSharedStorageNodeId));
  if (id == metadata.end()) return std::nullopt;
  auto start = metadata.find(std::string(kSharedStorageNodeStartTime));
  if (start == metadata.end()) return std::nullopt;
  auto parsed = text_util::parse_i64(start->second);
  if (!parsed) {
    VARNOK_WARN(kLogTarget, "Invalid share-group owner_start_time in metadata: key={} value={} err={}",
                kSharedStorageNodeStartTime, start->second, parsed.error());
    return std::nullopt;
  }
  return ShareGroupOwnerRef{id->second, *parsed};
}

// ---- enumerations

std::string_view json_text(RdmaLinkLayer v) { return kLinkLayerTexts[static_cast<std::size_t>(v)]; }
std::string_view json_text(RdmaPortState v) { return kPortStateTexts[static_cast<std::size_t>(v)]; }
std::string_view json_text(RdmaPhysState v) { return kPhysStateTexts[static_cast<std::size_t>(v)]; }
std::string_view json_text(MemberRdmaTransferEngineState v) {
  return kEngineStateTexts[static_cast<std::size_t>(v)];
}

std::optional<MemberRdmaTransferEngineState> transfer_engine_state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kEngineStateTexts.size(); ++i) {
    if (kEngineStateTexts[i] == text) return static_cast<MemberRdmaTransferEngineState>(i);
  }
  return std::nullopt;
}

// ---- port snapshot

std::string rdma_port_snapshot_to_json(const RdmaPortSnapshot& port) {
  JsonWriter w(512);
  write_port(w, port);
  return std::move(w).take();
}

std::expected<RdmaPortSnapshot, JsonError> rdma_port_snapshot_from_json(std::string_view text) {
  return parse_with<RdmaPortSnapshot>(text, read_port);
}

// ---- RDMA control

std::optional<std::string> MemberRdmaControl::machine_metadata_value(const MemberMetadata& metadata,
                                                                     std::string_view key) {
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  const auto trimmed = varnok_framework::trim_unicode(it->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}
std::optional<std::string> MemberRdmaControl::machine_hostname_from_metadata(const MemberMetadata& metadata) {
  return machine_metadata_value(metadata, "hostname");
}
std::optional<std::string> MemberRdmaControl::machine_product_uuid_from_metadata(const MemberMetadata& metadata) {
  return machine_metadata_value(metadata, "product_uuid");
}

std::string member_rdma_control_to_json(const MemberRdmaControl& c) {
  JsonWriter w;
  w.begin_object().key("node_start_time").number(c.node_start_time);
  if (c.machine_hostname) w.key("machine_hostname").string(*c.machine_hostname);
  if (c.machine_product_uuid) w.key("machine_product_uuid").string(*c.machine_product_uuid);
  w.key("enabled_devices").string_array(c.enabled_devices);
  w.end_object();
  return std::move(w).take();
}

std::expected<MemberRdmaControl, JsonError> member_rdma_control_from_json(std::string_view text) {
  return parse_with<MemberRdmaControl>(text, [](const Json& v) -> std::expected<MemberRdmaControl, JsonError> {
    VARNOK_TRY_VOID(json_detail::expect_object(v, "MemberRdmaControl"));
    MemberRdmaControl c;
    VARNOK_TRY_VOID(json_detail::read_field(v, "node_start_time", c.node_start_time));
    VARNOK_TRY_VOID(json_detail::read_optional_field(v, "machine_hostname", c.machine_hostname));
    VARNOK_TRY_VOID(json_detail::read_optional_field(v, "machine_product_uuid", c.machine_product_uuid));
    VARNOK_TRY_VOID(json_detail::read_field(v, "enabled_devices", c.enabled_devices));
    return c;
  });
}

// ---- RDMA runtime

std::string member_rdma_runtime_to_json(const MemberRdmaRuntime& r) {
  JsonWriter w(256 + 512 * r.ports.size());
  w.begin_object();
  w.key("node_start_time").number(r.node_start_time);
  w.key("probe_error").optional_string(r.probe_error);
  w.key("ports").begin_array();
  for (const auto& p : r.ports) write_port(w, p);
  w.end_array();
  w.key("desired_enabled_ports").string_array(r.desired_enabled_ports);
  w.key("effective_enabled_ports").string_array(r.effective_enabled_ports);
  w.key("transfer_engine").begin_object();
  w.key("state").string(json_text(r.transfer_engine.state));
  w.key("consecutive_start_failures").unsigned_number(r.transfer_engine.consecutive_start_failures);
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

std::expected<MemberRdmaRuntime, JsonError> member_rdma_runtime_from_json(std::string_view text) {
  return parse_with<MemberRdmaRuntime>(text, [](const Json& v) -> std::expected<MemberRdmaRuntime, JsonError> {
    VARNOK_TRY_VOID(json_detail::expect_object(v, "MemberRdmaRuntime"));
    MemberRdmaRuntime r;
    VARNOK_TRY_VOID(json_detail::read_field(v, "node_start_time", r.node_start_time));
    VARNOK_TRY_VOID(json_detail::read_optional_field(v, "probe_error", r.probe_error));
    auto ports = v.find("ports");
    if (ports == v.end()) return std::unexpected(json_detail::missing_field("ports"));
    if (!ports->is_array()) return std::unexpected(json_detail::invalid_type("ports", "a sequence"));
    for (const auto& p : *ports) {
      VARNOK_TRY(auto port, read_port(p));
      r.ports.push_back(std::move(port));
    }
    VARNOK_TRY_VOID(json_detail::read_field(v, "desired_enabled_ports", r.desired_enabled_ports));
    VARNOK_TRY_VOID(json_detail::read_field(v, "effective_enabled_ports", r.effective_enabled_ports));
    auto engine = v.find("transfer_engine");
    if (engine == v.end()) return std::unexpected(json_detail::missing_field("transfer_engine"));
    VARNOK_TRY_VOID(json_detail::expect_object(*engine, "MemberRdmaTransferEngineRuntime"));
    VARNOK_TRY(auto engine_fields,
               json_detail::RecordFields::open(*engine, "MemberRdmaTransferEngineRuntime", 2));
    VARNOK_TRY_VOID(read_enum(engine_fields, "state", kEngineStateTexts, r.transfer_engine.state));
    VARNOK_TRY_VOID(engine_fields.required("consecutive_start_failures",
                                           r.transfer_engine.consecutive_start_failures));
    return r;
  });
}

// ---- accessible IP

std::string accessible_ip_info_to_json(const AccessibleIpInfo& info) {
  JsonWriter w;
  w.begin_object().key("ip").string(info.ip).key("node_start_time").number(info.node_start_time).end_object();
  return std::move(w).take();
}

std::expected<AccessibleIpInfo, JsonError> accessible_ip_info_from_json(std::string_view text) {
  return parse_with<AccessibleIpInfo>(text, [](const Json& v) -> std::expected<AccessibleIpInfo, JsonError> {
    VARNOK_TRY_VOID(json_detail::expect_object(v, "AccessibleIpInfo"));
    AccessibleIpInfo info;
    VARNOK_TRY_VOID(json_detail::read_field(v, "ip", info.ip));
    VARNOK_TRY_VOID(json_detail::read_field(v, "node_start_time", info.node_start_time));
    return info;
  });
}

// ---- transfer readiness

std::string transfer_ready_info_to_json(const TransferReadyInfo& info) {
  JsonWriter w;
  w.begin_object()
      .key("node_start_time").unsigned_number(info.node_start_time)
      .key("backend_epoch").unsigned_number(info.backend_epoch)
      .key("ready_ts_micros").unsigned_number(info.ready_ts_micros)
      .end_object();
  return std::move(w).take();
}

std::expected<TransferReadyInfo, JsonError> transfer_ready_info_from_json(std::string_view text) {
  return parse_with<TransferReadyInfo>(text, [](const Json& v) -> std::expected<TransferReadyInfo, JsonError> {
    VARNOK_TRY_VOID(json_detail::expect_object(v, "TransferReadyInfo"));
    TransferReadyInfo info;
    VARNOK_TRY_VOID(json_detail::read_field(v, "node_start_time", info.node_start_time));
    VARNOK_TRY_VOID(json_detail::read_field(v, "backend_epoch", info.backend_epoch));
    VARNOK_TRY_VOID(json_detail::read_field(v, "ready_ts_micros", info.ready_ts_micros));
    return info;
  });
}

}  // namespace varnok_davad_contract::member_metadata
