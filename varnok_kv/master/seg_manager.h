// MasterSegManager: the master's module that keeps, for every registered owner node, one range
// allocator per segment device the node reported, and hands those allocators out to placement and
// the GET path. Records are bound to a member generation through their tomb tag: the departure
// cleanup tombs a node (placement stops using it at once, existing ranges stay valid) and removes
// the record when it is done, unless the node registered again in between.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varnok_davad/p2p_module.h"
#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_framework/logical_module.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/view_slot.h"
#include "varnok_kv/master/allocation.h"
#include "varnok_util/sharded_map.h"

namespace varnok_kv::master_seg_manager {

using varnok_framework::Task;

class MasterSegManager;

class MasterSegManagerAccessTrait {
 public:
  virtual ~MasterSegManagerAccessTrait() = default;
  virtual std::shared_ptr<MasterSegManager> master_seg_manager() const = 0;
};

class MasterSegManagerViewTrait : public varnok_davad::p2p::P2pModuleAccessTrait,
                                  public MasterSegManagerAccessTrait,
                                  public varnok_framework::FrameworkServices {};

class MasterSegManagerView : public varnok_framework::ModuleView<MasterSegManagerViewTrait> {
 public:
  MasterSegManagerView() = default;
  static MasterSegManagerView create(const std::shared_ptr<MasterSegManagerViewTrait>& framework) {
    return MasterSegManagerView(framework);
  }
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_module() const {
    return upgrade_for_dependency("P2pModule")->p2p_module();
  }
  std::shared_ptr<MasterSegManager> master_seg_manager() const {
    return upgrade_for_dependency("MasterSegManager")->master_seg_manager();
  }

 private:
  explicit MasterSegManagerView(const std::shared_ptr<MasterSegManagerViewTrait>& framework)
      : ModuleView(framework, "MasterSegManager") {}
};

// One registered node.
struct NodeSegmentsManager {
  std::unordered_map<std::string, std::shared_ptr<OneSegAllocator>> allocators;  // by device id
  TombTag tomb_tag;
  std::uint64_t total_size = 0;  // saturating sum of the segment sizes
};

// What an owner reports, by device id.
using SegmentReport = std::map<std::string, msg_pack::SegmentDevice>;

class MasterSegManager final : public varnok_framework::LogicalModule<MasterSegManagerView, KvError> {
 public:
  MasterSegManager() = default;

  void attach_view(MasterSegManagerView view) override;
  const MasterSegManagerView& view() const;
  Task<HookResult> shutdown() override;

  // A new handle on the node's current tomb tag; none when the node has no record.
  std::optional<TombTag> get_node_tomb_tag(std::string_view node_id) const;
  // The node's allocators (its map's order); empty for an unknown or tombed node.
  std::vector<std::shared_ptr<OneSegAllocator>> get_node_allocators(std::string_view node_id) const;
  // One (node id, allocator) pair per segment of every live node; tombed records found on the way
  // are removed unless they were registered again meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<OneSegAllocator>>> get_all_segments_allocator();
  // The registered total of a node whose record is live; none when unknown or tombed.
  std::optional<std::uint64_t> live_node_total_size(std::string_view node_id) const;

  // Applies one owner's report: a first or tombed record is built afresh, a live one only gains
  // new devices (a known device reported differently is DuplicateSegId).
  std::expected<void, KvError> register_node_segments(const std::string& node_id, SegmentReport segments);
  // Sets the node's tomb tag; false when the node has no record.
  bool tomb_node(std::string_view node_id);
  // Removes the node's record if it is still tombed; true when removed.
  bool remove_node_if_tombed(std::string_view node_id);

 private:
  varnok_util::ShardedMap<std::string, NodeSegmentsManager> nodes_;
  master::ViewSlot<MasterSegManagerView> view_;
};

}  // namespace varnok_kv::master_seg_manager

namespace varnok_kv::cluster_manager {
// The member's metadata holds "kv_ssd_storage" = "true", exactly.
bool member_has_kv_ssd_storage(const varnok_davad_contract::ClusterMember& member);
}  // namespace varnok_kv::cluster_manager

namespace varnok_kv::key_prefix {
// Owner and external processes: makes the prefix-count answer (3026) a response id.
void init_for_p2p_owner(varnok_davad::p2p::P2pModule& module);
}  // namespace varnok_kv::key_prefix
