// Device and port probing: for every device of the verbs list, its sysfs facts (PCI function,
// PCIe bandwidth, NUMA node, driver, firmware), whether it opens and holds a protection domain,
// and one record per physical port with its network interfaces, speed, link layer and states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rdma_probe/verbs_api.h"

namespace varnok_rdma_probe {

// The working form of one port record: the fields of varnok_rdma_probe_port_c with owned texts.
struct PortRecord {
  std::string device;
  std::uint32_t port = 0;
  std::string port_key;
  std::string netdev;
  std::string pci_bdf;
  std::int64_t pcie_max_bandwidth_mbps = 0;
  std::int32_t numa_node = -1;
  std::int32_t speed_gbps = 0;
  std::string driver;
  std::string firmware;
  std::uint32_t link_layer = 0;
  std::uint32_t port_state = 0;
  std::uint32_t phys_state = 0;
  std::uint32_t active_mtu_bytes = 0;
  std::uint16_t lid = 0;
  std::uint32_t gid_count = 0;
  std::uint8_t open_ok = 0;
  std::uint8_t alloc_pd_ok = 0;
  std::uint8_t usable = 0;
  std::string last_error;
};

// Sysfs facts of one device, read once before the device is opened.
struct DeviceSysfsInfo {
  std::string device_path;  // canonical path of the device's PCI function
  std::string pci_bdf;
  std::int64_t pcie_max_bandwidth_mbps = 0;
  std::int32_t numa_node = -1;
  std::string driver;
  std::string firmware;
};

// Absent when the device link under <root>/sys/class/infiniband cannot be resolved.
std::optional<DeviceSysfsInfo> load_device_sysfs_info(const std::string& root, const std::string& device);
// Whole Gbit/s from the port's rate file, else from the speed of its network interfaces; 0 when
// not determined.
std::int32_t load_port_speed_gbps(const std::string& root, const std::string& device, std::uint32_t port,
                                  const std::optional<std::string>& netdev);

// Probes the devices of a NULL-terminated verbs list in order; device-level failures are appended
// to `errors`, failures of a port go into its record.
std::vector<PortRecord> probe_devices(VerbsApi& verbs, const std::string& root, ibv_device* const* list,
                                      std::string& errors);

// The codes of the C port record.
std::uint32_t link_layer_code(std::uint8_t link_layer);
std::uint32_t port_state_code(ibv_port_state state);
std::uint32_t phys_state_code(std::uint8_t phys_state);
std::uint32_t mtu_bytes(ibv_mtu mtu);

}  // namespace varnok_rdma_probe
