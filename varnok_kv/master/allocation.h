// The master's bookkeeping of owner segments: one range allocator per segment device an owner
// reported, and `Allocation`, a range handed out of one of them. The master never touches segment
// bytes; it only hands out offsets.
//
// A range is never freed by a call: whoever uses it (an in-flight operation, a route, a GET
// holding, the delete pipeline) shares the `Allocation`, and the range goes back to the allocator
// it came from when the last handle goes, even after the node's record was tombed or replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "varnok_kv/master/messages.h"
#include "varnok_util/vallocator/virtual_allocator.h"

namespace varnok_kv::master_seg_manager {

using msg_pack::SegmentDeviceDescription;

// True once the member generation that registered a node's segments has departed. Every
// registration makes a fresh one, so holders of an older tag keep seeing the old value.
using TombTag = std::shared_ptr<std::atomic<bool>>;

inline TombTag new_tomb_tag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_tombed(const TombTag& tag) { return tag && tag->load(std::memory_order_acquire); }

// One reported segment device and the allocator over its bytes.
struct OneSegAllocator {
  OneSegAllocator(std::string device_id_, std::uint64_t base_addr_, std::uint64_t size,
                  SegmentDeviceDescription description_)
      : device_id(std::move(device_id_)), base_addr(base_addr_), allocator(size), description(description_) {}

  const std::string device_id;
  const std::uint64_t base_addr;  // in the owner's address space
  varnok_util::VirtualAllocator allocator;
  const SegmentDeviceDescription description;
};

class Allocation;
using AllocationPtr = std::shared_ptr<Allocation>;

class Allocation {
 public:
  // A range of `size` bytes (the allocator may grant more) taken from `segment`.
  static std::expected<AllocationPtr, varnok_util::AllocError> allocate(std::shared_ptr<OneSegAllocator> segment,
                                                                        std::uint64_t size);

  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;
  // Runs the drop callback, if any, then gives the range back (an error of that is dropped).
  ~Allocation();

  const std::shared_ptr<OneSegAllocator>& segment() const { return segment_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t allocated_size() const { return allocated_size_; }
  // The range's address in the owner's address space.
  std::uint64_t addr() const { return segment_->base_addr + offset_; }

  // Installs the callback run when the range goes back; one installed before is destroyed unrun.
  void set_on_drop(std::move_only_function<void()> callback);

 private:
  Allocation(std::shared_ptr<OneSegAllocator> segment, std::uint64_t offset, std::uint64_t size,
             std::uint64_t allocated_size)
      : segment_(std::move(segment)), offset_(offset), size_(size), allocated_size_(allocated_size) {}

  std::shared_ptr<OneSegAllocator> segment_;
  std::uint64_t offset_;
  std::uint64_t size_;
  std::uint64_t allocated_size_;
  std::mutex on_drop_mu_;
  std::move_only_function<void()> on_drop_;
};

}  // namespace varnok_kv::master_seg_manager
