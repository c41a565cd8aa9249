// The caller's side of a user RPC: one request to a handler that a member of the cluster registered
// for a path, carrying an opaque payload and answered with one. The request payload travels as a
// raw part, never copied; the answer's payload is copied once, out of the library's buffer.
//
// One attempt: no retry, no wait and no look at the shutdown state; the explicit timeout is never
// below 10 s. Dropping the task abandons the call; the peer RPC module discards a late answer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "varnok_davad/p2p_module.h"
#include "varnok_davad_contract/observe_trace.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_framework/bytes.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::user_rpc {

using varnok_davad::p2p::P2pModuleView;
using varnok_davad_contract::p2p::rpc::UserRpcObserveTrace;
using varnok_davad_contract::p2p::rpc::UserRpcOwner1ObserveTrace;
using varnok_framework::Bytes;
using varnok_framework::Task;

inline constexpr std::uint64_t kMinUserRpcTimeoutMs = 10000;

// ApiError::InvalidArgument "timeout_ms must be >= 10000 (got ...)" for a timeout below the floor.
std::expected<void, KvError> check_user_rpc_timeout(std::uint64_t timeout_ms);

// One call as the caller saw it. Durations are whole microseconds of the process's monotonic clock;
// the *_stamp_us and *_ts_us values are stamps of the host-wide raw monotonic clock, comparable
// between processes of one host.
struct UserRpcCallObservation {
  Bytes payload;
  std::int64_t call_us = 0;        // from the start until the answer was decoded
  std::int64_t total_us = 0;       // from the start until the payload was copied out
  std::int64_t after_call_us = 0;  // total_us - call_us
  std::int64_t send_stamp_us = 0;
  std::int64_t receive_stamp_us = 0;  // right after the answer was decoded
  std::int64_t encode_us = 0;         // encoding the request's typed part
  std::int64_t decode_us = 0;         // decoding the answer
  // The transport's observation of the raw call; the submission time includes encode_us.
  varnok_davad_contract::p2p::wire::WireTransportLocalObserve local_observe;
  std::int64_t caller_submit_us = 0;
  std::int64_t caller_submit_ts_us = 0;
  varnok_davad_contract::p2p::surface::RpcCallRequestPathKind request_path_kind{};
  // The serving node's and a forwarding owner's traces; all zero when the answer has none.
  UserRpcObserveTrace server_trace;
  UserRpcOwner1ObserveTrace owner_trace;
};

// Sends `payload` to the handler of `path` on node `target` and returns its answer, through the
// peer RPC module of the framework's view; the task must run where that module can run its calls. Errors: a
// timeout below 10000 ms (ApiError::InvalidArgument, nothing sent), the peer RPC module's failures as
// the peer family (timeout, unknown or unreachable node, no handler for the path: Other), the
// handler's own KvError as it was raised, ApiError::UserRpcMissingPayload for an answer without
// payload, peer InvalidMessage for a trace that does not decode.
Task<std::expected<UserRpcCallObservation, KvError>> user_rpc_call_observed(
    P2pModuleView p2p_view, std::string target, std::string path, Bytes payload, std::uint64_t timeout_ms);
// The same without the observation.
Task<std::expected<Bytes, KvError>> user_rpc_call(P2pModuleView p2p_view, std::string target, std::string path,
                                                   Bytes payload, std::uint64_t timeout_ms);

}  // namespace varnok_kv::user_rpc
