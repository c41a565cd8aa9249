// Typed messages that owner clients answer (their client KV API): so far the master's request to
// persist a stored value into the owner's SSD tier.
#pragma once

#include <cstdint>
#include <string>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/msg_ids.h"
#include "varnok_kv/master/messages.h"

namespace varnok_kv::client_kv_api::msg_pack {

namespace ids = varnok_davad_contract::msg_id;
using master_kv_router::msg_pack::PutId;

// Answer of a persist request; `persisted` is false when the owner has no SSD store.
struct SsdReplicaPersistResp {
  bool persisted = false;
  std::int32_t code = 0;
  std::string error;  // the KV error's JSON detail, empty on success
  static constexpr std::uint32_t kMsgId = ids::SsdReplicaPersistResp;
  bool operator==(const SsdReplicaPersistResp&) const = default;
};
VARNOK_RECORD(SsdReplicaPersistResp, (persisted, code, error))

// Master to the owner holding a new memory replica: copy it into the SSD tier, then commit it.
struct SsdReplicaPersistReq {
  std::string key;
  PutId put_id;
  std::uint64_t offset = 0;  // the value's address in the owner's address space
  std::uint64_t len = 0;
  static constexpr std::uint32_t kMsgId = ids::SsdReplicaPersistReq;
  using Response = SsdReplicaPersistResp;
  bool operator==(const SsdReplicaPersistReq&) const = default;
};
VARNOK_RECORD(SsdReplicaPersistReq, (key, put_id, offset, len))

}  // namespace varnok_kv::client_kv_api::msg_pack
