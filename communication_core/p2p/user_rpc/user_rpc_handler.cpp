#include "communication_core/p2p/user_rpc/user_rpc_handler.h"

#include <limits>

#include <fmt/format.h>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"

namespace communication_core {

namespace {

using varnok_davad_contract::p2p::P2pError;
namespace rpc = varnok_davad_contract::p2p::rpc;
using varnok_framework::quoted;

UserRpcBytesError error_answer(const P2pError& e) {
  std::string json;
  json.reserve(128);
  e.write_json(json);
  return UserRpcBytesError{.error_code = e.code(), .error_json = std::move(json)};
}

}  // namespace

UserRpcBytesError user_rpc_missing_payload_error(std::string_view path) {
  return error_answer(P2pError::invalid_message(
      fmt::format("UserRpcReq missing payload raw_bytes[0] (path={})", quoted(path))));
}

UserRpcBytesError user_rpc_handler_not_found_error(std::string_view path) {
  return error_answer(
      P2pError::other(fmt::format("user rpc handler not found: path={}", quoted(path))));
}

UserRpcBytesError user_rpc_handler_panic_error(std::string_view path, std::string_view message) {
  return error_answer(P2pError::other(
      fmt::format("UserRpcBytesHandler panicked: path={} err={}", quoted(path), message)));
}

UserRpcBytesError user_rpc_handler_overloaded_error(std::string_view path, size_t worker,
                                                    size_t capacity) {
  return error_answer(P2pError::other(
      fmt::format("user_rpc_sync handler pool overloaded: path={} worker={} queue_capacity={}",
                  quoted(path), worker, capacity)));
}

std::string panic_message(std::exception_ptr payload) {
  try {
    std::rethrow_exception(std::move(payload));
  } catch (const varnok_framework::Panic& p) {
    return p.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown panic payload";
  }
}

int64_t elapsed_us(std::chrono::steady_clock::time_point since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count();
  return std::max<int64_t>(us, 0);
}

UserRpcSyncHandlerExecResult execute_user_rpc_sync_handler(UserRpcBytesHandler& handler,
                                                           std::string_view source,
                                                           std::span<const std::byte> payload,
                                                           std::string_view path,
                                                           int64_t queued_ts_us,
                                                           int64_t started_ts_us) {
  const auto start = std::chrono::steady_clock::now();
  UserRpcSyncHandlerExecResult out{std::unexpected(UserRpcBytesError{})};
  try {
    out.result = handler.handle(source, payload);
  } catch (...) {
    out.result = std::unexpected(user_rpc_handler_panic_error(path, panic_message(std::current_exception())));
  }
  out.handler_us = elapsed_us(start);
  out.queue_wait_us = started_ts_us >= queued_ts_us ? started_ts_us - queued_ts_us : 0;
  if (out.result) out.values = out.result->values;
  out.queued_ts_us = queued_ts_us;
  out.started_ts_us = started_ts_us;
  return out;
}

UserRpcObserveTrace fill_user_rpc_observe_trace(const UserRpcDispatchStamps& stamps,
                                                const UserRpcHandleTiming& timing) {
  UserRpcObserveTrace t;
  t.handle_done_ts_us = rpc::current_cross_process_monotonic_us();
  t.resp_build_ts_us = rpc::current_cross_process_monotonic_us();
  t.handle_total_us = elapsed_us(timing.handle_start);
  t.handler_us = timing.handler_us;
  t.dispatch_to_handle_us = timing.dispatch_to_handle_us;
  t.sync_queue_wait_us = timing.sync_queue_wait_us;
  int64_t* values[] = {&t.handler_value_0, &t.handler_value_1, &t.handler_value_2,
                       &t.handler_value_3, &t.handler_value_4, &t.handler_value_5,
                       &t.handler_value_6, &t.handler_value_7, &t.handler_value_8};
  for (size_t i = 0; i < 9; ++i) *values[i] = static_cast<int64_t>(timing.values[i]);
  int64_t* observe[] = {&t.local_observe_0, &t.local_observe_1, &t.local_observe_2,
                        &t.local_observe_3, &t.local_observe_4, &t.local_observe_5,
                        &t.local_observe_6, &t.local_observe_7};
  for (size_t i = 0; i < 8; ++i) *observe[i] = static_cast<int64_t>(stamps.local_observe[i]);
  t.dispatch_ts_us = stamps.dispatch_ts_us;
  t.dispatch_done_ts_us = stamps.dispatch_done_ts_us
                              ? stamps.dispatch_done_ts_us->load(std::memory_order_relaxed)
                              : stamps.dispatch_ts_us;
  t.handle_start_ts_us = timing.handle_start_ts_us;
  t.sync_queued_ts_us = timing.sync_queued_ts_us;
  t.sync_started_ts_us = timing.sync_started_ts_us;
  t.path_kind = rpc::UserRpcPathKind::Unset;
  return t;
}

UserRpcResponsePack build_user_rpc_response_pack(UserRpcBytesResult result,
                                                 const UserRpcObserveTrace& trace,
                                                 std::optional<Bytes> owner_trace) {
  UserRpcResponsePack pack;
  if (!result) {
    pack.serialize_part.code = static_cast<uint32_t>(result.error().error_code);
    pack.serialize_part.error_json = std::move(result.error().error_json);
    return pack;
  }
  pack.raw_bytes.reserve(owner_trace ? 3 : 2);
  pack.raw_bytes.push_back(std::move(result->payload));
  pack.raw_bytes.push_back(Bytes::from_vector(varnok_davad_contract::codec::encode(trace)));
  if (owner_trace) pack.raw_bytes.push_back(std::move(*owner_trace));
  return pack;
}

}  // namespace communication_core
