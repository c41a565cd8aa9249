// Registered host buffers for two-sided sends, kept for reuse: registering memory is a blocking
// call to a worker, so a HostBufferAllocator registers each buffer once (for local access) and a
// released buffer returns to its capacity class (a power of two) for the next allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fabric-lib/transfer_engine.h"

namespace fabric_lib {

struct HostBufferEntry {
  std::unique_ptr<std::byte[]> buf;
  MemoryRegionHandle mr;
};

struct HostBufferCache {
  std::mutex mu;
  std::vector<HostBufferEntry> entries;  // never shrinks; an entry's index is its identity
  std::unordered_map<uint64_t, std::unordered_set<size_t>> free;  // capacity -> free entries
};

// A buffer handed out; released, it returns to the cache. Write at most `capacity` bytes at
// `addr` and tell the send how many were used.
class HostBuffer {
 public:
  HostBuffer(MemoryRegionHandle mr, std::shared_ptr<HostBufferCache> cache, size_t entry_index, uint64_t addr,
             uint64_t capacity)
      : mr(mr), cache(std::move(cache)), entry_index(entry_index), addr(addr), capacity(capacity) {}
  HostBuffer(HostBuffer&&) noexcept = default;
  HostBuffer& operator=(HostBuffer&&) = delete;
  ~HostBuffer();

  MemoryRegionHandle mr;
  std::shared_ptr<HostBufferCache> cache;
  size_t entry_index;
  uint64_t addr;
  uint64_t capacity;
};

class HostBufferAllocator {
 public:
  explicit HostBufferAllocator(std::shared_ptr<TransferEngine> engine)
      : cache_(std::make_shared<HostBufferCache>()), engine_(std::move(engine)) {}

  // A free buffer of a class that fits `size` (not necessarily the smallest), or a new one of the
  // smallest power of two not below `size`, registered with the engine.
  FabricResult<HostBuffer> allocate(uint64_t size);

 private:
  std::shared_ptr<HostBufferCache> cache_;
  std::shared_ptr<TransferEngine> engine_;
};

}  // namespace fabric_lib
