// AMapLock: an async mutex per key, created unlocked on first look-up. An entry expires when it
// has not been looked up for the idle time given at construction and nobody holds or awaits its
// mutex, so a held guard always keeps its exclusion.
#pragma once

#include <cstddef>
#include <memory>

#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"
#include "varnok_util/idle_cache.h"

namespace varnok_util::map_lock {

template <class K, class Hash = std::hash<K>>
class AMapLock {
 public:
  using Clock = typename IdleCache<K, varnok_framework::AsyncMutex, Hash>::Clock;

  explicit AMapLock(typename Clock::duration idle) : cache_(idle) {}

  // The key's mutex; each look-up restarts the entry's idle time.
  std::shared_ptr<varnok_framework::AsyncMutex> get(const K& key) {
    return cache_.get_or_insert_with(key,
                                     [] { return std::make_shared<varnok_framework::AsyncMutex>(); });
  }

  // Looks the key up and locks its mutex; the guard unlocks when destroyed.
  varnok_framework::Task<varnok_framework::MutexGuard> lock(K key) {
    auto mutex = get(key);
    co_return co_await mutex->lock();
  }

  std::size_t stored_count() const { return cache_.stored_count(); }

 private:
  IdleCache<K, varnok_framework::AsyncMutex, Hash> cache_;
};

}  // namespace varnok_util::map_lock
