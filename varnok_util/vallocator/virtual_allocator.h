// VirtualAllocator: bookkeeping of the offsets 0..size-1 of one segment, handed out as buddy
// blocks (power-of-two lengths aligned to their length). Thread-safe.
#pragma once

#include "varnok_util/vallocator/frame_allocator.h"

#include <shared_mutex>

namespace varnok_util {

class VirtualAllocator {
 public:
  explicit VirtualAllocator(uint64_t size);

  // (offset, block length); the length is `size` rounded up to a power of two.
  std::expected<std::pair<uint64_t, uint64_t>, AllocError> alloc(uint64_t size);
  // Frees the block at `offset` and gives its length. Free with the length `alloc` gave: a size
  // that rounds to the block's length but differs from it frees the block and still reports
  // DeallocationException; anything else that does not name a block handed out is refused.
  std::expected<uint64_t, AllocError> free(uint64_t offset, uint64_t size);

  uint64_t get_total_size() const;
  uint64_t get_allocated_size() const;

 private:
  mutable std::shared_mutex mutex_;
  FrameAllocator frames_;
};

}  // namespace varnok_util
