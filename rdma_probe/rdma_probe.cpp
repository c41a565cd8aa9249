// The two exports of libvarnok_rdma_probe, over the host's libibverbs, sysfs and environment.
#include "rdma_probe/rdma_probe.h"

#include <cstring>

#include "rdma_probe/snapshot.h"

extern "C" {

int32_t varnok_rdma_probe_snapshot(varnok_rdma_probe_result_c* out) {
  if (out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  try {
    return varnok_rdma_probe::take_snapshot(varnok_rdma_probe::system_host(), out);
  } catch (...) {
    return -1;
  }
}

void varnok_rdma_probe_result_destroy(varnok_rdma_probe_result_c* result) {
  varnok_rdma_probe::destroy_result(result);
}

}  // extern "C"
