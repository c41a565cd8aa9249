// Rate limiting of repeated warnings: log only when `allow(key, 30s)` says so.
#pragma once

#include "varnok_util/concurrent_cache.h"

#include <chrono>
#include <string_view>

namespace varnok_util::limitrate {

// A table of the instant each key last fired; keys not fired for 30 minutes are forgotten.
class RateLimiter {
 public:
  RateLimiter();
  // True when the key has not fired within `interval` (recording now); a key seen for the first
  // time fires unless `suppress_first` (its time is recorded either way).
  bool allow_at(std::string_view key, std::chrono::nanoseconds interval, bool suppress_first,
                std::chrono::steady_clock::time_point now);

 private:
  ConcurrentCache<std::chrono::steady_clock::time_point> last_fired_;
};

// The process-wide limiter, on the monotonic clock.
bool allow(std::string_view key, std::chrono::nanoseconds interval, bool suppress_first = false);

}  // namespace varnok_util::limitrate
