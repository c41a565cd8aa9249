// The side-transfer lane resolution that an owner's segment pool serves: which worker of this owner
// serves a lane, and where that worker maps the owner's segment. No raw parts either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/msg_ids.h"

namespace varnok_kv::client_seg_pool {

namespace ids = varnok_davad_contract::msg_id;

// `error_code` 0 with both optional fields (a worker was found) or neither (none serves the lane);
// otherwise a KV error code, its JSON detail and neither.
struct ResolveSideTransferLaneResp {
  std::int32_t error_code = 0;
  std::string error_json;
  std::optional<std::string> side_id;
  std::optional<std::uint64_t> target_base_addr;  // in the worker's address space
  static constexpr std::uint32_t kMsgId = ids::ResolveSideTransferLaneResp;
  bool operator==(const ResolveSideTransferLaneResp&) const = default;
};
VARNOK_RECORD(ResolveSideTransferLaneResp, (error_code, error_json, side_id, target_base_addr))

struct ResolveSideTransferLaneReq {
  std::uint16_t lane_idx = 0;
  static constexpr std::uint32_t kMsgId = ids::ResolveSideTransferLaneReq;
  using Response = ResolveSideTransferLaneResp;
  bool operator==(const ResolveSideTransferLaneReq&) const = default;
};
VARNOK_RECORD(ResolveSideTransferLaneReq, (lane_idx))

}  // namespace varnok_kv::client_seg_pool
