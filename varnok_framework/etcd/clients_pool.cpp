#include "varnok_framework/etcd/clients_pool.h"

#include <limits>
#include <mutex>

#include "varnok_framework/panic.h"

namespace varnok_framework {
namespace {

// The connect itself sends nothing; running it here ties the client's life to no caller's runtime.
Task<etcd::Result<etcd::Client>> connect(std::vector<std::string> endpoints) {
  co_return etcd::Client::connect(endpoints);
}

}  // namespace

size_t EndpointListHash::operator()(const std::vector<std::string>& list) const noexcept {
  size_t h = list.size();
  for (const auto& s : list) h = h * 1099511628211ULL ^ std::hash<std::string>{}(s);
  return h;
}

Task<etcd::Result<PooledEtcdClientSnapshot>> EtcdClientPoolEntry::snapshot(
    PooledEtcdClient pooled) const {
  {
    auto read = co_await lock->read();
    if (slot.client) co_return PooledEtcdClientSnapshot(*slot.client, pooled, slot.generation);
  }
  auto write = co_await lock->write();
  if (slot.client) co_return PooledEtcdClientSnapshot(*slot.client, pooled, slot.generation);

  auto joined = co_await etcd_clients_pool_runtime().spawn(connect(endpoints)).async_join();
  if (!joined) {
    co_return std::unexpected(etcd::EtcdError::with_cause(
        "etcd clients pool runtime task stopped",
        etcd::EtcdError(etcd::EtcdErrorKind::Message, joined.error().to_string())));
  }
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  if (slot.generation == std::numeric_limits<uint64_t>::max()) {
    panic("etcd client pool generation overflow");
  }
  slot.generation += 1;
  slot.client = **joined;
  co_return PooledEtcdClientSnapshot(std::move(**joined), std::move(pooled), slot.generation);
}

Task<bool> EtcdClientPoolEntry::invalidate_generation(uint64_t generation) const {
  auto write = co_await lock->write();
  if (!slot.client || slot.generation != generation) co_return false;
  slot.client.reset();
  co_return true;
}

Task<etcd::Result<etcd::Client>> PooledEtcdClient::client() const {
  auto snap = co_await snapshot();
  if (!snap) co_return std::unexpected(std::move(snap.error()));
  co_return std::move(snap->client);
}

Task<etcd::Result<PooledEtcdClientSnapshot>> PooledEtcdClient::snapshot() const {
  // The copy keeps the entry alive while this call waits.
  PooledEtcdClient self = *this;
  const EtcdClientPoolEntry& entry = *self.entry_;
  co_return co_await entry.snapshot(std::move(self));
}

Task<bool> PooledEtcdClientSnapshot::invalidate() const {
  PooledEtcdClient keep = pooled;
  co_return co_await keep.entry_->invalidate_generation(generation);
}

PooledEtcdClient EtcdClientsPool::acquire(std::vector<std::string> endpoints) {
  auto key = endpoints;
  auto [entry, created] = map_.get_or_init_with(
      std::move(key), [&endpoints] { return EtcdClientPoolEntry(std::move(endpoints)); });
  (void)created;
  return PooledEtcdClient(std::move(entry));
}

EtcdClientsPool& etcd_clients_pool() {
  static EtcdClientsPool* pool = new EtcdClientsPool();  // lives until the process ends
  return *pool;
}

Runtime& etcd_clients_pool_runtime() {
  static std::mutex mu;
  static auto* runtime = new std::shared_ptr<Runtime>();  // never shut down, never destroyed
  std::lock_guard lock(mu);
  if (!*runtime) {
    try {
      *runtime = Runtime::create({.name = "varnok-etcd-client-pool", .worker_threads = 1});
    } catch (const std::exception& e) {
      panic(std::string("failed to build etcd clients pool runtime: ") + e.what());
    }
  }
  return **runtime;
}

}  // namespace varnok_framework
