// RDMA device and port resolution: the rules that turn the probed ports and an enabled device
// list into desired and effective ports and devices, the reading of a stored control record, and
// the probe step behind an interface (the device probe library is not linked yet; the stand-in
// reports no devices).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/membership/member_metadata.h"
#include "varnok_framework/task.h"

namespace communication_core::membership {

using varnok_davad_contract::ClusterError;
using varnok_davad_contract::ClusterManagerRdmaControlInit;
using varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig;
using varnok_davad_contract::member_metadata::RdmaPortSnapshot;

struct RdmaProbeSnapshot {
  std::vector<RdmaPortSnapshot> ports;
  std::optional<std::string> probe_error;
  std::uint64_t verbs_device_count = 0;
  std::int64_t ibv_get_device_list_device_count_raw = 0;
  std::int32_t ibv_get_device_list_errno = 0;
  bool ibv_get_device_list_returned_null = false;
  std::vector<std::string> verbs_device_names;
  std::vector<std::string> sysfs_infiniband_entries;
  std::vector<std::string> dev_infiniband_entries;
  std::optional<std::string> env_rdmav_drivers;
  std::optional<std::string> env_ibv_drivers;
  std::optional<std::string> env_ld_library_path;
  std::string runtime_snapshot;  // description of the process's RDMA runtime environment
};

// The machine's RDMA devices. Blocking; called on the blocking pool only.
class RdmaProbe {
 public:
  virtual ~RdmaProbe() = default;
  virtual std::expected<RdmaProbeSnapshot, std::string> probe_rdma_snapshot() = 0;
  virtual std::string capture_rdma_runtime_snapshot() = 0;
};

// Reports a machine without RDMA devices.
class NoDeviceRdmaProbe final : public RdmaProbe {
 public:
  std::expected<RdmaProbeSnapshot, std::string> probe_rdma_snapshot() override;
  std::string capture_rdma_runtime_snapshot() override;
};

struct ParsedRdmaControl {
  std::vector<std::string> enabled_devices;
  bool needs_publish = false;
  bool identity_conflict = false;
};

inline constexpr std::string_view kExplicitContext = "explicit rdma control init expects bare device names";
inline constexpr std::string_view kLockedExplicitContext =
    "locked explicit rdma control init expects bare device names";

std::vector<std::string> normalize_rdma_port_keys(const std::vector<std::string>& names);
std::expected<void, ClusterError> validate_cluster_manager_rdma_control_init(const ClusterManagerRdmaControlInit& init);
// Panics on a port-scoped entry (validation has refused it before).
std::vector<std::string> normalize_validated_rdma_control_enabled_devices(const std::vector<std::string>& names,
                                                                          std::string_view context);
std::expected<ParsedRdmaControl, std::string> parse_rdma_control_enabled_devices(
    std::string_view raw, std::int64_t node_start_time, const varnok_davad_contract::MemberMetadata& metadata);

std::vector<std::string> resolve_desired_rdma_ports(const std::vector<RdmaPortSnapshot>& ports,
                                                    const std::vector<std::string>& enabled);
std::vector<std::string> resolve_effective_rdma_ports(const std::vector<RdmaPortSnapshot>& ports,
                                                      const std::vector<std::string>& enabled);
std::vector<std::string> resolve_effective_rdma_devices(const std::vector<RdmaPortSnapshot>& ports,
                                                        const std::vector<std::string>& enabled);
MemberRdmaResolvedConfig build_resolved_rdma_config(std::int64_t node_start_time, std::vector<std::string> enabled,
                                                    std::vector<RdmaPortSnapshot> ports);
std::vector<std::string> rdma_probe_port_briefs(const std::vector<RdmaPortSnapshot>& ports);

// Never fails: a failed probe gives a snapshot without ports carrying `probe_error`.
RdmaProbeSnapshot probe_rdma_ports(RdmaProbe& probe);
varnok_framework::Task<RdmaProbeSnapshot> probe_rdma_ports_blocking(std::shared_ptr<RdmaProbe> probe,
                                                                    std::string call_site);

// LockedExplicit probes and resolves its list; every other mode starts empty without a probe.
varnok_framework::Task<MemberRdmaResolvedConfig> initial_self_rdma_resolved_config(
    ClusterManagerRdmaControlInit init, std::int64_t node_start_time, std::shared_ptr<RdmaProbe> probe);

}  // namespace communication_core::membership
