// A node's replica cache: a weighted, bounded cache of the memory replicas the master may drop on
// one node (key -> NodeValueReplicaDesc, weight = bytes). It is split into 8 segments that each
// hold an even share of the maximum capacity and evict on their own. Admission follows TinyLFU: an
// access-frequency sketch decides whether a new entry may displace the least recently used ones;
// an entry that is not admitted leaves at once with the cause Size. The listener hears every
// removal with its cause, after the segment's lock is released, on the thread that caused it.
//
// Lowering the maximum evicts nothing at once: the next maintenance (an insert into the segment or
// `run_pending_tasks`) evicts down to it.
//
// NodeCacheCapacityReservation shrinks a node's cache by its bytes while it lives: the maximum is
// always the node's capacity minus the bytes reserved on the node.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varnok_kv/master/routes.h"
#include "varnok_util/sharded_map.h"

namespace varnok_kv::master_kv_router {

enum class RemovalCause { Expired, Explicit, Replaced, Size };
std::string_view removal_cause_name(RemovalCause cause);

class NodeCacheController {
 public:
  static constexpr std::size_t kSegments = 8;
  using Listener = std::function<void(const std::string& key, const NodeValueReplicaDesc& desc, RemovalCause cause)>;

  NodeCacheController(std::uint64_t max_capacity, Listener listener);
  NodeCacheController(const NodeCacheController&) = delete;
  NodeCacheController& operator=(const NodeCacheController&) = delete;

  // Inserts or replaces the key's entry, then lets its segment evict down to its share.
  void insert(std::string key, NodeValueReplicaDesc desc);
  // The key's entry; counts as an access.
  std::optional<NodeValueReplicaDesc> get(std::string_view key);
  // Explicit removal; true when the key was there.
  bool remove(std::string_view key);
  // Every segment evicts down to its share now.
  void run_pending_tasks();

  // Sets the maximum; each segment gets the maximum divided by the segment count.
  void set_max_capacity(std::uint64_t max_capacity);
  std::uint64_t max_capacity() const { return max_capacity_.load(std::memory_order_relaxed); }
  // Sum of the weights held.
  std::uint64_t weighted_size() const;
  std::size_t entry_count() const;

 private:
  struct Entry {
    std::string key;
    NodeValueReplicaDesc desc;
  };
  struct Removed {
    std::string key;
    NodeValueReplicaDesc desc;
    RemovalCause cause;
  };
  // A count-min sketch of 4-bit-like counters, halved after a sample period so that old
  // popularity fades.
  class FrequencySketch {
   public:
    void increment(std::uint64_t hash);
    std::uint32_t frequency(std::uint64_t hash) const;

   private:
    static constexpr std::size_t kWidth = 1024;
    static constexpr std::uint8_t kMaxCount = 15;
    std::array<std::array<std::uint8_t, kWidth>, 4> rows_{};
    std::uint64_t additions_ = 0;
  };
  struct Segment {
    mutable std::mutex mu;
    std::list<Entry> lru;  // front: most recently used
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
    FrequencySketch sketch;
    std::uint64_t weight = 0;
    std::uint64_t max_weight = 0;
  };

  Segment& segment_for(std::string_view key, std::uint64_t& hash);
  static void erase_locked(Segment& seg, std::list<Entry>::iterator it);
  // Evicts from the least recently used end while the segment is over its share.
  static void evict_locked(Segment& seg, std::vector<Removed>& out);
  void notify(std::vector<Removed>& removed) const;

  std::array<Segment, kSegments> segments_;
  std::atomic<std::uint64_t> max_capacity_;
  Listener listener_;
};

// The bytes reserved on one node's cache.
struct NodeReservedBytes {
  std::mutex mu;
  std::uint64_t reserved = 0;
};

// 80 % of a node's registered bytes, computed in single precision; a product that does not fit
// u64 clamps to its largest value, a negative or invalid one to 0.
std::uint64_t node_cache_capacity(std::uint64_t total_size);

class NodeCacheCapacityReservation {
 public:
  NodeCacheCapacityReservation(std::string node_id, std::shared_ptr<NodeReservedBytes> reserved,
                               std::shared_ptr<NodeCacheController> controller, std::uint64_t bytes,
                               std::uint64_t capacity)
      : node_id_(std::move(node_id)),
        reserved_(std::move(reserved)),
        controller_(std::move(controller)),
        bytes_(bytes),
        capacity_(capacity) {}
  NodeCacheCapacityReservation(NodeCacheCapacityReservation&&) noexcept = default;
  NodeCacheCapacityReservation& operator=(NodeCacheCapacityReservation&&) = delete;
  NodeCacheCapacityReservation(const NodeCacheCapacityReservation&) = delete;
  ~NodeCacheCapacityReservation();

  const std::string& node_id() const { return node_id_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  std::string node_id_;
  std::shared_ptr<NodeReservedBytes> reserved_;
  std::shared_ptr<NodeCacheController> controller_;
  std::uint64_t bytes_;
  std::uint64_t capacity_;
};

}  // namespace varnok_kv::master_kv_router
