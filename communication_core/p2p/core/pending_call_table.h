// The table of calls waiting for their responses. Keys (task ids) are a keyed 64-bit permutation of
// a counter: unique forever (a removed key never addresses a later entry) and not guessable from
// earlier ids. Sharded so that concurrent calls do not contend on one lock. A call is completed
// either through a one-shot channel its task awaits or by a callback that runs wherever the entry
// is taken (the receive path, or the deadline sweep with nothing).
#pragma once

#include "communication_core/p2p/core/core_error.h"
#include "communication_core/p2p/core/wire.h"
#include "varnok_framework/channel.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace communication_core {

using PendingSender = varnok_framework::OneshotSender<WireIncomingMessage>;
// Gets the response, or nothing when the call ended without one.
using PendingCallback = std::move_only_function<void(std::optional<WireIncomingMessage>)>;
using PendingCompletion = std::variant<PendingSender, PendingCallback>;

class PendingCallTable {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 20;
  explicit PendingCallTable(size_t capacity = kDefaultCapacity);

  std::expected<uint64_t, P2pError> insert(std::string addressee, PendingCompletion completion);
  // Records the first hop the call's request left through (a response may come back from it).
  void set_next_hop(uint64_t task_id, std::string_view next_hop);
  // Removes and returns the completion only when the entry's addressee equals `addressee`.
  std::optional<PendingCompletion> take(std::string_view addressee, uint64_t task_id);
  bool contains(std::string_view addressee, uint64_t task_id) const;
  // True when the entry exists for `addressee` and `immediate_from` is the addressee itself or the
  // first hop recorded for the call.
  bool sent_via(std::string_view addressee, uint64_t task_id, std::string_view immediate_from) const;
  size_t size() const { return live_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string addressee;
    std::string next_hop;
    PendingCompletion completion;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, Entry> entries;
  };
  static constexpr size_t kShards = 64;

  uint64_t next_key();
  Shard& shard(uint64_t key) { return shards_[(key * 0x9e3779b97f4a7c15ULL) >> 58]; }
  const Shard& shard(uint64_t key) const { return shards_[(key * 0x9e3779b97f4a7c15ULL) >> 58]; }

  const size_t capacity_;
  std::array<uint32_t, 4> round_keys_{};
  std::atomic<uint64_t> counter_{0};
  std::atomic<size_t> live_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace communication_core
