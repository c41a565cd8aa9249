// The host's RDMA domains in one listing: every verbs device (one port each) and every EFA
// domain. A listing that finds nothing says why, so that a host without RDMA devices reports an
// empty list with its reasons instead of an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fabric-lib/worker.h"

namespace fabric_lib {

struct DomainDiscovery {
  std::vector<DomainInfo> domains;
  std::vector<std::string> reasons;  // one per listing that found nothing
};

DomainDiscovery discover_domains(uint8_t port = 1, uint8_t gid_index = 0);

}  // namespace fabric_lib
