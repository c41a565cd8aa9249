// Bounded polling for tests that wait on state another thread or process changes, and settling
// a one-worker runtime for tests that check a task is waiting.
#pragma once

#include <chrono>
#include <thread>
#include <type_traits>

#include "varnok_framework/runtime.h"

namespace varnok_testing {

// Calls `check` every `interval` until it holds (true) or `limit` passes (false).
template <class F>
bool eventually(F&& check, std::chrono::nanoseconds limit = std::chrono::seconds(10),
                std::chrono::nanoseconds interval = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// The same inside a task: the runtime's timer paces the checks, so no worker thread is held.
// `check` returns bool or Task<bool>. Await it into a named local:
// `auto ok = co_await eventually_async([&] { ... });`.
template <class F>
varnok_framework::Task<bool> eventually_async(
    F check, std::chrono::nanoseconds limit = std::chrono::seconds(10),
    std::chrono::nanoseconds interval = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool holds = false;
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, varnok_framework::Task<bool>>) {
      holds = co_await check();
    } else {
      holds = check();
    }
    if (holds) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await varnok_framework::sleep_for(interval);
  }
}

// Returns once every task queued on `rt` before the call has run as far as it can without waiting
// on something else (a lock, a permit, a timer), so that a task still unfinished then is waiting.
// `rt` must have one worker, which runs queued work in order; each empty task sent through it
// lets earlier work take one more hand-off.
inline void settle(varnok_framework::Runtime& rt) {
  if (rt.num_workers() != 1) varnok_framework::panic("settle needs a runtime of one worker");
  for (int i = 0; i < 8; ++i) (void)rt.block_on([]() -> varnok_framework::Task<void> { co_return; }());
}

}  // namespace varnok_testing
