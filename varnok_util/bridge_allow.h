// Per-thread bridge-allow count and the guarded blocking spawn. A thread that belongs to a
// runtime may use the sync-to-async bridge only while its count is raised; every closure that
// async code hands to the blocking pool through `spawn_blocking` raises it. The count is a
// thread_local of this static library, so each deliverable keeps its own.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"

namespace varnok_util {

// Raises the calling thread's count (saturating) for its lifetime; scoped, not movable.
class BridgeAllowGuard {
 public:
  BridgeAllowGuard() noexcept;
  ~BridgeAllowGuard();
  BridgeAllowGuard(const BridgeAllowGuard&) = delete;
  BridgeAllowGuard& operator=(const BridgeAllowGuard&) = delete;
};

bool is_sync_async_bridge_allowed() noexcept;
// The calling thread's count (tests and diagnostics).
std::uint32_t sync_async_bridge_allow_count() noexcept;

// Runs f on the calling thread with the count raised; f and its captured state are destroyed
// before the guard, also when f throws.
template <class F>
decltype(auto) with_sync_async_bridge_allowed(F&& f) {
  BridgeAllowGuard guard;
  auto owned = std::forward<F>(f);
  if constexpr (std::is_void_v<std::invoke_result_t<decltype(owned)&>>) {
    std::invoke(owned);
  } else {
    return std::invoke(owned);
  }
}

// Submits f to the blocking pool of the runtime current on the calling thread, wrapped so that it
// runs with the bridge allowed. Panics when the thread has no current runtime.
template <class F>
auto spawn_blocking(F f) {
  auto* runtime = varnok_framework::Runtime::current();
  if (runtime == nullptr) varnok_framework::panic("spawn_blocking called outside of a runtime");
  return runtime->spawn_blocking(
      [f = std::move(f)]() mutable { return with_sync_async_bridge_allowed(std::move(f)); });
}

}  // namespace varnok_util
