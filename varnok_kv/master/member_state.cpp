#include "varnok_kv/master/member_state.h"

#include <fmt/format.h>

#include "varnok_framework/panic.h"

namespace varnok_kv::master_kv_router {

// ---- replicas -------------------------------------------------------------------------------------

std::shared_ptr<MemberReplicaIndex::Bucket> MemberReplicaIndex::bucket(const std::string& member,
                                                                      std::int64_t generation, bool absent) {
  return buckets_.get_or_insert_with(member, [&] {
    auto b = std::make_shared<Bucket>();
    b->current_generation = generation;
    b->absent = absent;
    return b;
  });
}

std::vector<IndexedReplica> MemberReplicaIndex::take_all(Bucket& b, std::int64_t generation) {
  std::vector<IndexedReplica> out;
  out.reserve(b.replicas.size());
  for (auto& [k, route] : b.replicas) out.push_back(IndexedReplica{k.key, std::move(route), k.put_id(), generation});
  b.replicas.clear();
  return out;
}

std::vector<IndexedReplica> MemberReplicaIndex::observe_present(const std::string& member, std::int64_t generation) {
  auto b = bucket(member, generation, false);
  std::lock_guard lock(b->mu);
  if (b->current_generation == generation) {
    b->absent = false;
    return {};
  }
  auto out = take_all(*b, b->current_generation.value_or(0));
  b->current_generation = generation;
  b->absent = false;
  return out;
}

std::vector<IndexedReplica> MemberReplicaIndex::mark_absent(const std::string& member, std::int64_t generation) {
  auto b = bucket(member, generation, true);
  std::lock_guard lock(b->mu);
  if (b->current_generation != generation) return {};
  b->absent = true;
  return take_all(*b, generation);
}

bool MemberReplicaIndex::register_if_active(const std::string& member, std::int64_t generation,
                                            const std::string& key, const RoutePtr& route) {
  auto b = bucket(member, generation, false);
  std::lock_guard lock(b->mu);
  if (b->absent || b->current_generation != generation) return false;
  b->replicas.insert_or_assign(InflightKey(key, route->put_id()), route);
  return true;
}

bool MemberReplicaIndex::contains_current(const std::string& member, std::int64_t generation,
                                          const std::string& key, const RoutePtr& route) const {
  auto found = buckets_.get(member);
  if (!found) return false;
  auto& b = **found;
  std::lock_guard lock(b.mu);
  if (b.absent || b.current_generation != generation) return false;
  auto it = b.replicas.find(InflightKey(key, route->put_id()));
  return it != b.replicas.end() && it->second.lock() == route;
}

void MemberReplicaIndex::remove_current(const std::string& member, std::int64_t generation, const std::string& key,
                                        const OneKvNodesRoutes& route) {
  auto found = buckets_.get(member);
  if (!found) return;
  auto& b = **found;
  std::lock_guard lock(b.mu);
  if (b.current_generation != generation) return;
  auto it = b.replicas.find(InflightKey(key, route.put_id()));
  if (it != b.replicas.end() && it->second.lock().get() == &route) b.replicas.erase(it);
}

// ---- in-flight PUTs -------------------------------------------------------------------------------

std::shared_ptr<MemberInflightPutIndex::Bucket> MemberInflightPutIndex::bucket(const std::string& member,
                                                                              std::int64_t generation, bool absent) {
  return buckets_.get_or_insert_with(member, [&] {
    auto b = std::make_shared<Bucket>();
    b->generation = generation;
    b->absent = absent;
    return b;
  });
}

namespace {

std::vector<IndexedInflightPut> take_puts(
    std::unordered_map<InflightKey, std::weak_ptr<InflightPutInfo>, InflightKeyHash>& puts) {
  std::vector<IndexedInflightPut> out;
  out.reserve(puts.size());
  for (auto& [k, info] : puts) out.push_back(IndexedInflightPut{k, std::move(info)});
  puts.clear();
  return out;
}

}  // namespace

std::vector<IndexedInflightPut> MemberInflightPutIndex::observe_present(const std::string& member,
                                                                        std::int64_t generation) {
  auto b = bucket(member, generation, false);
  std::lock_guard lock(b->mu);
  if (b->generation == generation) {
    b->absent = false;
    return {};
  }
  auto out = take_puts(b->puts);
  b->generation = generation;
  b->absent = false;
  return out;
}

std::vector<IndexedInflightPut> MemberInflightPutIndex::mark_absent(const std::string& member,
                                                                    std::int64_t generation) {
  auto b = bucket(member, generation, true);
  std::lock_guard lock(b->mu);
  if (b->generation != generation) return {};
  b->absent = true;
  return take_puts(b->puts);
}

bool MemberInflightPutIndex::register_if_active(const InflightKey& key, const InflightPutInfoPtr& info) {
  const auto participants = info->participants();
  std::vector<std::string> done;
  for (const auto& p : participants) {
    auto b = bucket(p.member_id, p.generation, false);
    std::unique_lock lock(b->mu);
    if (b->absent || b->generation != p.generation) {
      lock.unlock();
      unregister_from_members(key, *info, done);
      return false;
    }
    if (!b->puts.emplace(key, info).second) {
      varnok_framework::panic(
          fmt::format("duplicate inflight PUT key in member lifecycle index: ({}, {})", key.millis, key.counter));
    }
    done.push_back(p.member_id);
  }
  return true;
}

bool MemberInflightPutIndex::contains_current(const InflightKey& key, const InflightPutInfoPtr& info) const {
  for (const auto& p : info->participants()) {
    auto found = buckets_.get(p.member_id);
    if (!found) return false;
    auto& b = **found;
    std::lock_guard lock(b.mu);
    if (b.absent || b.generation != p.generation) return false;
    auto it = b.puts.find(key);
    if (it == b.puts.end() || it->second.lock() != info) return false;
  }
  return true;
}

void MemberInflightPutIndex::unregister_from_members(const InflightKey& key, const InflightPutInfo& info,
                                                     const std::vector<std::string>& members) {
  for (const auto& member : members) {
    auto found = buckets_.get(member);
    if (!found) continue;
    auto& b = **found;
    std::lock_guard lock(b.mu);
    auto it = b.puts.find(key);
    if (it != b.puts.end() && it->second.lock().get() == &info) b.puts.erase(it);
  }
}

std::vector<std::string> member_ids(const std::vector<MemberGeneration>& members) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.member_id);
  return out;
}

// ---- the pair -------------------------------------------------------------------------------------

bool MemberLifecycleBindedStateCtrl::publish_memory_replica(const std::string& member, std::int64_t generation,
                                                            const std::string& key, const RoutePtr& route,
                                                            const AllocationPtr& allocation,
                                                            const TombTag& tomb_tag) {
  if (master_seg_manager::is_tombed(tomb_tag)) return false;
  if (!replica_index.register_if_active(member, generation, key, route)) return false;
  route->insert_memory_replica(member, generation, allocation, tomb_tag);
  if (replica_index.contains_current(member, generation, key, route)) return true;
  // The generation departed between the registration and the insert: take only this replica out.
  route->remove_memory_replica_if_allocation(member, generation, allocation);
  return false;
}

void MemberLifecycleBindedStateCtrl::unregister_inflight_put(const InflightKey& key, const InflightPutInfo& info) {
  inflight_put_index.unregister_from_members(key, info, member_ids(info.participants()));
}

}  // namespace varnok_kv::master_kv_router
