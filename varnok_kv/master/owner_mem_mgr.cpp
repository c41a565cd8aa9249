#include "varnok_kv/master/owner_mem_mgr.h"

#include <fmt/format.h>

#include "varnok_framework/panic.h"

namespace varnok_kv::master_kv_router {

bool MasterOwnerMemMgr::insert_if_member_active(const std::string& member, std::uint64_t holder_id,
                                                OwnerHoldingGetInfo holding, std::int64_t generation) {
  auto entry = members_.get_or_insert_with(member, [&] {
    auto e = std::make_shared<Entry>();
    e->generation = generation;
    return e;
  });
  std::unique_lock lock(entry->mu);
  if (entry->left || entry->generation != generation) {
    lock.unlock();
    return false;  // the holding and its range go here
  }
  if (!entry->holdings.emplace(holder_id, std::move(holding)).second) {
    varnok_framework::panic(fmt::format("duplicate master holding for member={} holder_id={}", member, holder_id));
  }
  total_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void MasterOwnerMemMgr::count_removed(std::size_t n) {
  std::uint64_t current = total_.load(std::memory_order_relaxed);
  do {
    if (current < n) varnok_framework::panic("master holding total underflow indicates a logic bug");
  } while (!total_.compare_exchange_weak(current, current - n, std::memory_order_relaxed));
}

std::optional<OwnerHoldingGetInfo> MasterOwnerMemMgr::remove(const std::string& member, std::uint64_t holder_id) {
  auto entry = members_.get(member);
  if (!entry) return std::nullopt;
  std::optional<OwnerHoldingGetInfo> out;
  {
    std::lock_guard lock((*entry)->mu);
    auto it = (*entry)->holdings.find(holder_id);
    if (it == (*entry)->holdings.end()) return std::nullopt;
    out.emplace(std::move(it->second));
    (*entry)->holdings.erase(it);
    count_removed(1);
  }
  return out;
}

std::size_t MasterOwnerMemMgr::mark_member_active(const std::string& member, std::int64_t generation) {
  auto entry = members_.get_or_insert_with(member, [&] {
    auto e = std::make_shared<Entry>();
    e->generation = generation;
    return e;
  });
  std::unordered_map<std::uint64_t, OwnerHoldingGetInfo> dropped;
  {
    std::lock_guard lock(entry->mu);
    if (entry->generation != generation) {
      dropped = std::move(entry->holdings);
      entry->holdings.clear();
      entry->generation = generation;
      count_removed(dropped.size());
    }
    entry->left = false;
  }
  return dropped.size();
}

std::size_t MasterOwnerMemMgr::mark_member_left_and_cleanup(const std::string& member, std::int64_t generation) {
  auto entry = members_.get(member);
  if (!entry) return 0;
  std::unordered_map<std::uint64_t, OwnerHoldingGetInfo> dropped;
  {
    std::lock_guard lock((*entry)->mu);
    if ((*entry)->generation != generation) return 0;
    (*entry)->left = true;
    dropped = std::move((*entry)->holdings);
    (*entry)->holdings.clear();
    count_removed(dropped.size());
  }
  return dropped.size();
}

std::vector<MasterOwnerMemMgr::Expired> MasterOwnerMemMgr::take_older_than(std::chrono::steady_clock::duration max_age) {
  const auto cutoff = std::chrono::steady_clock::now() - max_age;
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> entries;
  members_.for_each([&](const std::string& member, const std::shared_ptr<Entry>& e) { entries.emplace_back(member, e); });
  std::vector<Expired> out;
  for (auto& [member, entry] : entries) {
    std::lock_guard lock(entry->mu);
    for (auto it = entry->holdings.begin(); it != entry->holdings.end();) {
      if (it->second.since >= cutoff) {
        ++it;
        continue;
      }
      out.push_back(Expired{member, it->first, std::move(it->second)});
      it = entry->holdings.erase(it);
      count_removed(1);
    }
  }
  return out;
}

std::vector<DeleteTargetMember> MasterOwnerMemMgr::collect_delete_targets(const MemberLookup& lookup,
                                                                           const OneKvNodesRoutes& route) {
  std::vector<std::string> nodes;
  route.for_each_replica([&](const std::string& node, const KvNodeReplicas& replicas) {
    if (replicas.memory && !master_seg_manager::is_tombed(replicas.tomb_tag)) nodes.push_back(node);
  });
  // The member cache is read after the replica lock is released.
  std::vector<DeleteTargetMember> out;
  for (auto& node : nodes) {
    if (auto member = lookup(node)) out.push_back(DeleteTargetMember{std::move(node), member->node_start_time});
  }
  return out;
}

}  // namespace varnok_kv::master_kv_router
