// User RPC handlers of the communication core: the sync and async handler interfaces, their
// results, the error answers the core makes itself (missing payload, unknown path, handler
// failure, overloaded pool), the run of one sync handler with panic capture, the handler-side
// observe trace and the building of the answer package (message 7002).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "varnok_davad_contract/msg_pack.h"
#include "varnok_davad_contract/observe_trace.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_contract/user_rpc_handler.h"
#include "varnok_framework/bytes.h"
#include "varnok_framework/task.h"

namespace communication_core {

using varnok_framework::Bytes;
using UserRpcResponsePack =
    varnok_davad_contract::p2p::rpc::MsgPack<varnok_davad_contract::p2p::surface::UserRpcResp>;
using UserRpcObserveTrace = varnok_davad_contract::p2p::rpc::UserRpcObserveTrace;

using varnok_davad_contract::p2p::surface::UserRpcBytesAsyncHandler;
using varnok_davad_contract::p2p::surface::UserRpcBytesError;
using varnok_davad_contract::p2p::surface::UserRpcBytesHandler;
using varnok_davad_contract::p2p::surface::UserRpcBytesOutput;
using varnok_davad_contract::p2p::surface::UserRpcBytesResult;

using RegisteredUserRpcBytesHandler = std::variant<std::shared_ptr<UserRpcBytesHandler>,
                                                   std::shared_ptr<UserRpcBytesAsyncHandler>>;

// Code 607 (InvalidMessage): the request carries no raw part 0.
UserRpcBytesError user_rpc_missing_payload_error(std::string_view path);
// Code 610 (Other).
UserRpcBytesError user_rpc_handler_not_found_error(std::string_view path);
UserRpcBytesError user_rpc_handler_panic_error(std::string_view path, std::string_view message);
// Code 610 (Other): the sync pool's worker queue is full or its worker has ended.
UserRpcBytesError user_rpc_handler_overloaded_error(std::string_view path, size_t worker,
                                                    size_t capacity);

// The text of a caught exception: the message of a Panic, std::exception, std::string or C
// string, else "unknown panic payload".
std::string panic_message(std::exception_ptr payload);

struct UserRpcSyncHandlerExecResult {
  UserRpcBytesResult result;
  int64_t handler_us = 0;
  int64_t queue_wait_us = 0;
  std::array<uint64_t, 9> values{};  // zero for an error
  int64_t queued_ts_us = 0;
  int64_t started_ts_us = 0;
};

// Runs one sync handler; a throw becomes the 610 panic answer. `path` only names the panic.
UserRpcSyncHandlerExecResult execute_user_rpc_sync_handler(UserRpcBytesHandler& handler,
                                                           std::string_view source,
                                                           std::span<const std::byte> payload,
                                                           std::string_view path,
                                                           int64_t queued_ts_us,
                                                           int64_t started_ts_us);

// Microseconds since `since`, saturating.
int64_t elapsed_us(std::chrono::steady_clock::time_point since);

// What the dispatcher hands to the handling side for the trace.
struct UserRpcDispatchStamps {
  std::chrono::steady_clock::time_point dispatch_entry;  // the dispatcher's entry
  std::array<uint64_t, 8> local_observe{};               // the request's first eight stamps
  int64_t dispatch_ts_us = 0;                            // just before the hand-off
  // Written by the dispatcher after the hand-off; starts as dispatch_ts_us.
  std::shared_ptr<std::atomic<int64_t>> dispatch_done_ts_us;
};

// Where and when one handler ran (trace positions other than the handler's values).
struct UserRpcHandleTiming {
  std::chrono::steady_clock::time_point handle_start;
  int64_t dispatch_to_handle_us = 0;
  int64_t handle_start_ts_us = 0;
  int64_t handler_us = 0;
  int64_t sync_queue_wait_us = 0;
  int64_t sync_queued_ts_us = 0;
  int64_t sync_started_ts_us = 0;
  std::array<uint64_t, 9> values{};
};

// Reads the two closing stamps and fills every position of the trace.
UserRpcObserveTrace fill_user_rpc_observe_trace(const UserRpcDispatchStamps& stamps,
                                                const UserRpcHandleTiming& timing);

// Error: code and JSON, no raw parts. Success: code 0; raw parts payload, encoded trace and the
// request's owner trace when present.
UserRpcResponsePack build_user_rpc_response_pack(UserRpcBytesResult result,
                                                 const UserRpcObserveTrace& trace,
                                                 std::optional<Bytes> owner_trace);

}  // namespace communication_core
