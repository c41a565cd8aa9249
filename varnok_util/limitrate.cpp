#include "varnok_util/limitrate.h"

namespace varnok_util::limitrate {

namespace {
constexpr size_t kSegments = 64;
constexpr auto kForgetAfter = std::chrono::seconds(1800);
}  // namespace

RateLimiter::RateLimiter() : last_fired_(kSegments, kForgetAfter) {}

bool RateLimiter::allow_at(std::string_view key, std::chrono::nanoseconds interval,
                           bool suppress_first, std::chrono::steady_clock::time_point now) {
  bool allowed = false;
  last_fired_.update(key, now, [&](std::optional<std::chrono::steady_clock::time_point>& last) {
    if (!last) {
      last = now;
      allowed = !suppress_first;
      return true;
    }
    const auto elapsed = now > *last ? now - *last : std::chrono::steady_clock::duration::zero();
    if (elapsed < interval) return false;
    last = now;
    allowed = true;
    return true;
  });
  return allowed;
}

bool allow(std::string_view key, std::chrono::nanoseconds interval, bool suppress_first) {
  static RateLimiter limiter;
  return limiter.allow_at(key, interval, suppress_first, std::chrono::steady_clock::now());
}

}  // namespace varnok_util::limitrate
