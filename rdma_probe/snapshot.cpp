#include "rdma_probe/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "rdma_probe/device_probe.h"
#include "rdma_probe/sysfs_text.h"

namespace varnok_rdma_probe {

namespace {

using Result = varnok_rdma_probe_result_c;

char* dup_string(const ProbeHost& host, std::string_view text) {
  auto* copy = static_cast<char*>(host.malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Copies a present text into a NULL field; false when the copy cannot be allocated.
bool copy_text(const ProbeHost& host, const char*& field, const std::optional<std::string>& text) {
  if (!text) return true;
  field = dup_string(host, *text);
  return field != nullptr;
}

void free_text(const char* text) { std::free(const_cast<char*>(text)); }

// Frees everything the record points to and zeroes it.
void release_contents(Result& r) {
  for (std::uint64_t i = 0; r.ports != nullptr && i < r.port_count; ++i) {
    const auto& p = r.ports[i];
    for (const char* text : {p.device, p.port_key, p.netdev, p.pci_bdf, p.driver, p.firmware, p.last_error}) {
      free_text(text);
    }
  }
  std::free(r.ports);
  for (const char* text : {r.error, r.verbs_device_names_csv, r.sysfs_infiniband_entries_csv, r.dev_infiniband_entries_csv,
                           r.env_rdmav_drivers, r.env_ibv_drivers, r.env_ld_library_path}) {
    free_text(text);
  }
  std::memset(&r, 0, sizeof r);
}

bool owns_nothing(const Result& r) {
  return r.ports == nullptr && r.error == nullptr && r.verbs_device_names_csv == nullptr &&
         r.sysfs_infiniband_entries_csv == nullptr && r.dev_infiniband_entries_csv == nullptr &&
         r.env_rdmav_drivers == nullptr && r.env_ibv_drivers == nullptr && r.env_ld_library_path == nullptr;
}

// The records handed out and not destroyed yet. Destroy frees a record only when it is one of
// them, so each is freed once, and a record from elsewhere (or a copy of one destroyed already)
// is refused instead of handing foreign pointers to free.
//
// Both statics are destroyed trivially, so a thread of the process may still hand out or destroy
// a record while the process exits; the list is allocated while records are out and freed with
// the last one, so nothing is left behind when the library is unloaded.
class IssuedRecords {
 public:
  static void add(const Result& r) {
    std::lock_guard lock(mu_);
    if (records_ == nullptr) records_ = new std::vector<Result>;
    records_->push_back(r);
  }
  // True when `r` was handed out; it is forgotten then.
  static bool take(const Result& r) {
    std::lock_guard lock(mu_);
    if (records_ == nullptr) return false;
    const auto it = std::find_if(records_->begin(), records_->end(),
                                 [&](const Result& issued) { return std::memcmp(&issued, &r, sizeof r) == 0; });
    if (it == records_->end()) return false;
    records_->erase(it);
    if (records_->empty()) {
      delete records_;
      records_ = nullptr;
    }
    return true;
  }

 private:
  static_assert(std::is_trivially_destructible_v<std::mutex>);
  static inline std::mutex mu_;
  static inline std::vector<Result>* records_ = nullptr;
};

// The record being built; everything copied into it is released unless it is handed out.
class PendingRecord {
 public:
  PendingRecord() { std::memset(&record_, 0, sizeof record_); }
  ~PendingRecord() {
    if (!handed_out_) release_contents(record_);
  }
  PendingRecord(const PendingRecord&) = delete;
  PendingRecord& operator=(const PendingRecord&) = delete;

  Result& get() { return record_; }
  void hand_out(Result& out) {
    if (!owns_nothing(record_)) IssuedRecords::add(record_);
    out = record_;
    handed_out_ = true;
  }

 private:
  Result record_;
  bool handed_out_ = false;
};

class DeviceList {
 public:
  DeviceList(VerbsApi& verbs, ibv_device** list) : verbs_(verbs), list_(list) {}
  ~DeviceList() { reset(); }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  ibv_device** get() const { return list_; }
  void reset() {
    if (list_ != nullptr) verbs_.free_device_list(list_);
    list_ = nullptr;
  }

 private:
  VerbsApi& verbs_;
  ibv_device** list_;
};

bool copy_ports(const ProbeHost& host, Result& r, const std::vector<PortRecord>& ports) {
  if (ports.empty()) return true;
  auto* array = static_cast<varnok_rdma_probe_port_c*>(host.calloc(ports.size(), sizeof(varnok_rdma_probe_port_c)));
  if (array == nullptr) return false;
  r.ports = array;
  r.port_count = ports.size();
  const auto optional = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const PortRecord& p = ports[i];
    varnok_rdma_probe_port_c& c = array[i];
    if (!copy_text(host, c.device, p.device) || !copy_text(host, c.port_key, p.port_key) ||
        !copy_text(host, c.netdev, optional(p.netdev)) || !copy_text(host, c.pci_bdf, optional(p.pci_bdf)) ||
        !copy_text(host, c.driver, optional(p.driver)) || !copy_text(host, c.firmware, optional(p.firmware)) ||
        !copy_text(host, c.last_error, optional(p.last_error))) {
      return false;
    }
    c.port = p.port;
    c.pcie_max_bandwidth_mbps = p.pcie_max_bandwidth_mbps;
    c.numa_node = p.numa_node;
    c.speed_gbps = p.speed_gbps;
    c.link_layer = p.link_layer;
    c.port_state = p.port_state;
    c.phys_state = p.phys_state;
    c.active_mtu_bytes = p.active_mtu_bytes;
    c.lid = p.lid;
    c.gid_count = p.gid_count;
    c.open_ok = p.open_ok;
    c.alloc_pd_ok = p.alloc_pd_ok;
    c.usable = p.usable;
  }
  return true;
}

std::int32_t fill_snapshot(const ProbeHost& host, Result& out) {
  PendingRecord pending;
  Result& r = pending.get();
  int count = 0;
  errno = 0;
  DeviceList list(*host.verbs, host.verbs->get_device_list(&count));
  // Kept now: the directory reads below may change errno.
  const int list_errno = errno;
  r.ibv_get_device_list_device_count_raw = count;
  std::vector<std::string> names;
  if (list.get() == nullptr) {
    r.ibv_get_device_list_returned_null = 1;
    r.ibv_get_device_list_errno = list_errno;
  } else {
    for (std::size_t i = 0; list.get()[i] != nullptr; ++i) {
      const char* name = host.verbs->get_device_name(list.get()[i]);
      if (name != nullptr && *name != '\0') names.emplace_back(name);
    }
  }
  if (!materialize_probe_diagnostics(host, r, count < 0 ? 0u : static_cast<std::uint32_t>(count), names)) return -1;

  std::string errors;
  if (list.get() == nullptr) {
    errors = "ibv_get_device_list failed: " + reason_text(list_errno);
  } else {
    const auto ports = probe_devices(*host.verbs, host.root, list.get(), errors);
    list.reset();
    if (!copy_ports(host, r, ports)) return -1;
  }
  if (!errors.empty() && !copy_text(host, r.error, errors)) return -1;
  pending.hand_out(out);
  return 0;
}

}  // namespace

ProbeHost system_host() {
  ProbeHost host;
  host.verbs = &libibverbs();
  host.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  host.malloc = [](std::size_t size) { return std::malloc(size); };
  host.calloc = [](std::size_t n, std::size_t size) { return std::calloc(n, size); };
  return host;
}

std::int32_t take_snapshot(const ProbeHost& host, Result* out) {
  if (out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  try {
    return fill_snapshot(host, *out);
  } catch (...) {
    // Working storage could not be allocated: reported like a failed copy, with nothing owned.
    return -1;
  }
}

void destroy_result(Result* result) {
  if (result == nullptr) return;
  if (owns_nothing(*result)) {
    std::memset(result, 0, sizeof *result);
    return;
  }
  if (!IssuedRecords::take(*result)) return;
  release_contents(*result);
}

std::optional<std::string> read_env_var(const ProbeHost& host, const char* name) {
  const char* value = host.getenv(name);
  if (value == nullptr) return std::nullopt;
  auto trimmed = trim_copy(value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool materialize_probe_diagnostics(const ProbeHost& host, Result& out, std::uint32_t device_count,
                                   const std::vector<std::string>& device_names) {
  out.verbs_device_count = device_count;
  return copy_text(host, out.verbs_device_names_csv, join_csv(device_names)) &&
         copy_text(host, out.sysfs_infiniband_entries_csv,
                   join_csv(read_dir_entry_names(host.root + "/sys/class/infiniband"))) &&
         copy_text(host, out.dev_infiniband_entries_csv, join_csv(read_dir_entry_names(host.root + "/dev/infiniband"))) &&
         copy_text(host, out.env_rdmav_drivers, read_env_var(host, "RDMAV_DRIVERS")) &&
         copy_text(host, out.env_ibv_drivers, read_env_var(host, "IBV_DRIVERS")) &&
         copy_text(host, out.env_ld_library_path, read_env_var(host, "LD_LIBRARY_PATH"));
}

}  // namespace varnok_rdma_probe
