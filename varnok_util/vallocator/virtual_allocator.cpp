#include "varnok_util/vallocator/virtual_allocator.h"

#include <mutex>

namespace varnok_util {

VirtualAllocator::VirtualAllocator(uint64_t size) { frames_.add_frame(0, size); }

std::expected<std::pair<uint64_t, uint64_t>, AllocError> VirtualAllocator::alloc(uint64_t size) {
  if (size == 0) {
    return std::unexpected(
        AllocError{AllocErrorCode::InvalidSize, fmt::format("Invalid allocation size: {}", size)});
  }
  std::unique_lock lock(mutex_);
  const auto block = frames_.alloc(size);
  if (!block) return std::unexpected(AllocError{AllocErrorCode::OutOfMemory, "Out of memory"});
  return *block;
}

std::expected<uint64_t, AllocError> VirtualAllocator::free(uint64_t offset, uint64_t size) {
  if (size == 0) {
    return std::unexpected(
        AllocError{AllocErrorCode::InvalidSize, fmt::format("Invalid free size: {}", size)});
  }
  std::unique_lock lock(mutex_);
  auto freed = frames_.dealloc(offset, size);
  if (!freed) return freed;
  if (*freed != size) {
    return std::unexpected(AllocError{
        AllocErrorCode::DeallocationException,
        fmt::format("Freed size {} is not equal to requested size {}", *freed, size)});
  }
  return *freed;
}

uint64_t VirtualAllocator::get_total_size() const {
  std::shared_lock lock(mutex_);
  return frames_.total();
}

uint64_t VirtualAllocator::get_allocated_size() const {
  std::shared_lock lock(mutex_);
  return frames_.allocated();
}

}  // namespace varnok_util
