// RDMA device and port resolution: the rules that turn the probed ports and an enabled device
// list into desired and effective ports and devices, the reading of a stored control record, and
// the probe step over the device probe binding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "communication_core/rdma_probe_binding/rdma_snapshot.h"
#include "varnok_davad_contract/membership/member_metadata.h"
#include "varnok_framework/task.h"

namespace communication_core::membership {

using varnok_davad_contract::ClusterError;
using varnok_davad_contract::ClusterManagerRdmaControlInit;
using varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig;
using varnok_davad_contract::member_metadata::RdmaPortSnapshot;
using varnok_cxx::rdma_probe::RdmaProbeSnapshot;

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

// Never fails: a failed probe gives a snapshot without ports carrying `probe_error`. Blocking.
RdmaProbeSnapshot probe_rdma_ports();
// probe_rdma_ports on the blocking pool, logged under the call site.
varnok_framework::Task<RdmaProbeSnapshot> probe_rdma_ports_blocking(std::string call_site);

// LockedExplicit probes and resolves its list; every other mode starts empty without a probe.
varnok_framework::Task<MemberRdmaResolvedConfig> initial_self_rdma_resolved_config(
    ClusterManagerRdmaControlInit init, std::int64_t node_start_time);

}  // namespace communication_core::membership
