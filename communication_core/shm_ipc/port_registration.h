// Internal: a port's entry in its service registry, removed when the last holder lets go (the
// port handle, and for a subscriber every sample it still lends out).
#pragma once

#include "communication_core/shm_ipc/service_registry.h"

#include <memory>

namespace varnok_shm_ipc::detail {

struct PortRegistration {
  std::shared_ptr<ServiceState> service;
  Side side;
  std::uint32_t index;
  UniqueId port;

  static IpcResult<std::shared_ptr<PortRegistration>> create(std::shared_ptr<ServiceState> svc,
                                                             Side side) {
    UniqueId port = UniqueId::random();
    auto index = svc->register_port(side, port);
    if (!index) return std::unexpected(index.error());
    return std::shared_ptr<PortRegistration>(new PortRegistration{std::move(svc), side, *index, port});
  }
  ~PortRegistration() { service->unregister_port(side, index); }
};

}  // namespace varnok_shm_ipc::detail
