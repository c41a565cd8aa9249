// C interface of libvarnok_rdma_probe: one snapshot of the host's RDMA devices and ports as the
// verbs library and sysfs see them, with a diagnostic picture of what the verbs library had to work
// with. The library keeps no state of a snapshot's own: the caller provides the result record, the
// library fills it and owns every array and text it points to until
// varnok_rdma_probe_result_destroy releases them. Both libraries depend on these layouts byte for
// byte (x86-64, natural alignment); they are checked below. Usable from C and C++.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <assert.h>
#endif

#define VARNOK_RDMA_PROBE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// One probed port. Texts are NUL-terminated bytes as verbs and sysfs gave them (no encoding is
// promised); NULL means "not determined" except for `device` and `port_key`, which are never NULL.
typedef struct varnok_rdma_probe_port_c {
  const char* device;                // verbs device name ("" when verbs gave none)
  uint32_t port;                     // counted from 1
  uint32_t reserved0;
  const char* port_key;              // "<device>:<port>"
  const char* netdev;                // the port's network interfaces joined with ","
  const char* pci_bdf;               // e.g. "0000:3b:00.0"
  int64_t pcie_max_bandwidth_mbps;   // 0 when not determined
  int32_t numa_node;                 // -1 when not determined
  int32_t speed_gbps;                // 0 when not determined
  const char* driver;                // kernel driver of the PCI function
  const char* firmware;              // firmware version as sysfs reports it
  uint32_t link_layer;               // 1 InfiniBand, 2 Ethernet, 0 anything else
  uint32_t port_state;               // verbs port state + 1 (5 = ACTIVE); 0 unknown
  uint32_t phys_state;               // physical port state + 1 (6 = link up); 0 unknown
  uint32_t active_mtu_bytes;         // 256..4096; 0 unknown
  uint16_t lid;
  uint16_t reserved1;
  uint32_t gid_count;                // length of the port's GID table
  uint8_t open_ok;                   // always 1 in an emitted record
  uint8_t alloc_pd_ok;               // a protection domain could be allocated on the device
  uint8_t usable;                    // port ACTIVE and alloc_pd_ok
  uint8_t reserved2[5];
  const char* last_error;            // this port's failures joined with "; "
} varnok_rdma_probe_port_c;

// The result of one snapshot. The caller owns the record's storage; the library owns what it
// points to.
typedef struct varnok_rdma_probe_result_c {
  varnok_rdma_probe_port_c* ports;   // `port_count` records, NULL when there is none
  uint64_t port_count;
  const char* error;                 // device-level errors joined with "; "
  uint32_t verbs_device_count;       // the device-list count, 0 when it was negative
  int32_t ibv_get_device_list_device_count_raw;
  uint8_t ibv_get_device_list_returned_null;
  uint8_t reserved0[3];
  int32_t ibv_get_device_list_errno; // 0 when the device-list call succeeded
  const char* verbs_device_names_csv;        // listed device names, list order
  const char* sysfs_infiniband_entries_csv;  // entries of /sys/class/infiniband, sorted
  const char* dev_infiniband_entries_csv;    // entries of /dev/infiniband, sorted
  const char* env_rdmav_drivers;             // trimmed RDMAV_DRIVERS, NULL when unset or blank
  const char* env_ibv_drivers;               // trimmed IBV_DRIVERS
  const char* env_ld_library_path;           // trimmed LD_LIBRARY_PATH
} varnok_rdma_probe_result_c;

// Fills `*out` with a fresh snapshot. 0: the record holds a snapshot (device and port failures are
// reported inside it) and must be handed to varnok_rdma_probe_result_destroy; -1: `out` is NULL
// or the record could not be completed, and it owns nothing (all zero). Blocks on sysfs reads and
// verbs calls; two threads may take snapshots into different records at once.
VARNOK_RDMA_PROBE_EXPORT int32_t varnok_rdma_probe_snapshot(varnok_rdma_probe_result_c* out);

