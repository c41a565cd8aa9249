// Where a PUT's value shall live: in the source range PUT start already reserved on the source
// node (Local), or in a new range on another owner (Remote). The random policy spreads values by
// uniform picks: the preferred sub-cluster first (the source wins when it is eligible and
// registered), then up to three picks over all segments; when some client has the KV SSD tier only
// such clients are candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/seg_manager.h"

namespace varnok_kv::master_kv_router {

struct PutPlacementLocal {
  std::string node_id;  // the source
  bool persist_to_ssd = false;
};
struct PutPlacementRemote {
  std::string node_id;
  master_seg_manager::AllocationPtr allocation;  // exactly the requested length
  bool persist_to_ssd = false;
};
using PutPlacementTarget = std::variant<PutPlacementLocal, PutPlacementRemote>;

class MasterKvRouterView;

class PlacementPolicy {
 public:
  virtual ~PlacementPolicy() = default;
  // Safe to call from many tasks at once; never suspends.
  virtual std::expected<PutPlacementTarget, KvError> select_put_target(
      const MasterKvRouterView& view, const std::string& source_node_id,
      const std::optional<std::string>& preferred_sub_cluster, std::uint64_t len) const = 0;
};

class RandomPlacementPolicy final : public PlacementPolicy {
 public:
  std::expected<PutPlacementTarget, KvError> select_put_target(const MasterKvRouterView& view,
                                                               const std::string& source_node_id,
                                                               const std::optional<std::string>& preferred_sub_cluster,
                                                               std::uint64_t len) const override;

  // The decision over the given client members and segment table.
  static std::expected<PutPlacementTarget, KvError> select(
      const std::vector<varnok_davad_contract::ClusterMember>& client_members,
      master_seg_manager::MasterSegManager& segments, const std::string& source_node_id,
      const std::optional<std::string>& preferred_sub_cluster, std::uint64_t len);
};

}  // namespace varnok_kv::master_kv_router
