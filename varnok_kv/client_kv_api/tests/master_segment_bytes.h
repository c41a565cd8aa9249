// The master's per-segment byte counts ("<node>:<device>" with its total and allocated bytes), as a
// KV process asks for them over its peer RPC module, and the wait for an owner's own segment there;
// for the KV store's process tests, their service program and the benchmark.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "testing/poll.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/master/calls.h"
#include "varnok_kv/master/messages.h"

namespace varnok_kv_testing {

// Errors are display texts.
inline varnok_framework::Task<std::expected<std::vector<varnok_kv::master_kv_router::msg_pack::MasterSegmentBytes>, std::string>>
master_segment_bytes(varnok_kv::framework::Framework fw, std::string master) {
  namespace msg = varnok_kv::master_kv_router::msg_pack;
  auto p2p = fw.p2p_view().p2p_module();
  auto calling = varnok_kv::master_calls::call(*p2p, std::move(master), msg::GetMasterOnlyMetricPartReq{"segment_bytes"},
                                               varnok_kv::master_calls::CallShape{});
  auto answered = co_await std::move(calling);
  if (!answered) co_return std::unexpected(answered.error().debug());
  if (answered->serialize_part.code != 0) co_return std::unexpected("refused: " + answered->serialize_part.error_json);
  co_return std::move(answered->serialize_part.segments);
}

// True once the master lists a segment of `fw`'s own node, within `limit`. The master registers an
// owner's segment shortly after the owner started (the owner writes "shared.json" before the
// master has recorded its answer); until then the owner's puts fail with RegisterSegmentFailed.
inline varnok_framework::Task<bool> own_segment_registered(varnok_kv::framework::Framework fw,
                                                           std::chrono::nanoseconds limit) {
  auto cluster = fw.cluster_manager_view().cluster_manager();
  const std::string prefix = cluster->get_self_info().id + ":";
  auto finding = cluster->find_or_wait_master_node();
  auto master = co_await std::move(finding);
  if (!master) co_return false;
  auto listed = [fw, master = *master, prefix]() -> varnok_framework::Task<bool> {
    auto asking = master_segment_bytes(fw, master);
    auto segments = co_await std::move(asking);
    co_return segments && std::ranges::any_of(*segments, [&](const auto& s) { return s.name.starts_with(prefix); });
  };
  auto waiting = varnok_testing::eventually_async(std::move(listed), limit);
  co_return co_await std::move(waiting);
}

}  // namespace varnok_kv_testing
