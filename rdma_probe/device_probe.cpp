#include "rdma_probe/device_probe.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "rdma_probe/sysfs_text.h"

namespace varnok_rdma_probe {

namespace {

std::string infiniband_dir(const std::string& root, const std::string& device) {
  return root + "/sys/class/infiniband/" + device;
}

std::string port_dir(const std::string& root, const std::string& device, std::uint32_t port) {
  return infiniband_dir(root, device) + "/ports/" + std::to_string(port);
}

// One file per GID table entry, each naming the network interface of that GID.
std::string ndevs_dir(const std::string& root, const std::string& device, std::uint32_t port) {
  return port_dir(root, device, port) + "/gid_attrs/ndevs";
}

std::optional<std::int32_t> netdev_speed_gbps(const std::string& root, const std::string& netdev) {
  const auto text = read_text_file(root + "/sys/class/net/" + netdev + "/speed");
  if (!text) return std::nullopt;
  return parse_netdev_speed_gbps(*text);
}

// As std::stol reads it: leading white space and a sign allowed, trailing text ignored.
std::optional<long> parse_long(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return std::nullopt;
  return value;
}

// The reason of a failed verbs query: errno, or the error code it returned when it left errno
// untouched (some providers do), so that a failure never reads as "Success".
int failure_errno(int rc) {
  const int error_number = errno;
  if (error_number != 0) return error_number;
  return rc < 0 ? -rc : rc;
}

// An opened device and its test protection domain, released in that order.
class OpenDevice {
 public:
  OpenDevice(VerbsApi& verbs, ibv_context* context) : verbs_(verbs), context_(context) {}
  ~OpenDevice() {
    if (pd_ != nullptr) verbs_.dealloc_pd(pd_);
    verbs_.close_device(context_);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  ibv_context* context() const { return context_; }
  bool alloc_pd() {
    pd_ = verbs_.alloc_pd(context_);
    return pd_ != nullptr;
  }

 private:
  VerbsApi& verbs_;
  ibv_context* context_;
  ibv_pd* pd_ = nullptr;
};

struct DeviceFacts {
  const std::string& name;
  const std::optional<DeviceSysfsInfo>& sysfs;
  bool pd_ok;
  const std::string& pd_error;
};

PortRecord probe_port(VerbsApi& verbs, const std::string& root, ibv_context* context, const DeviceFacts& device,
                      std::uint32_t port) {
  PortRecord r;
  r.device = device.name;
  r.port = port;
  r.port_key = device.name + ":" + std::to_string(port);
  if (device.sysfs) {
    r.pci_bdf = device.sysfs->pci_bdf;
    r.pcie_max_bandwidth_mbps = device.sysfs->pcie_max_bandwidth_mbps;
    r.numa_node = device.sysfs->numa_node;
    r.driver = device.sysfs->driver;
    r.firmware = device.sysfs->firmware;
  }
  auto netdev = join_csv(read_dir_text_entries(ndevs_dir(root, device.name, port)));
  if (!netdev && device.sysfs && !device.sysfs->device_path.empty()) {
    netdev = join_csv(read_dir_entry_names(device.sysfs->device_path + "/net"));
  }
  if (netdev) r.netdev = *netdev;
  r.speed_gbps = load_port_speed_gbps(root, device.name, port, netdev);
  r.open_ok = 1;
  if (device.pd_ok) {
    r.alloc_pd_ok = 1;
  } else {
    r.last_error = device.pd_error;
  }

  ibv_port_attr attr{};
  errno = 0;
  if (const int rc = verbs.query_port(context, static_cast<std::uint8_t>(port), &attr); rc != 0) {
    append_error(r.last_error, "ibv_query_port failed: " + reason_text(failure_errno(rc)));
    return r;
  }
  r.link_layer = link_layer_code(attr.link_layer);
  r.port_state = port_state_code(attr.state);
  r.phys_state = phys_state_code(attr.phys_state);
  r.active_mtu_bytes = mtu_bytes(attr.active_mtu);
  r.lid = attr.lid;
  r.gid_count = static_cast<std::uint32_t>(attr.gid_tbl_len);
  r.usable = attr.state == IBV_PORT_ACTIVE && r.alloc_pd_ok == 1 ? 1 : 0;
  return r;
}

}  // namespace

std::uint32_t link_layer_code(std::uint8_t link_layer) {
  switch (link_layer) {
    case IBV_LINK_LAYER_INFINIBAND: return 1;
    case IBV_LINK_LAYER_ETHERNET: return 2;
    default: return 0;
  }
}

std::uint32_t port_state_code(ibv_port_state state) {
  const auto value = static_cast<std::uint32_t>(state);
  return value < 6 ? value + 1 : 0;
}

std::uint32_t phys_state_code(std::uint8_t phys_state) { return phys_state < 8 ? phys_state + 1u : 0u; }

std::uint32_t mtu_bytes(ibv_mtu mtu) {
  const auto code = static_cast<std::uint32_t>(mtu);
  return code >= 1 && code <= 5 ? 128u << code : 0u;
}

std::optional<DeviceSysfsInfo> load_device_sysfs_info(const std::string& root, const std::string& device) {
  const std::string link = infiniband_dir(root, device) + "/device";
  char canonical[4096];
  if (::realpath(link.c_str(), canonical) == nullptr) return std::nullopt;
  DeviceSysfsInfo info;
  info.device_path = canonical;
  info.pci_bdf = realpath_basename(link).value_or("");
  const std::string& dir = info.device_path;
  auto speed = load_pcie_link_speed_gtps(dir + "/max_link_speed");
  auto width = load_pcie_link_width(dir + "/max_link_width");
  if (!speed) speed = load_pcie_link_speed_gtps(dir + "/current_link_speed");
  if (!width) width = load_pcie_link_width(dir + "/current_link_width");
  if (speed && width) {
    // 128b/130b line coding from 8 GT/s (PCIe 3) on, 8b/10b below.
    const double factor = *speed >= 8.0 ? 128.0 / 130.0 : 0.8;
    const double mbps = static_cast<double>(*width) * (factor * *speed) * 1000.0;
    if (std::isfinite(mbps) && mbps > 0) info.pcie_max_bandwidth_mbps = std::llround(mbps);
  }
  if (const auto text = read_text_file(dir + "/numa_node")) {
    if (const auto node = parse_long(*text)) info.numa_node = static_cast<std::int32_t>(*node);
  }
  info.driver = realpath_basename(dir + "/driver").value_or("");
  info.firmware = read_text_file(infiniband_dir(root, device) + "/fw_ver").value_or("");
  return info;
}

std::int32_t load_port_speed_gbps(const std::string& root, const std::string& device, std::uint32_t port,
                                  const std::optional<std::string>& netdev) {
  if (const auto rate = read_text_file(port_dir(root, device, port) + "/rate")) {
    const auto gbps = leading_number(*rate);
    if (gbps && std::isfinite(*gbps) && *gbps > 0) return round_to_i32(*gbps);
  }
  if (!netdev) return 0;
  for (const auto& name : read_dir_text_entries(ndevs_dir(root, device, port))) {
    if (const auto gbps = netdev_speed_gbps(root, name)) return *gbps;
  }
  if (netdev->find(',') == std::string::npos) {
    if (const auto gbps = netdev_speed_gbps(root, *netdev)) return *gbps;
  }
  return 0;
}

std::vector<PortRecord> probe_devices(VerbsApi& verbs, const std::string& root, ibv_device* const* list,
                                      std::string& errors) {
  std::vector<PortRecord> ports;
  for (std::size_t i = 0; list[i] != nullptr; ++i) {
    const char* raw_name = verbs.get_device_name(list[i]);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto sysfs = load_device_sysfs_info(root, name);

    ibv_context* context = verbs.open_device(list[i]);
    if (context == nullptr) {
      const int error_number = errno;
      append_error(errors, "ibv_open_device failed for " + name + ": " + reason_text(error_number));
      continue;
    }
    OpenDevice device(verbs, context);
    ibv_device_attr attr{};
    errno = 0;
    if (const int rc = verbs.query_device(context, &attr); rc != 0) {
      append_error(errors, "ibv_query_device failed for " + name + ": " + reason_text(failure_errno(rc)));
      continue;
    }
    // A protection domain only tests that the device is usable.
    std::string pd_error;
    const bool pd_ok = device.alloc_pd();
    if (!pd_ok) {
      const int error_number = errno;
      pd_error = "ibv_alloc_pd failed for " + name + ": " + reason_text(error_number);
    }
    const DeviceFacts facts{name, sysfs, pd_ok, pd_error};
    for (std::uint32_t port = 1; port <= attr.phys_port_cnt; ++port) {
      ports.push_back(probe_port(verbs, root, device.context(), facts, port));
    }
  }
  return ports;
}

}  // namespace varnok_rdma_probe
