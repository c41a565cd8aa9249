// Helpers shared by the node core's sources.
#pragma once

#include "communication_core/p2p/core/wire.h"
#include "communication_core/p2p/tier_snapshot/tier_records.h"
#include "varnok_util/log/log.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace communication_core {

// Target of the node core's log events.
inline constexpr std::string_view kLogTarget = "communication_core::p2p";

// Raw monotonic clock shared by the processes of a host, in microseconds.
uint64_t current_cross_process_monotonic_us();
// Whole microseconds of a duration, saturating at the largest signed 64-bit value.
uint64_t elapsed_us(std::chrono::nanoseconds d);
// Message ids that get detailed log lines.
bool should_trace_rpc_msg(uint32_t msg_id);
// The relay part of a head sent from one run to another.
inline MsgPackRelay relay_head(const PeerGen& source, const PeerGen& target, uint8_t remaining_hops) {
  return MsgPackRelay{.logical_source_peer_id = source.peer_id,
                      .logical_source_node_start_time = source.node_start_time,
                      .logical_target_peer_id = target.peer_id,
                      .logical_target_node_start_time = target.node_start_time,
                      .remaining_hops = remaining_hops};
}
// Stable hash of a text: frames for one logical target always use one relay shard.
inline uint64_t calculate_hash_str(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace communication_core
