// Memory for the messages a shared-memory receive loop puts together. Large messages land in
// mapped blocks that go back to a small free list when the last holder of the message drops it,
// so steady traffic writes into pages that are already faulted in instead of fresh ones for every
// message (page faults on new buffers, not the copy, were what the receiver spent its time on).
// Small messages use the heap. Blocks are taken on the receive thread and may come back on any.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varnok_framework/bytes.h"

namespace communication_core::p2p::shm {

class ShmReceiveBuffers;

// One writable block of memory for one message; returns to its pool when dropped.
class ShmReceiveBlock {
 public:
  ShmReceiveBlock() = default;
  ShmReceiveBlock(ShmReceiveBlock&& other) noexcept { swap(other); }
  ShmReceiveBlock& operator=(ShmReceiveBlock&& other) noexcept {
    ShmReceiveBlock(std::move(other)).swap(*this);
    return *this;
  }
  ~ShmReceiveBlock();

  std::span<std::byte> bytes() const { return {data_, capacity_}; }
  size_t capacity() const { return capacity_; }
  // The first `len` bytes as a shared buffer; the block returns to its pool when that goes.
  varnok_framework::Bytes freeze(size_t len) &&;

 private:
  friend class ShmReceiveBuffers;
  ShmReceiveBlock(std::shared_ptr<ShmReceiveBuffers> pool, std::byte* data, size_t capacity, bool mapped)
      : pool_(std::move(pool)), data_(data), capacity_(capacity), mapped_(mapped) {}
  void swap(ShmReceiveBlock& other) noexcept {
    std::swap(pool_, other.pool_);
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
  }

  std::shared_ptr<ShmReceiveBuffers> pool_;
  std::byte* data_ = nullptr;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

class ShmReceiveBuffers : public std::enable_shared_from_this<ShmReceiveBuffers> {
 public:
  // Messages from this size on use mapped, recycled blocks.
  static constexpr size_t kMappedMin = 256 * 1024;
  // Mapped blocks are sized in these steps, so that messages of similar sizes share blocks.
  static constexpr size_t kMappedStep = 1 << 20;
  // What the free list keeps at most; beyond it a returned block is unmapped.
  static constexpr size_t kRetainBlocks = 8;
  static constexpr size_t kRetainBytes = size_t{256} << 20;

  static std::shared_ptr<ShmReceiveBuffers> create() { return std::shared_ptr<ShmReceiveBuffers>(new ShmReceiveBuffers); }
  ~ShmReceiveBuffers();

  // A block of at least `len` bytes, or nothing when the memory cannot be had. Mapped blocks come
  // with their pages in place; heap blocks are touched as they are written.
  std::optional<ShmReceiveBlock> take(size_t len);

  size_t retained_blocks() const;
  size_t retained_bytes() const;

 private:
  friend class ShmReceiveBlock;
  struct Free {
    std::byte* data;
    size_t capacity;
  };
  ShmReceiveBuffers() = default;
  void give_back(std::byte* data, size_t capacity, bool mapped) noexcept;
  static void release(std::byte* data, size_t capacity, bool mapped) noexcept;

  mutable std::mutex mu_;
  std::vector<Free> free_;
  size_t free_bytes_ = 0;
};

}  // namespace communication_core::p2p::shm
