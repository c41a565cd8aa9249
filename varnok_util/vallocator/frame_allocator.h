// FrameAllocator: the buddy core of the range allocator (no locking). Blocks are powers of two
// aligned to their length; among blocks of the smallest sufficient order the lowest offset wins,
// and freed blocks merge with free buddies. Every block handed out is remembered, so a free of a
// block that is not out (never handed out, already freed, or with another length) is refused and
// changes nothing.
#pragma once

#include "varnok_util/vallocator/alloc_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnok_util {

class FrameAllocator {
 public:
  static constexpr int kOrders = 64;

  // Adds the free range [start, end) as aligned power-of-two blocks.
  void add_frame(uint64_t start, uint64_t end);
  // (offset, length) of a block of at least `count` units, or nullopt when none is free.
  std::optional<std::pair<uint64_t, uint64_t>> alloc(uint64_t count);
  // Frees the block at `offset` whose length is `count` rounded up; gives that length.
  std::expected<uint64_t, AllocError> dealloc(uint64_t offset, uint64_t count);

  uint64_t allocated() const { return allocated_; }
  uint64_t total() const { return total_; }
  // The free blocks as (offset, length), by order then offset.
  std::vector<std::pair<uint64_t, uint64_t>> free_blocks() const;

 private:
  bool inside_free_block(uint64_t offset) const;

  std::array<std::set<uint64_t>, kOrders> free_;
  std::unordered_map<uint64_t, uint8_t> handed_out_;  // offset -> order
  uint64_t allocated_ = 0;
  uint64_t total_ = 0;
};

// The order of `count` rounded up to a power of two (0 and 1 give 0), or nullopt above 2^63.
std::optional<int> block_order(uint64_t count);

}  // namespace varnok_util
