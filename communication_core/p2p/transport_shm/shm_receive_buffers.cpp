#include "communication_core/p2p/transport_shm/shm_receive_buffers.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace communication_core::p2p::shm {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

ShmReceiveBlock::~ShmReceiveBlock() {
  if (data_ == nullptr) return;
  if (pool_) {
    pool_->give_back(data_, capacity_, mapped_);
  } else {
    ShmReceiveBuffers::release(data_, capacity_, mapped_);
  }
}

varnok_framework::Bytes ShmReceiveBlock::freeze(size_t len) && {
  auto block = std::make_shared<ShmReceiveBlock>(std::move(*this));
  const std::byte* data = block->data_;
  return varnok_framework::Bytes::wrap_foreign(data, std::min(len, block->capacity_), [block] {});
}

ShmReceiveBuffers::~ShmReceiveBuffers() {
  for (const Free& f : free_) release(f.data, f.capacity, true);
}

void ShmReceiveBuffers::release(std::byte* data, size_t capacity, bool mapped) noexcept {
  if (mapped) {
    ::munmap(data, capacity);
  } else {
    std::free(data);
  }
}

std::optional<ShmReceiveBlock> ShmReceiveBuffers::take(size_t len) {
  if (len < kMappedMin) {
    auto* data = static_cast<std::byte*>(std::malloc(std::max<size_t>(len, 1)));
    if (data == nullptr) return std::nullopt;
    return ShmReceiveBlock(nullptr, data, len, false);
  }
  {
    std::lock_guard lock(mu_);
    // The smallest free block that fits and is not more than twice what is needed.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->capacity >= len && it->capacity <= 2 * len + kMappedStep &&
          (best == free_.end() || it->capacity < best->capacity)) {
        best = it;
      }
    }
    if (best != free_.end()) {
      Free f = *best;
      free_.erase(best);
      free_bytes_ -= f.capacity;
      return ShmReceiveBlock(shared_from_this(), f.data, f.capacity, true);
    }
  }
  const size_t capacity = (len + kMappedStep - 1) / kMappedStep * kMappedStep;
  void* data = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return std::nullopt;
  if (capacity >= kHugePage) (void)::madvise(data, capacity, MADV_HUGEPAGE);
  // Faulted in here in one call (huge pages where the kernel gives them) rather than page by page
  // while the first message is copied in; older kernels without it fault on first write instead.
  (void)::madvise(data, capacity, MADV_POPULATE_WRITE);
  return ShmReceiveBlock(shared_from_this(), static_cast<std::byte*>(data), capacity, true);
}

void ShmReceiveBuffers::give_back(std::byte* data, size_t capacity, bool mapped) noexcept {
  if (mapped) {
    std::lock_guard lock(mu_);
    if (free_.size() < kRetainBlocks && free_bytes_ + capacity <= kRetainBytes) {
      free_.push_back(Free{data, capacity});
      free_bytes_ += capacity;
      return;
    }
  }
  release(data, capacity, mapped);
}

size_t ShmReceiveBuffers::retained_blocks() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

size_t ShmReceiveBuffers::retained_bytes() const {
  std::lock_guard lock(mu_);
  return free_bytes_;
}

}  // namespace communication_core::p2p::shm
