// Pools the domains keep for their per-operation state and their message buffers. Both belong
// to one worker thread and take no lock.
//   ObjectPool<T>: slots for T that never move, handed out without allocating once warm; the
//                  most recently freed slot is reused first.
//   MemoryPool:    one contiguous byte area cut into equal buffers, handed out from the top of a
//                  free stack (highest address first when untouched).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "varnok_framework/panic.h"

namespace fabric_lib {

template <class T>
class ObjectPool {
 public:
  static ObjectPool with_chunk_size(size_t chunk_size) {
    if (chunk_size == 0) varnok_framework::panic("chunk_size must be > 0");
    return ObjectPool(chunk_size);
  }
  ObjectPool(ObjectPool&& o) noexcept
      : chunks_(std::move(o.chunks_)), free_(std::move(o.free_)), chunk_size_(o.chunk_size_),
        next_in_chunk_(o.next_in_chunk_) {}
  ObjectPool& operator=(ObjectPool&&) = delete;
  ObjectPool(const ObjectPool&) = delete;
  // Elements still handed out are destroyed with the pool.
  ~ObjectPool() {
    if (chunks_.empty()) return;
    std::vector<T*> free = free_;
    std::sort(free.begin(), free.end());
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const size_t used = c + 1 == chunks_.size() ? next_in_chunk_ : chunk_size_;
      for (size_t i = 0; i < used; ++i) {
        T* p = chunks_[c] + i;
        if (!std::binary_search(free.begin(), free.end(), p)) std::destroy_at(p);
      }
    }
    std::allocator<T> alloc;
    for (T* chunk : chunks_) alloc.deallocate(chunk, chunk_size_);
  }

  // The address of a free slot; its contents are not initialised.
  T* alloc_uninit() {
    if (!free_.empty()) {
      T* p = free_.back();
      free_.pop_back();
      return p;
    }
    if (chunks_.empty() || next_in_chunk_ == chunk_size_) {
      chunks_.push_back(std::allocator<T>().allocate(chunk_size_));
      next_in_chunk_ = 0;
    }
    return chunks_.back() + next_in_chunk_++;
  }
  template <class... A>
  T* alloc(A&&... args) {
    T* p = alloc_uninit();
    std::construct_at(p, std::forward<A>(args)...);
    return p;
  }
  // Destroys the element in place and makes its slot reusable.
  void free_and_drop(T* p) {
    std::destroy_at(p);
    free_.push_back(p);
  }

  size_t chunk_count() const noexcept { return chunks_.size(); }

 private:
  explicit ObjectPool(size_t chunk_size) : chunk_size_(chunk_size) { free_.reserve(chunk_size); }

  std::vector<T*> chunks_;
  std::vector<T*> free_;
  size_t chunk_size_;
  size_t next_in_chunk_ = 0;
};

class MemoryPool {
 public:
  MemoryPool(size_t buffer_size, size_t count)
      : storage_(std::make_unique_for_overwrite<std::byte[]>(buffer_size * count)),
        buffer_size_(buffer_size), count_(count) {
    free_.reserve(count);
    for (size_t i = 0; i < count; ++i) free_.push_back(base() + i * buffer_size);
  }

  uint64_t base() const noexcept { return reinterpret_cast<uint64_t>(storage_.get()); }
  size_t buffer_size() const noexcept { return buffer_size_; }
  size_t count() const noexcept { return count_; }
  size_t total_bytes() const noexcept { return buffer_size_ * count_; }
  size_t free_count() const noexcept { return free_.size(); }

  std::optional<uint64_t> take() {
    if (free_.empty()) return std::nullopt;
    uint64_t a = free_.back();
    free_.pop_back();
    return a;
  }
  void put_back(uint64_t addr) { free_.push_back(addr); }

 private:
  std::unique_ptr<std::byte[]> storage_;
  size_t buffer_size_;
  size_t count_;
  std::vector<uint64_t> free_;
};

}  // namespace fabric_lib
