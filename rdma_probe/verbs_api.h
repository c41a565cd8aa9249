// The verbs calls the probe makes, behind one seam: the library runs over libibverbs, the tests
// over a fake with devices of their choosing. A failing call leaves its reason in errno, as
// libibverbs does.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>

namespace varnok_rdma_probe {

class VerbsApi {
 public:
  virtual ~VerbsApi() = default;
  // NULL-terminated; NULL on failure. Writes the device count to `*num_devices`.
  virtual ibv_device** get_device_list(int* num_devices) = 0;
  virtual void free_device_list(ibv_device** list) = 0;
  virtual const char* get_device_name(ibv_device* device) = 0;
  virtual ibv_context* open_device(ibv_device* device) = 0;
  virtual void close_device(ibv_context* context) = 0;
  virtual int query_device(ibv_context* context, ibv_device_attr* attr) = 0;
  virtual ibv_pd* alloc_pd(ibv_context* context) = 0;
  virtual void dealloc_pd(ibv_pd* pd) = 0;
  virtual int query_port(ibv_context* context, std::uint8_t port, ibv_port_attr* attr) = 0;
};

// The process's libibverbs.
VerbsApi& libibverbs();

}  // namespace varnok_rdma_probe
