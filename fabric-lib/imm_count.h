// ImmCountMap: counts arrivals of immediate data per 32-bit immediate, shared by every domain of
// the process and the engine. An immediate with no entry is delivered as it is; one with an entry
// is counted, and reported once when its count reaches the expected number.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace fabric_lib {

struct ImmCountEntry {
  bool count_only = false;  // arrivals are counted, the target is never reported
  uint32_t expected = 0;
  std::shared_ptr<std::atomic<uint64_t>> counter;  // arrivals not yet reported
};

enum class ImmCountOutcome { NotRegistered, Counted, TargetReached };

class ImmCountMap {
 public:
  // Registers (or replaces) the entry for `imm` with a fresh counter at 0.
  void insert(uint32_t imm, uint32_t expected, bool count_only);
  ImmCountOutcome inc(uint32_t imm) const;
  std::optional<ImmCountEntry> remove(uint32_t imm);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, ImmCountEntry> map_;
};

}  // namespace fabric_lib
