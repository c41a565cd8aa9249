#include "varnok_framework/resource_registry.h"

#include <atomic>

#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/notify_state.h"

namespace varnok_framework {

struct ResourceRegistry::Slot {
  std::atomic<bool> ready{false};
  varnok_framework::Notification notify;
};

ResourceRegistry::ResourceRegistry(std::size_t count)
    : count_(count), slots_(std::make_unique<Slot[]>(count)) {}

ResourceRegistry::~ResourceRegistry() = default;

ResourceRegistry::Slot& ResourceRegistry::slot(std::size_t idx) const {
  if (idx >= count_) panic(fmt::format("resource idx out of range: idx={}, len={}", idx, count_));
  return slots_[idx];
}

void ResourceRegistry::mark_ready(std::size_t idx) {
  Slot& s = slot(idx);
  if (!s.ready.exchange(true, std::memory_order_acq_rel)) s.notify.notify_waiters();
}

bool ResourceRegistry::is_ready(std::size_t idx) const {
  return slot(idx).ready.load(std::memory_order_acquire);
}

Task<void> ResourceRegistry::wait_ready(std::size_t idx) const {
  const Slot& s = slot(idx);
  co_await varnok_framework::wait_until(s.notify,
                                   [&s] { return s.ready.load(std::memory_order_acquire); });
}

}  // namespace varnok_framework
