#include "varnok_kv/master/allocation.h"

namespace varnok_kv::master_seg_manager {

std::expected<AllocationPtr, varnok_util::AllocError> Allocation::allocate(std::shared_ptr<OneSegAllocator> segment,
                                                                           std::uint64_t size) {
  auto granted = segment->allocator.alloc(size);
  if (!granted) return std::unexpected(std::move(granted.error()));
  if (granted->second < size) {
    // Give the short block back before reporting it.
    (void)segment->allocator.free(granted->first, granted->second);
    return std::unexpected(varnok_util::AllocError{
        varnok_util::AllocErrorCode::AllocationFailed,
        fmt::format("Allocated size {} is less than requested size {}", granted->second, size)});
  }
  return AllocationPtr(new Allocation(std::move(segment), granted->first, size, granted->second));
}

Allocation::~Allocation() {
  std::move_only_function<void()> callback;
  {
    std::lock_guard lock(on_drop_mu_);
    callback = std::move(on_drop_);
  }
  if (callback) callback();
  (void)segment_->allocator.free(offset_, allocated_size_);
}

void Allocation::set_on_drop(std::move_only_function<void()> callback) {
  std::move_only_function<void()> replaced;
  std::lock_guard lock(on_drop_mu_);
  replaced = std::exchange(on_drop_, std::move(callback));
  // `replaced` is destroyed after the lock is released (declared before the guard).
}

}  // namespace varnok_kv::master_seg_manager
