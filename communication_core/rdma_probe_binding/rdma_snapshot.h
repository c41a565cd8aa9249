// The communication library's only door to libvarnok_rdma_probe: takes one probe snapshot, turns
// the probe's C records into the core's own values (the port snapshots that membership publishes
// and that travel to the Python module), frees the C records, and adds a description of this
// process as the verbs library sees it. Blocking (verbs calls and sysfs reads): run it on a
// blocking worker. No state of its own; any thread may call it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rdma_probe/rdma_probe.h"
#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/membership/member_metadata.h"

namespace varnok_cxx::rdma_probe {

using varnok_davad_contract::member_metadata::RdmaLinkLayer;
using varnok_davad_contract::member_metadata::RdmaPhysState;
using varnok_davad_contract::member_metadata::RdmaPortSnapshot;
using varnok_davad_contract::member_metadata::RdmaPortState;

// This process as the verbs library sees it: identity, namespaces, the environment that steers
// provider loading, and the RDMA-related libraries mapped.
struct RdmaRuntimeSnapshot {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::optional<std::string> exe;
  std::optional<std::string> cwd;
  std::optional<std::string> root;
  std::vector<std::string> cmdline;
  std::vector<std::string> namespace_links;  // "net=net:[4026531840]"
  std::optional<std::string> env_varnok_native_libs_dir;
  std::optional<std::string> env_rdmav_drivers;
  std::optional<std::string> env_ibv_drivers;
  std::optional<std::string> env_ld_library_path;
  std::vector<std::string> relevant_loaded_libraries;  // whole /proc/self/maps lines, sorted
  bool operator==(const RdmaRuntimeSnapshot&) const = default;
};
VARNOK_RECORD(RdmaRuntimeSnapshot, (pid, ppid, exe, cwd, root, cmdline, namespace_links, env_varnok_native_libs_dir,
                                    env_rdmav_drivers, env_ibv_drivers, env_ld_library_path,
                                    relevant_loaded_libraries))

// The result of one probe call.
struct RdmaProbeSnapshot {
  std::vector<RdmaPortSnapshot> ports;
  std::optional<std::string> probe_error;
  std::uint64_t verbs_device_count = 0;
  std::int32_t ibv_get_device_list_device_count_raw = 0;
  bool ibv_get_device_list_returned_null = false;
  std::optional<std::int32_t> ibv_get_device_list_errno;
  std::vector<std::string> verbs_device_names;
  std::vector<std::string> sysfs_infiniband_entries;
  std::vector<std::string> dev_infiniband_entries;
  std::optional<std::string> env_rdmav_drivers;
  std::optional<std::string> env_ibv_drivers;
  std::optional<std::string> env_ld_library_path;
  RdmaRuntimeSnapshot runtime_snapshot;
  bool operator==(const RdmaProbeSnapshot&) const = default;
};

// The probe library could not complete its record.
struct RdmaProbeCallError {
  std::int32_t rc = 0;
  std::string display() const;  // "varnok_rdma_probe_snapshot failed: rc=<rc>"
};

std::expected<RdmaProbeSnapshot, RdmaProbeCallError> probe_rdma_snapshot();
// Never fails: what cannot be read stays absent or empty.
RdmaRuntimeSnapshot capture_rdma_runtime_snapshot();

// ---- conversions (texts are read as UTF-8, invalid sequences replaced by U+FFFD) ---------------

RdmaPortSnapshot port_snapshot_from_c(const varnok_rdma_probe_port_c& port);
// Everything but the runtime snapshot.
RdmaProbeSnapshot probe_snapshot_from_c(const varnok_rdma_probe_result_c& result);
// NULL and empty give absent; no trimming.
std::optional<std::string> copy_optional_c_string(const char* text);
// Split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> copy_csv_c_string(const char* text);
// Trimmed; absent when nothing is left.
std::optional<std::string> trim_to_option(std::string_view text);
// The link's target, trimmed; absent when it cannot be read.
std::optional<std::string> read_link_optional(const char* path);

}  // namespace varnok_cxx::rdma_probe
