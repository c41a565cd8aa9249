// The master's random choices (placement, source ranges, replica draws) share one generator per
// thread.
#pragma once

#include <cstddef>
#include <random>

namespace varnok_kv::master_kv_router {

inline std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// Uniform in [0, n); n > 0.
inline std::size_t random_index(std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(thread_rng());
}

}  // namespace varnok_kv::master_kv_router
