#include "varnok_davad_closed_sdk/raw_rpc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "varnok_davad_closed_sdk/host_bridge.h"
#include "varnok_davad_closed_sdk/registry.h"
#include "varnok_framework/expected.h"

namespace varnok_davad_closed_sdk {

namespace {
namespace wire = varnok_davad_contract::p2p::wire;
using varnok_davad_contract::p2p::P2pError;

const uint8_t* bytes_ptr(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A C record's policy: only its low byte is read, and every value but 0 forces a transport lane.
cr::RpcTransportPolicy policy_of(uint32_t field) {
  return (field & 0xff) == 0 ? cr::RpcTransportPolicy::AllowTransferRpcFastPath : cr::RpcTransportPolicy::ForceTransport;
}

[[noreturn]] void fatal(const char* what) noexcept {
  std::fprintf(stderr, "closed SDK fatal: %s\n", what);
  std::abort();
}

// The P2P module a raw record names, after the size and kind checks.
template <class Record>
CallResult<std::shared_ptr<CoreP2pModule>> raw_request_module(const Record* request, size_t len, std::string_view what) {
  if (request == nullptr) return std::unexpected(decode_request_error("request_ptr is null"));
  if (len != sizeof(Record)) {
    return std::unexpected(decode_request_error(
        fmt::format("{} request size mismatch: expected={} actual={}", what, sizeof(Record), len)));
  }
  const auto kind = static_cast<ClosedRuntimeHandleKind>(request->handle_kind);
  if (kind != ClosedRuntimeHandleKind::P2pModule) {
    return std::unexpected(cr::error::HandleKindMismatch{ClosedRuntimeHandleKind::P2pModule, kind, request->handle_raw});
  }
  return RuntimeHandleRegistry::global().get_p2p_module(request->handle_raw);
}

// The module's context runtime, or InvalidHandle once the context is gone.
CallResult<std::shared_ptr<varnok_framework::Runtime>> context_runtime(CoreP2pModule& module, std::uint64_t raw) {
  auto runtime = module.context_runtime();
  if (!runtime) return std::unexpected(cr::error::InvalidHandle{ClosedRuntimeHandleKind::P2pModule, raw});
  return runtime;
}

RuntimeCompletionResult view_completion(const CallRawObservedOutputView& view) {
  return completion_with_bytes(0, std::as_bytes(std::span(&view, 1)));
}

RuntimeCompletionResult raw_call_completion(std::expected<RawCallResponse, P2pError> response) {
  if (!response) return error_completion(p2p_error(response.error()));
  auto view = call_raw_observed_output_view_from_private(std::move(*response));
  return view ? view_completion(*view) : error_completion(view.error());
}

Task<void> handle_p2p_call_raw_observed_request(std::shared_ptr<CoreP2pModule> module, RawCallRequest request,
                                                void* user, RuntimeCompletionFn completion) {
  RuntimeCompletionResult result{};
  {
    auto response = co_await module->call_raw_observed(std::move(request));
    module.reset();
    result = raw_call_completion(std::move(response));
  }
  completion(user, result);
}

RuntimeCompletionResult response_completion(const std::expected<void, P2pError>& sent) {
  return sent ? runtime_completion_result(ClosedRuntimeResponse{cr::response::Dropped{}})
              : error_completion(p2p_error(sent.error()));
}

Task<void> handle_p2p_send_response_raw_request(std::shared_ptr<CoreP2pModule> module, RawResponseRequest request,
                                                void* user, RuntimeCompletionFn completion) {
  RuntimeCompletionResult result{};
  {
    auto sent = co_await module->send_response_raw(std::move(request));
    module.reset();
    result = response_completion(sent);
  }
  completion(user, result);
}

// Runs `submit` and completes its immediate failure on the caller's thread.
template <class F>
int32_t submit_raw(void* user, RuntimeCompletionFn completion, F submit) noexcept {
  if (completion == nullptr) return -1;
  try {
    CallResult<void> submitted = submit();
    if (!submitted) completion(user, error_completion(submitted.error()));
    return 0;
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("raw peer request submission failed");
  }
}
}  // namespace

CallResult<CallRawObservedOutputView> call_raw_observed_output_view_from_private(RawCallResponse response) {
  auto* owner = new ClosedCallRawObservedOutputOwner;
  owner->full_body = std::move(response.body);
  owner->from_node = std::move(response.from_node);
  owner->logical_source_peer_id = std::move(response.head.relay.logical_source_peer_id);
  owner->logical_target_peer_id = std::move(response.head.relay.logical_target_peer_id);
  owner->raw_bytes_lengths = std::move(response.head.raw_bytes_length);
  const auto fail = [owner](std::string detail) -> CallResult<CallRawObservedOutputView> {
    varnok_davad_closed_call_raw_observed_output_owner_release(owner);
    return std::unexpected(cr::error::InvalidResponse{std::move(detail)});
  };
  std::uint64_t sum = 0;
  for (const std::uint32_t len : owner->raw_bytes_lengths) {
    if (sum + len < sum) return fail("call_raw_observed raw_bytes length overflow");
    sum += len;
  }
  const std::uint64_t serialize_len = response.head.serialize_part_length;
  if (sum + serialize_len < sum) return fail("call_raw_observed body length overflow");
  sum += serialize_len;
  if (sum != owner->full_body.size()) {
    return fail(fmt::format("call_raw_observed response body length mismatch: expected={} actual={}", sum,
                            owner->full_body.size()));
  }
  const auto& relay = response.head.relay;
  const auto& observe = response.local_observe;
  const auto* body = reinterpret_cast<const uint8_t*>(owner->full_body.data());
  return CallRawObservedOutputView{
      .owner_handle = owner,
      .from_node_ptr = bytes_ptr(owner->from_node),
      .from_node_len = owner->from_node.size(),
      .msg_id = response.head.msg_id,
      .task_id = response.head.task_id,
      .logical_source_peer_id_ptr = bytes_ptr(owner->logical_source_peer_id),
      .logical_source_peer_id_len = owner->logical_source_peer_id.size(),
      .logical_source_node_start_time = static_cast<uint64_t>(relay.logical_source_node_start_time),
      .logical_target_peer_id_ptr = bytes_ptr(owner->logical_target_peer_id),
      .logical_target_peer_id_len = owner->logical_target_peer_id.size(),
      .logical_target_node_start_time = static_cast<uint64_t>(relay.logical_target_node_start_time),
      .remaining_hops = relay.remaining_hops,
      .frame_recv_done_ts_us = observe.frame_recv_done_ts_us,
      .dispatch_enqueued_ts_us = observe.dispatch_enqueued_ts_us,
      .dispatch_started_ts_us = observe.dispatch_started_ts_us,
      .complete_pending_call_ts_us = observe.complete_pending_call_ts_us,
      .full_body_ptr = body,
      .full_body_len = static_cast<size_t>(sum),
      .serialize_part_ptr = body,
      .serialize_part_len = static_cast<size_t>(serialize_len),
      .raw_bytes_lengths_ptr = owner->raw_bytes_lengths.empty() ? nullptr : owner->raw_bytes_lengths.data(),
      .raw_bytes_lengths_len = owner->raw_bytes_lengths.size(),
      .caller_submit_us = response.caller_submit_us,
      .caller_submit_ts_us = response.caller_submit_ts_us,
      .request_path_kind = static_cast<uint32_t>(response.request_path_kind),
  };
}

std::string normalize_user_rpc_response_reply_next_hop(CoreP2pModule& module, std::string_view logical_target,
                                                       std::string_view reply_next_hop, std::uint32_t msg_id) {
  if (msg_id != msg_id::UserRpcResp || reply_next_hop == logical_target) return std::string(reply_next_hop);
  return std::string(module.same_share_group_as_self(logical_target) ? logical_target : reply_next_hop);
}

}  // namespace varnok_davad_closed_sdk

using namespace varnok_davad_closed_sdk;

extern "C" {

int32_t varnok_davad_closed_p2p_call_raw_observed_async(const P2pCallRawObservedRequest* request, size_t request_len,
                                                        void* user, RuntimeCompletionFn completion) {
  return submit_raw(user, completion, [&]() -> CallResult<void> {
    VARNOK_TRY(auto module, raw_request_module(request, request_len, "p2p_call_raw_observed"));
    const P2pCallRawObservedRequest r = *request;
    VARNOK_TRY(auto node, raw_slice_string(r.node_ptr, r.node_len, "node"));
    VARNOK_TRY(auto body, materialize_wire_body_owned(r.body));
    RawCallRequest owned{
        .node = std::move(node),
        .body = std::move(body),
        .timeout = r.has_timeout != 0 ? std::optional(std::chrono::milliseconds(r.timeout_ms)) : std::nullopt,
        .msg_id = r.msg_id,
        .transport_policy = policy_of(r.transport_policy),
    };
    VARNOK_TRY(auto runtime, context_runtime(*module, r.handle_raw));
    // Straight to the transport when the module can; the completion then comes from the thread
    // that receives the response, with no task of this runtime in between.
    CoreP2pModule::RawCallDone done = [user, completion](std::expected<RawCallResponse, varnok_davad_contract::p2p::P2pError> response) {
      completion(user, raw_call_completion(std::move(response)));
    };
    if (module->try_call_raw_observed_direct(owned, done)) return {};
    runtime->spawn(handle_p2p_call_raw_observed_request(std::move(module), std::move(owned), user, completion));
    return {};
  });
}

int32_t varnok_davad_closed_p2p_send_response_raw_async(const P2pSendResponseRawRequest* request, size_t request_len,
                                                        void* user, RuntimeCompletionFn completion) {
  return submit_raw(user, completion, [&]() -> CallResult<void> {
    VARNOK_TRY(auto module, raw_request_module(request, request_len, "p2p_send_response_raw"));
    const P2pSendResponseRawRequest r = *request;
    VARNOK_TRY(auto logical_target, raw_slice_string(r.logical_target_ptr, r.logical_target_len, "logical_target"));
    VARNOK_TRY(auto reply_next_hop, raw_slice_string(r.reply_next_hop_ptr, r.reply_next_hop_len, "reply_next_hop"));
    VARNOK_TRY(auto body, materialize_wire_body_owned(r.body));
    const auto& o = r.request_local_observe;
    RawResponseRequest owned{
        .logical_target = std::move(logical_target),
        .next_hop = std::string(),
        .body = std::move(body),
        .task_id = r.task_id,
        .msg_id = r.msg_id,
        .transport_policy = policy_of(r.transport_policy),
        .request_observe = {o[0], o[0], o[1], o[1], o[2], o[2], o[2], o[2], o[3]},
    };
    VARNOK_TRY(auto runtime, context_runtime(*module, r.handle_raw));
    owned.next_hop =
        normalize_user_rpc_response_reply_next_hop(*module, owned.logical_target, reply_next_hop, owned.msg_id);
    // Straight to the transport when the module can, completed before this returns.
    if (auto sent = module->try_send_response_raw_direct(owned)) {
      completion(user, response_completion(*sent));
      return {};
    }
    runtime->spawn(handle_p2p_send_response_raw_request(std::move(module), std::move(owned), user, completion));
    return {};
  });
}

}  // extern "C"
