// Bounded polling for tests that wait on state another thread or process changes.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace varnok_testing
