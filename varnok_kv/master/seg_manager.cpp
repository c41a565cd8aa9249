#include "varnok_kv/master/seg_manager.h"

#include <limits>

#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_seg_manager {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_seg_manager";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::shared_ptr<OneSegAllocator> new_allocator(const std::string& device_id, const msg_pack::SegmentDevice& device) {
  return std::make_shared<OneSegAllocator>(device_id, device.mem_info.base_addr, device.mem_info.size,
                                           device.description);
}

// A whole new record from a report.
NodeSegmentsManager fresh_record(const SegmentReport& segments) {
  NodeSegmentsManager record;
  record.tomb_tag = new_tomb_tag();
  for (const auto& [device_id, device] : segments) {
    record.allocators.emplace(device_id, new_allocator(device_id, device));
    record.total_size = saturating_add(record.total_size, device.mem_info.size);
  }
  return record;
}

}  // namespace

void MasterSegManager::attach_view(MasterSegManagerView view) { view_.attach(std::move(view), "MasterSegManager"); }

const MasterSegManagerView& MasterSegManager::view() const { return view_.get("MasterSegManager"); }

Task<MasterSegManager::HookResult> MasterSegManager::shutdown() {
  VARNOK_INFO(kLog, "Shutting down MasterSegManager");
  co_return HookResult{};
}

std::optional<TombTag> MasterSegManager::get_node_tomb_tag(std::string_view node_id) const {
  return nodes_.with_read(node_id, [](const NodeSegmentsManager* record) -> std::optional<TombTag> {
    if (record == nullptr) return std::nullopt;
    return record->tomb_tag;
  });
}

std::vector<std::shared_ptr<OneSegAllocator>> MasterSegManager::get_node_allocators(std::string_view node_id) const {
  std::vector<std::shared_ptr<OneSegAllocator>> out;
  const bool tombed = nodes_.with_read(node_id, [&](const NodeSegmentsManager* record) {
    if (record == nullptr) return false;
    if (is_tombed(record->tomb_tag)) return true;
    out.reserve(record->allocators.size());
    for (const auto& [id, allocator] : record->allocators) out.push_back(allocator);
    return false;
  });
  if (tombed) VARNOK_INFO(kLog, "Node {} is tagged as tomb, no allocators", varnok_framework::quoted(node_id));
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<OneSegAllocator>>> MasterSegManager::get_all_segments_allocator() {
  std::vector<std::pair<std::string, std::shared_ptr<OneSegAllocator>>> out;
  std::vector<std::string> tombed;
  nodes_.for_each([&](const std::string& node_id, const NodeSegmentsManager& record) {
    if (is_tombed(record.tomb_tag)) {
      tombed.push_back(node_id);
      return;
    }
    for (const auto& [id, allocator] : record.allocators) out.emplace_back(node_id, allocator);
  });
  for (const auto& node_id : tombed) remove_node_if_tombed(node_id);
  return out;
}

std::optional<std::uint64_t> MasterSegManager::live_node_total_size(std::string_view node_id) const {
  return nodes_.with_read(node_id, [](const NodeSegmentsManager* record) -> std::optional<std::uint64_t> {
    if (record == nullptr || is_tombed(record->tomb_tag)) return std::nullopt;
    return record->total_size;
  });
}

std::expected<void, KvError> MasterSegManager::register_node_segments(const std::string& node_id,
                                                                      SegmentReport segments) {
  VARNOK_INFO(kLog, "Registering segments for node: {}", node_id);
  return nodes_.with_entry(node_id, [&](auto& slot) -> std::expected<void, KvError> {
    NodeSegmentsManager* record = slot.get();
    if (record == nullptr) {
      slot.insert(fresh_record(segments));
      VARNOK_INFO(kLog, "RegisterSegment success for node: {}", node_id);
      return {};
    }
    if (is_tombed(record->tomb_tag)) {
      // Allocations of the old allocators keep them alive until their ranges are back.
      *record = fresh_record(segments);
      VARNOK_INFO(kLog, "RegisterSegment replaced tombed node: {}", node_id);
      return {};
    }
    for (const auto& [device_id, device] : segments) {
      auto known = record->allocators.find(device_id);
      if (known != record->allocators.end()) {
        const OneSegAllocator& stored = *known->second;
        if (stored.description != device.description || stored.base_addr != device.mem_info.base_addr ||
            stored.allocator.get_total_size() != device.mem_info.size) {
          return std::unexpected(KvError(UnreachableError::DuplicateSegId{device_id, node_id}));
        }
        continue;
      }
      record->allocators.emplace(device_id, new_allocator(device_id, device));
      record->total_size = saturating_add(record->total_size, device.mem_info.size);
    }
    VARNOK_INFO(kLog, "RegisterSegment success for node: {}", node_id);
    return {};
  });
}

bool MasterSegManager::tomb_node(std::string_view node_id) {
  return nodes_.with_read(node_id, [](const NodeSegmentsManager* record) {
    if (record == nullptr) return false;
    record->tomb_tag->store(true, std::memory_order_release);
    return true;
  });
}

bool MasterSegManager::remove_node_if_tombed(std::string_view node_id) {
  return nodes_
      .remove_if(node_id, [](const NodeSegmentsManager& record) { return is_tombed(record.tomb_tag); })
      .has_value();
}

}  // namespace varnok_kv::master_seg_manager

namespace varnok_kv::cluster_manager {

bool member_has_kv_ssd_storage(const varnok_davad_contract::ClusterMember& member) {
  auto it = member.metadata.find("kv_ssd_storage");
  return it != member.metadata.end() && it->second == "true";
}

}  // namespace varnok_kv::cluster_manager

namespace varnok_kv::key_prefix {

void init_for_p2p_owner(varnok_davad::p2p::P2pModule& module) {
  module.register_rpc_response_msg_id(varnok_davad_contract::msg_id::CountPrefixResp);
}

}  // namespace varnok_kv::key_prefix
