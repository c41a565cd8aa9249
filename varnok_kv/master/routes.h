// The route of one stored version of a key: which nodes hold a memory replica (a range of one of
// their segments) or an SSD copy of it. Routes are shared: the route table, in-flight operations,
// delete items and index entries hold the same record, and operations on a record that already
// left the table still work on that record alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "varnok_kv/master/allocation.h"
#include "varnok_kv/master/messages.h"
#include "varnok_util/sharded_map.h"

namespace varnok_kv::master_kv_router {

using master_seg_manager::AllocationPtr;
using master_seg_manager::TombTag;
using msg_pack::PutId;

// One node's replicas in a route. The entry exists only while it holds one of the two.
struct KvNodeReplicas {
  std::optional<std::uint64_t> ssd_len;
  TombTag tomb_tag;  // the node's tag when the replica was recorded
  std::int64_t generation = 0;
  AllocationPtr memory;

  bool live() const { return !master_seg_manager::is_tombed(tomb_tag) && (memory || ssd_len); }
};

enum class SsdCommitOutcome { Committed, NoMemoryReplica, Tombed };

class OneKvNodesRoutes {
 public:
  OneKvNodesRoutes(std::optional<std::uint64_t> lease_id, PutId put_id) : lease_id_(lease_id), put_id_(put_id) {}
  OneKvNodesRoutes(const OneKvNodesRoutes&) = delete;
  OneKvNodesRoutes& operator=(const OneKvNodesRoutes&) = delete;

  const std::optional<std::uint64_t>& lease_id() const { return lease_id_; }
  const PutId& put_id() const { return put_id_; }

  bool has_live_replica() const;
  // Replaces the memory replica of a live entry of this generation (keeping its SSD copy), or
  // puts a fresh entry in place of whatever the node had.
  void insert_memory_replica(std::string_view node_id, std::int64_t generation, AllocationPtr allocation,
                             TombTag tomb_tag);
  SsdCommitOutcome commit_ssd_replica(std::string_view node_id, std::uint64_t ssd_len);
  std::optional<std::int64_t> node_replica_generation(std::string_view node_id) const;
  // This very allocation (identity) is the node's live memory replica of this generation.
  bool has_memory_replica_allocation(std::string_view node_id, std::int64_t generation,
                                     const AllocationPtr& allocation) const;
  // True if an SSD copy was present; the entry goes when nothing is left in it.
  bool remove_ssd_replica_if_generation(std::string_view node_id, std::int64_t generation);
  bool remove_node_replicas_if_generation(std::string_view node_id, std::int64_t generation);
  // Removes the entries of the listed nodes whose tag is set; (node id, generation) of each.
  template <class Nodes>
  std::vector<std::pair<std::string, std::int64_t>> remove_tombed_entries(const Nodes& nodes);
  bool remove_memory_replica_if_allocation(std::string_view node_id, std::int64_t generation,
                                           const AllocationPtr& allocation);

  // (node id, generation) of every entry.
  std::vector<std::pair<std::string, std::int64_t>> node_generations() const;
  // f(node id, const KvNodeReplicas&) for every entry, under the read lock: f must not block,
  // send or take another route's lock.
  template <class F>
  void for_each_replica(F&& f) const {
    std::shared_lock lock(mu_);
    for (const auto& [node, replicas] : replicas_) f(node, replicas);
  }

  // Durable GET targets of this version, in flight or published: at most kDurableGetSlots, so
  // that at most that many memory replicas of one version come from GETs.
  static constexpr std::uint32_t kDurableGetSlots = 2;
  std::atomic<std::uint32_t> durable_get_slots{0};
  // Takes a slot; false when all are taken.
  bool take_durable_get_slot();
  // Gives a slot back; none taken is a broken invariant.
  void release_durable_get_slot();

 private:
  std::optional<std::uint64_t> lease_id_;
  PutId put_id_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, KvNodeReplicas, varnok_util::TextHash, std::equal_to<>> replicas_;
};

template <class Nodes>
std::vector<std::pair<std::string, std::int64_t>> OneKvNodesRoutes::remove_tombed_entries(const Nodes& nodes) {
  std::vector<std::pair<std::string, std::int64_t>> removed;
  std::vector<KvNodeReplicas> dropped;  // released after the lock
  std::unique_lock lock(mu_);
  for (auto it = replicas_.begin(); it != replicas_.end();) {
    if (!nodes.contains(it->first) || !master_seg_manager::is_tombed(it->second.tomb_tag)) {
      ++it;
      continue;
    }
    removed.emplace_back(it->first, it->second.generation);
    dropped.push_back(std::move(it->second));
    it = replicas_.erase(it);
  }
  lock.unlock();
  return removed;
}

using RoutePtr = std::shared_ptr<OneKvNodesRoutes>;
using RouteTable = varnok_util::ShardedMap<std::string, RoutePtr>;

// The entry of a key in a node's replica cache.
struct NodeValueReplicaDesc {
  std::weak_ptr<master_seg_manager::Allocation> allocation;  // does not keep the range
  PutId put_id;
  std::int64_t generation = 0;
  std::uint32_t weight = 0;  // the replica's size, limited to u32
};

}  // namespace varnok_kv::master_kv_router

// "(millis, counter)"
template <>
struct fmt::formatter<varnok_kv::master_kv_router::PutId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const varnok_kv::master_kv_router::PutId& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", id.millis, id.counter);
  }
};
