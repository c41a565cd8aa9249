#include "communication_core/rdma_probe_binding/rdma_snapshot.h"

#include <fmt/core.h>

#include "varnok_framework/text.h"

namespace varnok_cxx::rdma_probe {

namespace {

std::string c_text(const char* text) { return text == nullptr ? std::string() : varnok_framework::utf8_lossy(text); }

// The probe's codes 1..n name the variants in declaration order; anything else (0 included) is
// Unknown, the last variant.
template <class Enum>
Enum enum_from_code(std::uint32_t code) {
  constexpr auto unknown = static_cast<std::uint32_t>(Enum::Unknown);
  return code >= 1 && code <= unknown ? static_cast<Enum>(code - 1) : Enum::Unknown;
}

// Hands the record back to the library however the conversion ends.
class ProbeRecord {
 public:
  ProbeRecord() = default;
  ~ProbeRecord() {
    if (filled_) varnok_rdma_probe_result_destroy(&record_);
  }
  ProbeRecord(const ProbeRecord&) = delete;
  ProbeRecord& operator=(const ProbeRecord&) = delete;

  std::int32_t take() {
    const std::int32_t rc = varnok_rdma_probe_snapshot(&record_);
    filled_ = rc == 0;
    return rc;
  }
  const varnok_rdma_probe_result_c& get() const { return record_; }

 private:
  varnok_rdma_probe_result_c record_{};
  bool filled_ = false;
};

}  // namespace

std::string RdmaProbeCallError::display() const { return fmt::format("varnok_rdma_probe_snapshot failed: rc={}", rc); }

std::optional<std::string> copy_optional_c_string(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return varnok_framework::utf8_lossy(text);
}

std::vector<std::string> copy_csv_c_string(const char* text) {
  std::vector<std::string> out;
  const auto all = copy_optional_c_string(text);
  if (!all) return out;
  std::string_view rest(*all);
  for (;;) {
    const auto comma = rest.find(',');
    const auto piece = varnok_framework::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> trim_to_option(std::string_view text) {
  const auto trimmed = varnok_framework::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

RdmaPortSnapshot port_snapshot_from_c(const varnok_rdma_probe_port_c& c) {
  RdmaPortSnapshot p;
  p.device = c_text(c.device);
  p.port = static_cast<std::uint8_t>(c.port);
  p.port_key = c_text(c.port_key);
  p.netdev = copy_optional_c_string(c.netdev);
  p.pci_bdf = copy_optional_c_string(c.pci_bdf);
  if (c.pcie_max_bandwidth_mbps != 0) p.pcie_max_bandwidth_mbps = static_cast<std::uint64_t>(c.pcie_max_bandwidth_mbps);
  if (c.numa_node >= 0) p.numa_node = c.numa_node;
  if (c.speed_gbps != 0) p.speed_gbps = static_cast<std::uint32_t>(c.speed_gbps);
  p.driver = copy_optional_c_string(c.driver);
  p.firmware = copy_optional_c_string(c.firmware);
  p.link_layer = enum_from_code<RdmaLinkLayer>(c.link_layer);
  p.port_state = enum_from_code<RdmaPortState>(c.port_state);
  p.phys_state = enum_from_code<RdmaPhysState>(c.phys_state);
  p.active_mtu_bytes = c.active_mtu_bytes;
  p.lid = c.lid;
  p.gid_count = c.gid_count;
  p.open_ok = c.open_ok != 0;
  p.alloc_pd_ok = c.alloc_pd_ok != 0;
  p.usable = c.usable != 0;
  p.last_error = copy_optional_c_string(c.last_error);
  return p;
}

RdmaProbeSnapshot probe_snapshot_from_c(const varnok_rdma_probe_result_c& r) {
  RdmaProbeSnapshot s;
  if (r.ports != nullptr) {
    s.ports.reserve(r.port_count);
    for (std::uint64_t i = 0; i < r.port_count; ++i) s.ports.push_back(port_snapshot_from_c(r.ports[i]));
  }
  s.probe_error = copy_optional_c_string(r.error);
  s.verbs_device_count = r.verbs_device_count;
  s.ibv_get_device_list_device_count_raw = r.ibv_get_device_list_device_count_raw;
  s.ibv_get_device_list_returned_null = r.ibv_get_device_list_returned_null != 0;
  if (r.ibv_get_device_list_errno != 0) s.ibv_get_device_list_errno = r.ibv_get_device_list_errno;
  s.verbs_device_names = copy_csv_c_string(r.verbs_device_names_csv);
  s.sysfs_infiniband_entries = copy_csv_c_string(r.sysfs_infiniband_entries_csv);
  s.dev_infiniband_entries = copy_csv_c_string(r.dev_infiniband_entries_csv);
  s.env_rdmav_drivers = copy_optional_c_string(r.env_rdmav_drivers);
  s.env_ibv_drivers = copy_optional_c_string(r.env_ibv_drivers);
  s.env_ld_library_path = copy_optional_c_string(r.env_ld_library_path);
  return s;
}

std::expected<RdmaProbeSnapshot, RdmaProbeCallError> probe_rdma_snapshot() {
  ProbeRecord record;
  // After a failure the record owns nothing and is not handed back.
  if (const auto rc = record.take(); rc != 0) return std::unexpected(RdmaProbeCallError{rc});
  auto snapshot = probe_snapshot_from_c(record.get());
  snapshot.runtime_snapshot = capture_rdma_runtime_snapshot();
  return snapshot;
}

}  // namespace varnok_cxx::rdma_probe
