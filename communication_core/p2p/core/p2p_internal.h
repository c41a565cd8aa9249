// Helpers shared by the node core's sources.
#pragma once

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
// Stable hash of a text: frames for one logical target always use one relay shard.
inline uint64_t calculate_hash_str(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace communication_core
