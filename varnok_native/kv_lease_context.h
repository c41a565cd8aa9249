// The KV lease context: how the process's lease manager allocates and renews the KV store's own
// client leases through one KvClient. It holds the client's runtime, its identity as a lease
// backend and two callables that run the lease calls through the client's framework. Each
// callable, and each operation it returns, keeps the framework alive, but not the client open:
// after `close`, the operations fail with the framework's errors.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "varnok_framework/runtime.h"
#include "varnok_framework/task.h"
#include "varnok_native/py/error.h"

namespace varnok_native {

// A lease backend's identity: the KV client of a cluster (the etcd kind comes with the lease
// manager).
struct LeaseBackendUid {
  std::string cluster_name;
  std::string instance_key;
  bool operator==(const LeaseBackendUid&) const = default;
};

struct KvLeaseContext {
  using Allocate = std::function<varnok_framework::Task<std::expected<std::int64_t, std::string>>(std::int64_t ttl_seconds)>;
  using Keepalive = std::function<varnok_framework::Task<std::expected<void, std::string>>(std::int64_t lease_id)>;

  std::shared_ptr<varnok_framework::Runtime> runtime;
  LeaseBackendUid backend;
  // "Varnok KV lease TTL must be positive: {ttl}" without contacting the master, or "Varnok KV
  // lease allocation failed: {KV error}".
  Allocate allocate;
  // "Varnok KV lease keepalive failed: {KV error}".
  Keepalive keepalive;
};

// RuntimeError "KvClient is closing" / "KvClient is closed" / "KvClient runtime is missing", or
// TypeError for an object that is not a KvClient. Does not block; the interpreter lock is held.
std::expected<KvLeaseContext, py::PyError> new_varnok_kv_lease_context(PyObject* client);

}  // namespace varnok_native
