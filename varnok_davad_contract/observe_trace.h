// User RPC timing observation: the host-wide microsecond clock that stamps are taken with, and
// the two trace records that travel in a user RPC's raw parts (UserRpcObserveTrace from the
// handling node, UserRpcOwner1ObserveTrace from an owner that forwarded the call as a relay).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/p2p_error.h"

namespace varnok_davad_contract::p2p::rpc {

// Microseconds of CLOCK_MONOTONIC_RAW: comparable between processes of one host, never between
// hosts; clamped to [0, INT64_MAX]. The process stops if the clock cannot be read.
std::int64_t current_cross_process_monotonic_us() noexcept;

enum class UserRpcPathKind : std::uint32_t {
  Unset = 0,
  Fast = 1,  // the transfer-RPC fast path
  Slow = 2,  // a transport lane
};
BOOST_DESCRIBE_ENUM(UserRpcPathKind, Unset, Fast, Slow)

// Filled by the handling node (durations and stamps in microseconds); the sending node rewrites
// path_kind to the path the response takes.
struct UserRpcObserveTrace {
  std::int64_t handle_total_us = 0;        // 0: handling start to trace fill
  std::int64_t handler_us = 0;             // 1: the handler call
  std::int64_t dispatch_to_handle_us = 0;  // 2: dispatch to handling start
  std::int64_t sync_queue_wait_us = 0;     // 3: blocking-pool queue wait
  std::int64_t handler_value_0 = 0;        // 4..12: values the sync handler reports
  std::int64_t handler_value_1 = 0;
  std::int64_t handler_value_2 = 0;
  std::int64_t handler_value_3 = 0;
  std::int64_t handler_value_4 = 0;
  std::int64_t handler_value_5 = 0;
  std::int64_t handler_value_6 = 0;
  std::int64_t handler_value_7 = 0;
  std::int64_t handler_value_8 = 0;
  std::int64_t local_observe_0 = 0;  // 13..20: carried over from the request's dispatch
  std::int64_t local_observe_1 = 0;
  std::int64_t local_observe_2 = 0;
  std::int64_t local_observe_3 = 0;
  std::int64_t local_observe_4 = 0;
  std::int64_t local_observe_5 = 0;
  std::int64_t local_observe_6 = 0;
  std::int64_t local_observe_7 = 0;
  std::int64_t dispatch_ts_us = 0;       // 21
  std::int64_t dispatch_done_ts_us = 0;  // 22
  std::int64_t handle_start_ts_us = 0;   // 23
  std::int64_t sync_queued_ts_us = 0;    // 24
  std::int64_t sync_started_ts_us = 0;   // 25
  std::int64_t handle_done_ts_us = 0;    // 26
  std::int64_t resp_build_ts_us = 0;     // 27
  UserRpcPathKind path_kind = UserRpcPathKind::Unset;

  bool operator==(const UserRpcObserveTrace&) const = default;
};
VARNOK_RECORD(UserRpcObserveTrace,
              (handle_total_us, handler_us, dispatch_to_handle_us, sync_queue_wait_us, handler_value_0,
               handler_value_1, handler_value_2, handler_value_3, handler_value_4, handler_value_5,
               handler_value_6, handler_value_7, handler_value_8, local_observe_0, local_observe_1,
               local_observe_2, local_observe_3, local_observe_4, local_observe_5, local_observe_6,
               local_observe_7, dispatch_ts_us, dispatch_done_ts_us, handle_start_ts_us,
               sync_queued_ts_us, sync_started_ts_us, handle_done_ts_us, resp_build_ts_us, path_kind))

struct UserRpcOwner1ObserveTrace {
  std::string owner_peer_id;
  std::int64_t request_at_owner_us = 0;
  std::int64_t response_at_owner_us = 0;
  UserRpcPathKind request_path_kind = UserRpcPathKind::Unset;
  UserRpcPathKind response_path_kind = UserRpcPathKind::Unset;

  bool operator==(const UserRpcOwner1ObserveTrace&) const = default;
};
VARNOK_RECORD(UserRpcOwner1ObserveTrace, (owner_peer_id, request_at_owner_us, response_at_owner_us,
                                          request_path_kind, response_path_kind))

// Each raw part must hold exactly one record; failures are InvalidMessage
// "decode user rpc observe trace failed: ..." / "decode user rpc owner1 observe trace failed: ...".
std::expected<UserRpcObserveTrace, P2pError> decode_user_rpc_observe_trace(std::span<const std::byte> raw);
std::expected<UserRpcOwner1ObserveTrace, P2pError> decode_user_rpc_owner1_observe_trace(
    std::span<const std::byte> raw);

}  // namespace varnok_davad_contract::p2p::rpc
