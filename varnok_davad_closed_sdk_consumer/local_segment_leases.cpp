#include "varnok_davad_closed_sdk_consumer/local_segment_leases.h"

#include <fmt/format.h>

namespace varnok_davad_closed_sdk_consumer {

Task<std::uint64_t> ClosedLocalSegmentLeaseRegistry::insert_boxed(std::unique_ptr<AnyLease> lease) {
  const std::uint64_t handle = next_handle_.fetch_add(1, std::memory_order_relaxed);
  std::unique_ptr<AnyLease> displaced;
  {
    auto guard = co_await lock_->lock();
    auto& slot = leases_[handle];
    displaced = std::exchange(slot, std::move(lease));
  }
  co_return handle;
}

Task<std::unique_ptr<ClosedLocalSegmentLeaseRegistry::AnyLease>> ClosedLocalSegmentLeaseRegistry::remove(
    std::uint64_t handle) {
  auto guard = co_await lock_->lock();
  auto node = leases_.extract(handle);
  co_return node.empty() ? nullptr : std::move(node.mapped());
}

Task<void> ClosedLocalSegmentLeaseRegistry::drop_handle(std::uint64_t handle) {
  auto pending = remove(handle);
  co_await std::move(pending);  // the lease, if any, is released here
}

std::string ClosedLocalSegmentLeaseRegistry::not_found_text(std::uint64_t handle) {
  return fmt::format("closed sdk local segment lease handle {} not found", handle);
}

std::string ClosedLocalSegmentLeaseRegistry::unexpected_type_text(std::uint64_t handle) {
  return fmt::format("closed sdk local segment lease handle {} has unexpected runtime guard type", handle);
}

}  // namespace varnok_davad_closed_sdk_consumer
