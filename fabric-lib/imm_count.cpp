#include "fabric-lib/imm_count.h"

#include <mutex>

namespace fabric_lib {

void ImmCountMap::insert(uint32_t imm, uint32_t expected, bool count_only) {
  std::unique_lock lock(mu_);
  map_[imm] = ImmCountEntry{count_only, expected, std::make_shared<std::atomic<uint64_t>>(0)};
}

ImmCountOutcome ImmCountMap::inc(uint32_t imm) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(imm);
  if (it == map_.end()) return ImmCountOutcome::NotRegistered;
  const ImmCountEntry& e = it->second;
  const uint64_t n = e.counter->fetch_add(1) + 1;
  if (!e.count_only && static_cast<uint32_t>(n) == e.expected) {
    e.counter->fetch_sub(n);
    return ImmCountOutcome::TargetReached;
  }
  return ImmCountOutcome::Counted;
}

std::optional<ImmCountEntry> ImmCountMap::remove(uint32_t imm) {
  std::unique_lock lock(mu_);
  auto it = map_.find(imm);
  if (it == map_.end()) return std::nullopt;
  ImmCountEntry e = std::move(it->second);
  map_.erase(it);
  return e;
}

}  // namespace fabric_lib
