#include "communication_core/membership/rdma_resolution.h"

#include <algorithm>
#include <set>

#include "communication_core/membership/member_identity.h"
#include "communication_core/membership/membership_log.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"

namespace communication_core::membership {

namespace {

namespace mm = varnok_davad_contract::member_metadata;
namespace text_util = varnok_davad_contract::text_util;

template <class Pick>
std::vector<std::string> resolve(const std::vector<RdmaPortSnapshot>& ports, const std::vector<std::string>& enabled,
                                 bool usable_only, Pick pick) {
  if (ports.empty() || enabled.empty()) return {};
  const std::set<std::string, std::less<>> wanted(enabled.begin(), enabled.end());
  std::vector<std::string> out;
  for (const auto& p : ports) {
    if (!wanted.contains(p.device) || (usable_only && !p.usable)) continue;
    out.emplace_back(pick(p));
  }
  return text_util::normalize_names(out);
}

RdmaProbeSnapshot failed_snapshot(std::string error) {
  RdmaProbeSnapshot s;
  s.probe_error = std::move(error);
  s.runtime_snapshot = varnok_cxx::rdma_probe::capture_rdma_runtime_snapshot();
  return s;
}

}  // namespace

std::vector<std::string> normalize_rdma_port_keys(const std::vector<std::string>& names) {
  return text_util::normalize_names(names);
}

std::expected<void, ClusterError> validate_cluster_manager_rdma_control_init(const ClusterManagerRdmaControlInit& init) {
  const std::vector<std::string>* devices = nullptr;
  if (auto* e = std::get_if<varnok_davad_contract::RdmaControlExplicit>(&init)) devices = &e->devices;
  if (auto* l = std::get_if<varnok_davad_contract::RdmaControlLockedExplicit>(&init)) devices = &l->devices;
  if (devices == nullptr) return {};
  for (const auto& d : normalize_rdma_port_keys(*devices)) {
    if (d.find(':') != std::string::npos) {
      return std::unexpected(ClusterError::invalid_configuration(port_scoped_entry_error(d)));
    }
  }
  return {};
}

std::vector<std::string> normalize_validated_rdma_control_enabled_devices(const std::vector<std::string>& names,
                                                                          std::string_view context) {
  auto out = normalize_rdma_port_keys(names);
  for (const auto& d : out) {
    if (d.find(':') != std::string::npos) {
      varnok_framework::panic(fmt::format("{}: {}", context, port_scoped_entry_error(d)));
    }
  }
  return out;
}

std::expected<ParsedRdmaControl, std::string> parse_rdma_control_enabled_devices(
    std::string_view raw, std::int64_t node_start_time, const varnok_davad_contract::MemberMetadata& metadata) {
  auto record = mm::member_rdma_control_from_json(raw);
  if (!record) return std::unexpected(record.error().message);
  ParsedRdmaControl parsed;
  parsed.enabled_devices = normalize_rdma_port_keys(record->enabled_devices);
  for (const auto& d : parsed.enabled_devices) {
    if (d.find(':') != std::string::npos) return std::unexpected(port_scoped_entry_error(d));
  }
  parsed.identity_conflict = machine_identity_conflicts_with_metadata(*record, metadata);
  parsed.needs_publish = record->node_start_time != node_start_time || parsed.identity_conflict ||
                         parsed.enabled_devices != record->enabled_devices ||
                         needs_machine_identity_refresh(*record, metadata);
  return parsed;
}

std::vector<std::string> resolve_desired_rdma_ports(const std::vector<RdmaPortSnapshot>& ports,
                                                    const std::vector<std::string>& enabled) {
  return resolve(ports, enabled, false, [](const RdmaPortSnapshot& p) { return p.port_key; });
}
std::vector<std::string> resolve_effective_rdma_ports(const std::vector<RdmaPortSnapshot>& ports,
                                                      const std::vector<std::string>& enabled) {
  return resolve(ports, enabled, true, [](const RdmaPortSnapshot& p) { return p.port_key; });
}
std::vector<std::string> resolve_effective_rdma_devices(const std::vector<RdmaPortSnapshot>& ports,
                                                        const std::vector<std::string>& enabled) {
  return resolve(ports, enabled, true, [](const RdmaPortSnapshot& p) { return p.device; });
}

MemberRdmaResolvedConfig build_resolved_rdma_config(std::int64_t node_start_time, std::vector<std::string> enabled,
                                                    std::vector<RdmaPortSnapshot> ports) {
  MemberRdmaResolvedConfig c;
  c.node_start_time = node_start_time;
  c.effective_enabled_devices = resolve_effective_rdma_devices(ports, enabled);
  c.desired_enabled_ports = resolve_desired_rdma_ports(ports, enabled);
  c.effective_enabled_ports = resolve_effective_rdma_ports(ports, enabled);
  c.enabled_devices = std::move(enabled);
  c.ports = std::move(ports);
  return c;
}

std::vector<std::string> rdma_probe_port_briefs(const std::vector<RdmaPortSnapshot>& ports) {
  std::vector<std::string> out;
  out.reserve(ports.size());
  for (const auto& p : ports) {
    out.push_back(fmt::format("{}:{} usable={} open_ok={} alloc_pd_ok={} netdev={} last_error={}", p.device, p.port,
                              p.usable, p.open_ok, p.alloc_pd_ok, varnok_davad_contract::debug_optional_string(p.netdev),
                              varnok_davad_contract::debug_optional_string(p.last_error)));
  }
  return out;
}

RdmaProbeSnapshot probe_rdma_ports() {
  auto snapshot = varnok_cxx::rdma_probe::probe_rdma_snapshot();
  if (snapshot) return std::move(*snapshot);
  auto text = fmt::format("rdma probe failed: {}", snapshot.error().display());
  VARNOK_WARN(kLogTarget, "{}", text);
  return failed_snapshot(std::move(text));
}

varnok_framework::Task<RdmaProbeSnapshot> probe_rdma_ports_blocking(std::string call_site) {
  auto probe_job = varnok_framework::spawn_blocking([] { return probe_rdma_ports(); });
  auto joined = co_await probe_job.async_join();
  RdmaProbeSnapshot snapshot;
  if (joined) {
    snapshot = std::move(*joined);
  } else {
    auto text = fmt::format("rdma probe join failed: {}", joined.error());
    VARNOK_WARN(kLogTarget, "{}", text);
    snapshot = failed_snapshot(std::move(text));
  }
  const auto briefs = varnok_davad_contract::debug_string_list(rdma_probe_port_briefs(snapshot.ports));
  const auto probe_error = varnok_davad_contract::debug_optional_string(snapshot.probe_error);
  if (!snapshot.ports.empty() && !snapshot.probe_error) {
    VARNOK_EVENT(Level::Info, kLogTarget,
                 VARNOK_FIELDS(kv("call_site", call_site), kv("port_count", snapshot.ports.size()),
                               kv("probe_error", probe_error), kv("ports", briefs)),
                 "rdma probe completed");
  } else {
    using varnok_davad_contract::debug_string_list;
    using varnok_davad_contract::codec::debug_string;
    VARNOK_EVENT(
        Level::Info, kLogTarget,
        VARNOK_FIELDS(kv("call_site", call_site), kv("port_count", snapshot.ports.size()),
                      kv("probe_error", probe_error), kv("verbs_device_count", snapshot.verbs_device_count),
                      kv("ibv_get_device_list_device_count_raw", snapshot.ibv_get_device_list_device_count_raw),
                      kv("ibv_get_device_list_returned_null", snapshot.ibv_get_device_list_returned_null),
                      kv("ibv_get_device_list_errno", debug_string(snapshot.ibv_get_device_list_errno)),
                      kv("verbs_device_names", debug_string_list(snapshot.verbs_device_names)),
                      kv("sysfs_infiniband_entries", debug_string_list(snapshot.sysfs_infiniband_entries)),
                      kv("dev_infiniband_entries", debug_string_list(snapshot.dev_infiniband_entries)),
                      kv("env_rdmav_drivers", varnok_davad_contract::debug_optional_string(snapshot.env_rdmav_drivers)),
                      kv("env_ibv_drivers", varnok_davad_contract::debug_optional_string(snapshot.env_ibv_drivers)),
                      kv("env_ld_library_path", varnok_davad_contract::debug_optional_string(snapshot.env_ld_library_path)),
                      kv("runtime_snapshot", debug_string(snapshot.runtime_snapshot)), kv("ports", briefs)),
        "rdma probe completed");
  }
  co_return snapshot;
}

varnok_framework::Task<MemberRdmaResolvedConfig> initial_self_rdma_resolved_config(
    ClusterManagerRdmaControlInit init, std::int64_t node_start_time) {
  auto* locked = std::get_if<varnok_davad_contract::RdmaControlLockedExplicit>(&init);
  if (locked == nullptr) {
    MemberRdmaResolvedConfig empty;
    empty.node_start_time = node_start_time;
    co_return empty;
  }
  auto enabled = normalize_validated_rdma_control_enabled_devices(locked->devices, kLockedExplicitContext);
  auto snapshot = co_await probe_rdma_ports_blocking("initial_locked_self_rdma_config");
  if (snapshot.probe_error) {
    VARNOK_EVENT(Level::Warn, kLogTarget,
                 VARNOK_FIELDS(kv("enabled_devices", varnok_davad_contract::debug_string_list(enabled)),
                               kv("error", *snapshot.probe_error)),
                 "initial locked self rdma probe completed with warning");
  }
  co_return build_resolved_rdma_config(node_start_time, std::move(enabled), std::move(snapshot.ports));
}

}  // namespace communication_core::membership
