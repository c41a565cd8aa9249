#include "fabric-lib/host_buffer.h"

#include <bit>

namespace fabric_lib {

HostBuffer::~HostBuffer() {
  if (!cache) return;
  std::lock_guard lock(cache->mu);
  cache->free[capacity].insert(entry_index);
}

FabricResult<HostBuffer> HostBufferAllocator::allocate(uint64_t size) {
  std::lock_guard lock(cache_->mu);
  for (auto& [capacity, indices] : cache_->free) {
    if (capacity < size || indices.empty()) continue;
    const size_t index = *indices.begin();
    indices.erase(indices.begin());
    const HostBufferEntry& e = cache_->entries[index];
    return HostBuffer(e.mr, cache_, index, reinterpret_cast<uint64_t>(e.buf.get()), capacity);
  }
  if (size > (uint64_t{1} << 62)) return std::unexpected(FabricLibError::custom("Host buffer size too large"));
  const uint64_t capacity = std::bit_ceil(std::max<uint64_t>(size, 1));
  auto buf = std::make_unique_for_overwrite<std::byte[]>(capacity);
  const uint64_t addr = reinterpret_cast<uint64_t>(buf.get());
  auto mr = engine_->register_memory_local(addr, capacity, HostDevice{});
  if (!mr) return std::unexpected(std::move(mr).error());
  cache_->entries.push_back(HostBufferEntry{std::move(buf), *mr});
  return HostBuffer(*mr, cache_, cache_->entries.size() - 1, addr, capacity);
}

}  // namespace fabric_lib
