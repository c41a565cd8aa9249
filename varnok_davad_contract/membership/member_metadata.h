// Member metadata and etcd key layout of the membership contract: key builders, the share-group
// owner reference carried in metadata, and the RDMA, accessible-IP and transfer-ready records a
// member publishes about itself, each with its compact JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/tier_snapshot.h"

namespace varnok_davad_contract::member_metadata {

// ---- etcd keys ----------------------------------------------------------------------------------

std::string cluster_member_base_prefix(std::string_view cluster);
std::string cluster_member_base_key(std::string_view cluster, std::string_view member_id);
std::string cluster_member_ext_prefix(std::string_view cluster);
std::string cluster_owner_rdma_control_prefix(std::string_view cluster);
std::string cluster_owner_rdma_control_key(std::string_view cluster, std::string_view owner_id);

inline constexpr std::string_view kSharedStorageNodeId = "shared_storage_node_id";
inline constexpr std::string_view kSharedStorageNodeStartTime = "shared_storage_node_start_time";

// ---- share group --------------------------------------------------------------------------------

using varnok_davad_contract::p2p::surface::ShareGroupOwnerRef;

// None unless both share-group keys are present and the start time is a plain decimal i64 (a
// malformed one logs a warning).
std::optional<ShareGroupOwnerRef> share_group_owner_ref_from_metadata(const MemberMetadata& metadata);

// ---- RDMA port snapshot -------------------------------------------------------------------------

enum class RdmaLinkLayer : std::uint8_t { Infiniband, Ethernet, Unknown };
BOOST_DESCRIBE_ENUM(RdmaLinkLayer, Infiniband, Ethernet, Unknown)
enum class RdmaPortState : std::uint8_t { Nop, Down, Init, Armed, Active, ActiveDefer, Unknown };
BOOST_DESCRIBE_ENUM(RdmaPortState, Nop, Down, Init, Armed, Active, ActiveDefer, Unknown)
enum class RdmaPhysState : std::uint8_t {
  NoStateChange,
  Sleep,
  Polling,
  Disabled,
  PortConfigurationTraining,
  LinkUp,
  LinkErrorRecovery,
  PhyTest,
  Unknown,
};
BOOST_DESCRIBE_ENUM(RdmaPhysState, NoStateChange, Sleep, Polling, Disabled, PortConfigurationTraining,
                    LinkUp, LinkErrorRecovery, PhyTest, Unknown)

struct RdmaPortSnapshot {
  std::string device;
  std::uint8_t port = 0;
  std::string port_key;  // "<device>:<port>"
  std::optional<std::string> netdev;
  std::optional<std::string> pci_bdf;
  std::optional<std::uint64_t> pcie_max_bandwidth_mbps;
  std::optional<std::int32_t> numa_node;
  std::optional<std::uint32_t> speed_gbps;
  std::optional<std::string> driver;
  std::optional<std::string> firmware;
  RdmaLinkLayer link_layer = RdmaLinkLayer::Unknown;
  RdmaPortState port_state = RdmaPortState::Unknown;
  RdmaPhysState phys_state = RdmaPhysState::Unknown;
  std::uint32_t active_mtu_bytes = 0;
  std::uint16_t lid = 0;
  std::uint32_t gid_count = 0;
  bool open_ok = false;
  bool alloc_pd_ok = false;
  bool usable = false;
  std::optional<std::string> last_error;
  bool operator==(const RdmaPortSnapshot&) const = default;
};
VARNOK_RECORD(RdmaPortSnapshot, (device, port, port_key, netdev, pci_bdf, pcie_max_bandwidth_mbps,
                                 numa_node, speed_gbps, driver, firmware, link_layer, port_state,
                                 phys_state, active_mtu_bytes, lid, gid_count, open_ok, alloc_pd_ok,
                                 usable, last_error))

std::string_view json_text(RdmaLinkLayer v);
std::string_view json_text(RdmaPortState v);
std::string_view json_text(RdmaPhysState v);

std::string rdma_port_snapshot_to_json(const RdmaPortSnapshot& port);
std::expected<RdmaPortSnapshot, JsonError> rdma_port_snapshot_from_json(std::string_view text);

// ---- RDMA control and runtime -------------------------------------------------------------------

struct MemberRdmaControl {
  std::int64_t node_start_time = 0;
  std::optional<std::string> machine_hostname;
  std::optional<std::string> machine_product_uuid;
  std::vector<std::string> enabled_devices;  // bare device names

