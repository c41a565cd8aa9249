#include "varnok_util/vallocator/frame_allocator.h"

#include <bit>

namespace varnok_util {

std::string_view alloc_error_code_name(AllocErrorCode code) {
  switch (code) {
    case AllocErrorCode::Success: return "Success";
    case AllocErrorCode::OutOfMemory: return "OutOfMemory";
    case AllocErrorCode::InvalidSize: return "InvalidSize";
    case AllocErrorCode::InvalidPointer: return "InvalidPointer";
    case AllocErrorCode::DoubleFree: return "DoubleFree";
    case AllocErrorCode::InvalidAddress: return "InvalidAddress";
    case AllocErrorCode::NewException: return "NewException";
    case AllocErrorCode::DeallocationException: return "DeallocationException";
    case AllocErrorCode::DeallocationUnknownException: return "DeallocationUnknownException";
    case AllocErrorCode::AllocationFailed: return "AllocationFailed";
    case AllocErrorCode::AllocationException: return "AllocationException";
    case AllocErrorCode::AllocationUnknownException: return "AllocationUnknownException";
    case AllocErrorCode::SizeNotAligned: return "SizeNotAligned";
    case AllocErrorCode::InvalidCode: break;
  }
  return "InvalidCode";
}

std::optional<int> block_order(uint64_t count) {
  if (count <= 1) return 0;
  if (count > (uint64_t{1} << 63)) return std::nullopt;
  return std::countr_zero(std::bit_ceil(count));
}

void FrameAllocator::add_frame(uint64_t start, uint64_t end) {
  uint64_t sum = 0;
  while (start < end) {
    uint64_t len = std::bit_floor(end - start);
    if (start != 0) len = std::min(len, start & (~start + 1));
    free_[std::countr_zero(len)].insert(start);
    sum += len;
    start += len;
  }
  total_ += sum;
}

std::optional<std::pair<uint64_t, uint64_t>> FrameAllocator::alloc(uint64_t count) {
  const std::optional<int> order = block_order(count);
  if (!order) return std::nullopt;
  int i = *order;
  while (i < kOrders && free_[i].empty()) ++i;
  if (i == kOrders) return std::nullopt;
  for (int j = i; j > *order; --j) {
    const uint64_t b = *free_[j].begin();
    free_[j].erase(free_[j].begin());
    free_[j - 1].insert(b + (uint64_t{1} << (j - 1)));
    free_[j - 1].insert(b);
  }
  const uint64_t block = *free_[*order].begin();
  free_[*order].erase(free_[*order].begin());
  const uint64_t len = uint64_t{1} << *order;
  handed_out_.emplace(block, static_cast<uint8_t>(*order));
  allocated_ += len;
  return std::pair{block, len};
}

bool FrameAllocator::inside_free_block(uint64_t offset) const {
  for (int k = 0; k < kOrders; ++k) {
    const uint64_t start = offset & ~((uint64_t{1} << k) - 1);
    if (free_[k].contains(start)) return true;
  }
  return false;
}

std::expected<uint64_t, AllocError> FrameAllocator::dealloc(uint64_t offset, uint64_t count) {
  const auto it = handed_out_.find(offset);
  if (it == handed_out_.end()) {
    if (inside_free_block(offset)) {
      return std::unexpected(AllocError{AllocErrorCode::DoubleFree,
                                        fmt::format("Offset {} is already free", offset)});
    }
    return std::unexpected(AllocError{AllocErrorCode::InvalidPointer,
                                      fmt::format("Offset {} was not handed out", offset)});
  }
  const std::optional<int> order = block_order(count);
  if (!order || *order != it->second) {
    return std::unexpected(AllocError{
        AllocErrorCode::InvalidSize,
        fmt::format("Free size {} does not match the block of {} at offset {}", count,
                    uint64_t{1} << it->second, offset)});
  }
  handed_out_.erase(it);
  uint64_t p = offset;
  int k = *order;
  while (k < kOrders) {
    const uint64_t buddy = p ^ (uint64_t{1} << k);
    const auto found = free_[k].find(buddy);
    if (found == free_[k].end()) break;
    free_[k].erase(found);
    p &= ~(uint64_t{1} << k);
    ++k;
  }
  if (k < kOrders) free_[k].insert(p);
  const uint64_t len = uint64_t{1} << *order;
  allocated_ -= len;
  return len;
}

std::vector<std::pair<uint64_t, uint64_t>> FrameAllocator::free_blocks() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (int k = 0; k < kOrders; ++k) {
    for (const uint64_t b : free_[k]) out.emplace_back(b, uint64_t{1} << k);
  }
  return out;
}

}  // namespace varnok_util
