// Helpers for the substrate tests: run a task on a runtime with a bound on the wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "varnok_framework/runtime.h"

namespace varnok_framework::testing {

inline constexpr auto kBound = std::chrono::seconds(20);

inline std::shared_ptr<Runtime> make_runtime(size_t workers = 4, std::string name = "test-rt") {
  return Runtime::create({.name = std::move(name), .worker_threads = workers});
}

// Runs `task` on `rt` and returns its value; fails the test when it panics or takes longer than
// the bound.
template <class T>
T run(Runtime& rt, Task<T> task) {
  auto outcome = rt.spawn(timeout(kBound, std::move(task))).join();
  if (!outcome) throw Panic(fmt::format("task failed: {}", outcome.error()));
  if (!*outcome) throw Panic("task did not finish within the bound");
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

}  // namespace varnok_framework::testing
