// C interface of libvarnok_rdma_probe: snapshots of the host's RDMA devices and ports.
#pragma once

#define VARNOK_RDMA_PROBE_EXPORT __attribute__((visibility("default")))
