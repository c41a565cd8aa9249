// get_cluster_lease_id: one etcd lease shared by every process that asks under the same name.
// The first caller grants a lease and publishes its id under "cluster_lease/<name>" (the key is
// attached to that lease, so it goes when the lease expires); later callers reuse the published
// id. A create-if-absent transaction settles races. Keeping the lease alive is the caller's job.
#pragma once

#include <cstdint>
#include <string>

#include "varnok_framework/etcd/client.h"

namespace varnok_framework {

// The shared lease id of `name`. `ttl_seconds` is used only when a new lease is granted. Errors
// name the key; their cause is the etcd, decoding or parse error underneath.
etcd::AsyncResult<int64_t> get_cluster_lease_id(etcd::Client client, std::string name,
                                                int64_t ttl_seconds);

}  // namespace varnok_framework