// Releases everything a record filled by varnok_rdma_probe_snapshot owns and zeroes it. NULL, an
// all-zero record and a record already destroyed are ignored; a record this library did not hand
// out (or a copy of one already destroyed) is refused and left untouched.
VARNOK_RDMA_PROBE_EXPORT void varnok_rdma_probe_result_destroy(varnok_rdma_probe_result_c* result);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(sizeof(varnok_rdma_probe_port_c) == 112, "port record is 112 bytes");
static_assert(offsetof(varnok_rdma_probe_port_c, port) == 8, "port");
static_assert(offsetof(varnok_rdma_probe_port_c, port_key) == 16, "port_key");
static_assert(offsetof(varnok_rdma_probe_port_c, netdev) == 24, "netdev");
static_assert(offsetof(varnok_rdma_probe_port_c, pci_bdf) == 32, "pci_bdf");
static_assert(offsetof(varnok_rdma_probe_port_c, pcie_max_bandwidth_mbps) == 40, "pcie_max_bandwidth_mbps");
static_assert(offsetof(varnok_rdma_probe_port_c, numa_node) == 48, "numa_node");
static_assert(offsetof(varnok_rdma_probe_port_c, speed_gbps) == 52, "speed_gbps");
static_assert(offsetof(varnok_rdma_probe_port_c, driver) == 56, "driver");
static_assert(offsetof(varnok_rdma_probe_port_c, firmware) == 64, "firmware");
static_assert(offsetof(varnok_rdma_probe_port_c, link_layer) == 72, "link_layer");
static_assert(offsetof(varnok_rdma_probe_port_c, port_state) == 76, "port_state");
static_assert(offsetof(varnok_rdma_probe_port_c, phys_state) == 80, "phys_state");
static_assert(offsetof(varnok_rdma_probe_port_c, active_mtu_bytes) == 84, "active_mtu_bytes");
static_assert(offsetof(varnok_rdma_probe_port_c, lid) == 88, "lid");
static_assert(offsetof(varnok_rdma_probe_port_c, gid_count) == 92, "gid_count");
static_assert(offsetof(varnok_rdma_probe_port_c, open_ok) == 96, "open_ok");
static_assert(offsetof(varnok_rdma_probe_port_c, alloc_pd_ok) == 97, "alloc_pd_ok");
static_assert(offsetof(varnok_rdma_probe_port_c, usable) == 98, "usable");
static_assert(offsetof(varnok_rdma_probe_port_c, last_error) == 104, "last_error");

static_assert(sizeof(varnok_rdma_probe_result_c) == 88, "result record is 88 bytes");
static_assert(offsetof(varnok_rdma_probe_result_c, port_count) == 8, "port_count");
static_assert(offsetof(varnok_rdma_probe_result_c, error) == 16, "error");
static_assert(offsetof(varnok_rdma_probe_result_c, verbs_device_count) == 24, "verbs_device_count");
static_assert(offsetof(varnok_rdma_probe_result_c, ibv_get_device_list_device_count_raw) == 28, "count_raw");
static_assert(offsetof(varnok_rdma_probe_result_c, ibv_get_device_list_returned_null) == 32, "returned_null");
static_assert(offsetof(varnok_rdma_probe_result_c, ibv_get_device_list_errno) == 36, "errno");
static_assert(offsetof(varnok_rdma_probe_result_c, verbs_device_names_csv) == 40, "verbs_device_names_csv");
static_assert(offsetof(varnok_rdma_probe_result_c, sysfs_infiniband_entries_csv) == 48, "sysfs_entries");
static_assert(offsetof(varnok_rdma_probe_result_c, dev_infiniband_entries_csv) == 56, "dev_entries");
static_assert(offsetof(varnok_rdma_probe_result_c, env_rdmav_drivers) == 64, "env_rdmav_drivers");
static_assert(offsetof(varnok_rdma_probe_result_c, env_ibv_drivers) == 72, "env_ibv_drivers");
static_assert(offsetof(varnok_rdma_probe_result_c, env_ld_library_path) == 80, "env_ld_library_path");