  // The metadata value trimmed; none when missing or blank.
  static std::optional<std::string> machine_metadata_value(const MemberMetadata& metadata, std::string_view key);
  static std::optional<std::string> machine_hostname_from_metadata(const MemberMetadata& metadata);
  static std::optional<std::string> machine_product_uuid_from_metadata(const MemberMetadata& metadata);
  bool operator==(const MemberRdmaControl&) const = default;
};
VARNOK_RECORD(MemberRdmaControl, (node_start_time, machine_hostname, machine_product_uuid, enabled_devices))

std::string member_rdma_control_to_json(const MemberRdmaControl& control);
std::expected<MemberRdmaControl, JsonError> member_rdma_control_from_json(std::string_view text);

enum class MemberRdmaTransferEngineState : std::uint8_t { Disabled, Starting, Running, Restarting, Stopped };
BOOST_DESCRIBE_ENUM(MemberRdmaTransferEngineState, Disabled, Starting, Running, Restarting, Stopped)
std::string_view json_text(MemberRdmaTransferEngineState v);
std::optional<MemberRdmaTransferEngineState> transfer_engine_state_from_text(std::string_view text);

struct MemberRdmaTransferEngineRuntime {
  MemberRdmaTransferEngineState state = MemberRdmaTransferEngineState::Stopped;
  std::uint64_t consecutive_start_failures = 0;
  bool operator==(const MemberRdmaTransferEngineRuntime&) const = default;
};
VARNOK_RECORD(MemberRdmaTransferEngineRuntime, (state, consecutive_start_failures))

struct MemberRdmaRuntime {
  std::int64_t node_start_time = 0;
  std::optional<std::string> probe_error;
  std::vector<RdmaPortSnapshot> ports;
  std::vector<std::string> desired_enabled_ports;
  std::vector<std::string> effective_enabled_ports;
  MemberRdmaTransferEngineRuntime transfer_engine;
  bool operator==(const MemberRdmaRuntime&) const = default;
};
VARNOK_RECORD(MemberRdmaRuntime, (node_start_time, probe_error, ports, desired_enabled_ports,
                                  effective_enabled_ports, transfer_engine))

std::string member_rdma_runtime_to_json(const MemberRdmaRuntime& runtime);
std::expected<MemberRdmaRuntime, JsonError> member_rdma_runtime_from_json(std::string_view text);

struct MemberRdmaResolvedConfig {
  std::int64_t node_start_time = 0;
  std::vector<RdmaPortSnapshot> ports;
  std::vector<std::string> enabled_devices;
  std::vector<std::string> effective_enabled_devices;
  std::vector<std::string> desired_enabled_ports;
  std::vector<std::string> effective_enabled_ports;
  bool operator==(const MemberRdmaResolvedConfig&) const = default;
};
VARNOK_RECORD(MemberRdmaResolvedConfig, (node_start_time, ports, enabled_devices, effective_enabled_devices,
                                         desired_enabled_ports, effective_enabled_ports))

// ---- accessible IP and transfer readiness -------------------------------------------------------

struct AccessibleIpInfo {
  std::string ip;
  std::int64_t node_start_time = 0;
  bool operator==(const AccessibleIpInfo&) const = default;
};
VARNOK_RECORD(AccessibleIpInfo, (ip, node_start_time))

std::string accessible_ip_info_to_json(const AccessibleIpInfo& info);
std::expected<AccessibleIpInfo, JsonError> accessible_ip_info_from_json(std::string_view text);

// A member's transfer-ready record: its engine runs under `backend_epoch` since `ready_ts_micros`.
struct TransferReadyInfo {
  std::uint64_t node_start_time = 0;
  std::uint64_t backend_epoch = 0;
  std::uint64_t ready_ts_micros = 0;
  bool operator==(const TransferReadyInfo&) const = default;
};

std::string transfer_ready_info_to_json(const TransferReadyInfo& info);
std::expected<TransferReadyInfo, JsonError> transfer_ready_info_from_json(std::string_view text);

}  // namespace varnok_davad_contract::member_metadata
