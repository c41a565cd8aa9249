#include "varnok_kv/master/routes.h"

#include <mutex>

#include "varnok_framework/panic.h"

namespace varnok_kv::master_kv_router {

// Ranges taken out of a route are released after its lock: the last handle of an allocation runs
// its drop callback, which must not run under the replica lock.

bool OneKvNodesRoutes::take_durable_get_slot() {
  std::uint32_t current = durable_get_slots.load(std::memory_order_acquire);
  do {
    if (current >= kDurableGetSlots) return false;
  } while (!durable_get_slots.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
  return true;
}

void OneKvNodesRoutes::release_durable_get_slot() {
  std::uint32_t current = durable_get_slots.load(std::memory_order_acquire);
  do {
    if (current == 0) varnok_framework::panic("get durable slot underflow indicates a logic bug");
  } while (!durable_get_slots.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
}

bool OneKvNodesRoutes::has_live_replica() const {
  std::shared_lock lock(mu_);
  for (const auto& [node, replicas] : replicas_) {
    if (replicas.live()) return true;
  }
  return false;
}

void OneKvNodesRoutes::insert_memory_replica(std::string_view node_id, std::int64_t generation,
                                             AllocationPtr allocation, TombTag tomb_tag) {
  KvNodeReplicas dropped;
  std::unique_lock lock(mu_);
  auto it = replicas_.find(node_id);
  if (it != replicas_.end() && it->second.generation == generation &&
      !master_seg_manager::is_tombed(it->second.tomb_tag)) {
    dropped.memory = std::exchange(it->second.memory, std::move(allocation));
    return;
  }
  KvNodeReplicas fresh{std::nullopt, std::move(tomb_tag), generation, std::move(allocation)};
  if (it != replicas_.end()) {
    dropped = std::exchange(it->second, std::move(fresh));
  } else {
    replicas_.emplace(std::string(node_id), std::move(fresh));
  }
}

SsdCommitOutcome OneKvNodesRoutes::commit_ssd_replica(std::string_view node_id, std::uint64_t ssd_len) {
  std::unique_lock lock(mu_);
  auto it = replicas_.find(node_id);
  if (it == replicas_.end() || !it->second.memory) return SsdCommitOutcome::NoMemoryReplica;
  if (master_seg_manager::is_tombed(it->second.tomb_tag)) return SsdCommitOutcome::Tombed;
  it->second.ssd_len = ssd_len;
  return SsdCommitOutcome::Committed;
}

std::optional<std::int64_t> OneKvNodesRoutes::node_replica_generation(std::string_view node_id) const {
  std::shared_lock lock(mu_);
  auto it = replicas_.find(node_id);
  if (it == replicas_.end()) return std::nullopt;
  return it->second.generation;
}

bool OneKvNodesRoutes::has_memory_replica_allocation(std::string_view node_id, std::int64_t generation,
                                                     const AllocationPtr& allocation) const {
  std::shared_lock lock(mu_);
  auto it = replicas_.find(node_id);
  return it != replicas_.end() && it->second.generation == generation &&
         !master_seg_manager::is_tombed(it->second.tomb_tag) && it->second.memory &&
         it->second.memory == allocation;
}

bool OneKvNodesRoutes::remove_ssd_replica_if_generation(std::string_view node_id, std::int64_t generation) {
  KvNodeReplicas dropped;
  std::unique_lock lock(mu_);
  auto it = replicas_.find(node_id);
  if (it == replicas_.end() || it->second.generation != generation) return false;
  const bool had_ssd = it->second.ssd_len.has_value();
  it->second.ssd_len.reset();
  if (!it->second.memory) {
    dropped = std::move(it->second);
    replicas_.erase(it);
  }
  return had_ssd;
}

bool OneKvNodesRoutes::remove_node_replicas_if_generation(std::string_view node_id, std::int64_t generation) {
  KvNodeReplicas dropped;
  std::unique_lock lock(mu_);
  auto it = replicas_.find(node_id);
  if (it == replicas_.end() || it->second.generation != generation) return false;
  dropped = std::move(it->second);
  replicas_.erase(it);
  return true;
}

bool OneKvNodesRoutes::remove_memory_replica_if_allocation(std::string_view node_id, std::int64_t generation,
                                                           const AllocationPtr& allocation) {
  KvNodeReplicas dropped;
  std::unique_lock lock(mu_);
  auto it = replicas_.find(node_id);
  if (it == replicas_.end() || it->second.generation != generation || !it->second.memory ||
      it->second.memory != allocation) {
    return false;
  }
  dropped.memory = std::move(it->second.memory);
  if (!it->second.ssd_len) replicas_.erase(it);
  return true;
}

std::vector<std::pair<std::string, std::int64_t>> OneKvNodesRoutes::node_generations() const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::shared_lock lock(mu_);
  out.reserve(replicas_.size());
  for (const auto& [node, replicas] : replicas_) out.emplace_back(node, replicas.generation);
  return out;
}

}  // namespace varnok_kv::master_kv_router
