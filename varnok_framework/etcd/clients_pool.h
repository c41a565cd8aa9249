// EtcdClientsPool: the process-wide pool of etcd clients, one lazily connected client per endpoint
// list, shared by every holder of that list.
//
//   PooledEtcdClient pooled = etcd_clients_pool().acquire({"127.0.0.1:2379"});  // no I/O
//   auto client = co_await pooled.client();        // connects on first need, on the pool runtime
//   auto snap = co_await pooled.snapshot();        // client + its generation
//   if (call on snap->client failed) co_await snap->invalidate();  // next caller reconnects
//
// Lists are keys as given: not trimmed, sorted or de-duplicated. Dropping the last handle and
// snapshot of a list forgets its client. The connect runs on the pool's own runtime (one worker,
// "varnok-etcd-client-pool"), built on the first connect of the process and never shut down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnok_framework/etcd/client.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"
#include "varnok_framework/auto_clean_map.h"

namespace varnok_framework {

struct EtcdClientSlot {
  std::optional<etcd::Client> client;
  uint64_t generation = 0;  // successful connects of the entry; a stored client has >= 1
};

class PooledEtcdClientSnapshot;
class PooledEtcdClient;

// One per distinct endpoint list in use.
struct EtcdClientPoolEntry {
  explicit EtcdClientPoolEntry(std::vector<std::string> endpoints_)
      : endpoints(std::move(endpoints_)) {}

  Task<etcd::Result<PooledEtcdClientSnapshot>> snapshot(PooledEtcdClient pooled) const;
  // Empties the slot when it still holds the client of `generation`; true when this call did.
  Task<bool> invalidate_generation(uint64_t generation) const;

  std::vector<std::string> endpoints;
  std::shared_ptr<RwLock> lock = std::make_shared<RwLock>();  // fair; guards `slot`
  mutable EtcdClientSlot slot;
};

struct EndpointListHash {
  size_t operator()(const std::vector<std::string>& list) const noexcept;
};

using EtcdClientPoolMap = varnok_framework::auto_clean_map::AutoCleanMap<std::vector<std::string>,
                                                                    EtcdClientPoolEntry, EndpointListHash>;

// The handle users keep; cheap to copy (no I/O, no lock).
class PooledEtcdClient {
 public:
  const std::vector<std::string>& endpoints() const { return entry_->endpoints; }
  // The entry's connected client; connects when there is none.
  Task<etcd::Result<etcd::Client>> client() const;
  // The client with the generation it was taken at, for a later invalidate.
  Task<etcd::Result<PooledEtcdClientSnapshot>> snapshot() const;
  // True when both handles name one pool entry.
  bool same_entry(const PooledEtcdClient& other) const { return &*entry_ == &*other.entry_; }

 private:
  friend class EtcdClientsPool;
  friend class PooledEtcdClientSnapshot;
  explicit PooledEtcdClient(EtcdClientPoolMap::Entry entry) : entry_(std::move(entry)) {}
  EtcdClientPoolMap::Entry entry_;
};

class PooledEtcdClientSnapshot {
 public:
  PooledEtcdClientSnapshot(etcd::Client client, PooledEtcdClient pooled, uint64_t generation)
      : client(std::move(client)), pooled(std::move(pooled)), generation(generation) {}

  // Drops exactly this snapshot's client from the pool (never a newer one); true when it did.
  Task<bool> invalidate() const;

  etcd::Client client;
  PooledEtcdClient pooled;  // keeps the entry alive
  uint64_t generation;
};

class EtcdClientsPool {
 public:
  // Never fails, sends nothing and does not connect.
  PooledEtcdClient acquire(std::vector<std::string> endpoints);

 private:
  EtcdClientPoolMap map_;
};

// The process-wide pool, created on first use and never destroyed.
EtcdClientsPool& etcd_clients_pool();
// The pool runtime, built on the first connect; panics when it cannot be built.
Runtime& etcd_clients_pool_runtime();

}  // namespace varnok_framework
