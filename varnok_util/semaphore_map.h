// SemaphoreMap: a counting semaphore per key, created on first use with the map's permit count.
// `acquire` waits (suspending the task, FIFO) for one permit of the key. An entry expires only
// when it is idle: not looked up for the idle time (120 s by default) and no permit of it held or
// awaited, so a held permit always keeps its exclusion.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"
#include "varnok_util/idle_cache.h"

namespace varnok_util::semaphore_map {

template <class K = std::string, class Hash = std::hash<K>>
class SemaphoreMap {
 public:
  static constexpr std::chrono::seconds kDefaultIdle{120};

  explicit SemaphoreMap(std::size_t permits_per_key,
                        IdleCache<K, varnok_framework::Semaphore, Hash>::Clock::duration idle =
                            kDefaultIdle)
      : permits_(permits_per_key), cache_(idle) {}

  // One permit of the key; it keeps the semaphore alive and gives the permit back when destroyed.
  varnok_framework::Task<varnok_framework::SemaphorePermit> acquire(K key) {
    auto semaphore = cache_.get_or_insert_with(
        key, [this] { return std::make_shared<varnok_framework::Semaphore>(permits_); });
    auto permit = co_await semaphore->acquire();
    // The map never closes its semaphores.
    if (!permit) varnok_framework::panic("SemaphoreMap: acquire should never fail");
    co_return std::move(*permit);
  }

  std::size_t stored_count() const { return cache_.stored_count(); }

 private:
  std::size_t permits_;
  IdleCache<K, varnok_framework::Semaphore, Hash> cache_;
};

}  // namespace varnok_util::semaphore_map
