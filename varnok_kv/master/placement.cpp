#include "varnok_kv/master/placement.h"

#include <algorithm>
#include <unordered_set>

#include "varnok_davad/cluster_manager.h"
#include "varnok_framework/text.h"
#include "varnok_kv/master/random.h"
#include "varnok_kv/master/views.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router::placement";

struct Failure {
  std::string node;
  std::string segment;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

// One allocation try on one segment; a failure is remembered, its error dropped.
std::optional<master_seg_manager::AllocationPtr> try_allocate(const std::string& node,
                                                              const std::shared_ptr<master_seg_manager::OneSegAllocator>& seg,
                                                              std::uint64_t len, std::optional<Failure>& last) {
  const std::uint64_t total = seg->allocator.get_total_size();
  const std::uint64_t allocated = seg->allocator.get_allocated_size();
  const std::uint64_t free = allocated > total ? 0 : total - allocated;
  auto allocation = master_seg_manager::Allocation::allocate(seg, len);
  if (allocation) return std::move(*allocation);
  last = Failure{node, seg->device_id, total, free};
  return std::nullopt;
}

}  // namespace

std::expected<PutPlacementTarget, KvError> RandomPlacementPolicy::select(
    const std::vector<varnok_davad_contract::ClusterMember>& client_members,
    master_seg_manager::MasterSegManager& segments, const std::string& source, const std::optional<std::string>& preferred,
    std::uint64_t len) {
  std::unordered_set<std::string> ssd;
  for (const auto& m : client_members) {
    if (cluster_manager::member_has_kv_ssd_storage(m)) ssd.insert(m.id);
  }
  const bool require_ssd = !ssd.empty();
  const auto on_ssd = [&](const std::string& node) { return ssd.contains(node); };
  std::optional<Failure> last;

  if (preferred) {
    std::vector<std::string> eligible;
    for (const auto& m : client_members) {
      if (m.sub_cluster == preferred && (!require_ssd || on_ssd(m.id))) eligible.push_back(m.id);
    }
    if (eligible.empty()) {
      VARNOK_WARN(kLog, "preferred_sub_cluster has no eligible kvclients: sub_cluster={} require_ssd={}", varnok_framework::quoted(*preferred),
                  require_ssd);
    } else {
      if (std::find(eligible.begin(), eligible.end(), source) != eligible.end() &&
          !segments.get_node_allocators(source).empty()) {
        return PutPlacementLocal{source, on_ssd(source)};
      }
      std::rotate(eligible.begin(), eligible.begin() + static_cast<std::ptrdiff_t>(random_index(eligible.size())),
                  eligible.end());
      for (const auto& candidate : eligible) {
        if (candidate == source) continue;
        const auto allocators = segments.get_node_allocators(candidate);
        if (allocators.empty()) {
          VARNOK_WARN(kLog, "preferred_sub_cluster kvclient has no registered allocators; node_id={} sub_cluster={}",
                      candidate, varnok_framework::quoted(*preferred));
          continue;
        }
        if (auto allocation = try_allocate(candidate, allocators[random_index(allocators.size())], len, last)) {
          return PutPlacementRemote{candidate, std::move(*allocation), on_ssd(candidate)};
        }
      }
    }
  }

  for (int attempt = 0; attempt < 3; ++attempt) {
    auto all = segments.get_all_segments_allocator();
    if (require_ssd) std::erase_if(all, [&](const auto& pair) { return !on_ssd(pair.first); });
    if (all.empty()) continue;
    const auto& [node, allocator] = all[random_index(all.size())];
    if (node == source) {
      if (!segments.get_node_allocators(source).empty()) return PutPlacementLocal{source, on_ssd(source)};
      continue;
    }
    if (auto allocation = try_allocate(node, allocator, len, last)) {
      return PutPlacementRemote{node, std::move(*allocation), on_ssd(node)};
    }
  }
  Failure failure = last.value_or(Failure{"unknown", "unknown", 0, 0});
  return std::unexpected(KvError(ApiError::NoSpace{failure.node, failure.segment, failure.total, failure.free}));
}

std::expected<PutPlacementTarget, KvError> RandomPlacementPolicy::select_put_target(
    const MasterKvRouterView& view, const std::string& source_node_id,
    const std::optional<std::string>& preferred_sub_cluster, std::uint64_t len) const {
  const auto members = view.cluster_manager()->get_client_members();
  return select(members, *view.master_seg_manager(), source_node_id, preferred_sub_cluster, len);
}

}  // namespace varnok_kv::master_kv_router
