// The master's per-segment byte counts ("<node>:<device>" with its total and allocated bytes), as a
// KV process asks for them over its peer RPC module; for the KV store's process tests and benchmark.
#pragma once

#include <expected>
#include <string>
#include <vector>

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

}  // namespace varnok_kv_testing
