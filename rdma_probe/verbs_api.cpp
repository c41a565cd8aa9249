#include "rdma_probe/verbs_api.h"

namespace varnok_rdma_probe {

namespace {

class Libibverbs final : public VerbsApi {
 public:
  ibv_device** get_device_list(int* num_devices) override { return ::ibv_get_device_list(num_devices); }
  void free_device_list(ibv_device** list) override { ::ibv_free_device_list(list); }
  const char* get_device_name(ibv_device* device) override { return ::ibv_get_device_name(device); }
  ibv_context* open_device(ibv_device* device) override { return ::ibv_open_device(device); }
  void close_device(ibv_context* context) override { ::ibv_close_device(context); }
  int query_device(ibv_context* context, ibv_device_attr* attr) override { return ::ibv_query_device(context, attr); }
  ibv_pd* alloc_pd(ibv_context* context) override { return ::ibv_alloc_pd(context); }
  void dealloc_pd(ibv_pd* pd) override { ::ibv_dealloc_pd(pd); }
  int query_port(ibv_context* context, std::uint8_t port, ibv_port_attr* attr) override {
    return ibv_query_port(context, port, attr);
  }
};

}  // namespace

VerbsApi& libibverbs() {
  static Libibverbs verbs;
  return verbs;
}

}  // namespace varnok_rdma_probe
