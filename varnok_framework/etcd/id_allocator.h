// DistributeIdAllocator: cluster-unique, increasing ids from one counter key in etcd,
// "dist_id_allocator/<prefix>", whose value is the last id handed out in decimal (the first is 1).
// Compare-and-put transactions keep every returned id distinct across tasks and processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "varnok_framework/etcd/client.h"

namespace varnok_framework {

struct DistributeIdAllocator {
  // The next id. Fails when etcd fails, when the stored counter is not a decimal number (handing
  // out ids from 1 again would repeat ids in use), or after 100 lost races.
  etcd::AsyncResult<int64_t> allocate_id() const;

  etcd::Client client;
  std::optional<int64_t> lease_id;  // attached to every write of the counter when set
  std::string prefix;
};

}  // namespace varnok_framework
