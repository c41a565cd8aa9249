#include "varnok_util/bridge_allow.h"

#include <limits>

namespace varnok_util {
namespace {
thread_local std::uint32_t t_allow_count = 0;
}  // namespace

BridgeAllowGuard::BridgeAllowGuard() noexcept {
  if (t_allow_count != std::numeric_limits<std::uint32_t>::max()) ++t_allow_count;
}

BridgeAllowGuard::~BridgeAllowGuard() {
  if (t_allow_count != 0) --t_allow_count;
}

bool is_sync_async_bridge_allowed() noexcept { return t_allow_count != 0; }

std::uint32_t sync_async_bridge_allow_count() noexcept { return t_allow_count; }

}  // namespace varnok_util
