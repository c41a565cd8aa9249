// ResourceRegistry: a framework's fixed set of readiness slots, one per named resource of its
// initialisation graph (named by index). Marking a slot ready wakes its waiters once.
#pragma once

#include <cstddef>
#include <memory>

#include "varnok_framework/task.h"

namespace varnok_framework {

class ResourceRegistry {
 public:
  explicit ResourceRegistry(std::size_t count);
  ~ResourceRegistry();
  ResourceRegistry(const ResourceRegistry&) = delete;
  ResourceRegistry& operator=(const ResourceRegistry&) = delete;

  std::size_t size() const { return count_; }
  // Panics "resource idx out of range: idx={}, len={}" on a bad index; only the first call for a
  // slot wakes anybody.
  void mark_ready(std::size_t idx);
  bool is_ready(std::size_t idx) const;
  // Completes once the slot is ready. The registry must outlive the wait.
  Task<void> wait_ready(std::size_t idx) const;

 private:
  struct Slot;
  Slot& slot(std::size_t idx) const;

  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace varnok_framework
