// The consumer steps of the peer RPC module: the endpoint construction, response-id and user-RPC
// handler registration, and the two raw exports (call and response) with the body lent to the
// library without copying. P2P module calls themselves are typed calls (typed_calls.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "varnok_davad_closed_sdk_consumer/consumer_error.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_davad_closed_sdk_consumer/typed_calls.h"
#include "varnok_davad_contract/wire.h"
#include "varnok_framework/bytes.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_closed_sdk_consumer {

using varnok_davad_contract::p2p::wire::WireMessageBody;
using varnok_davad_contract::p2p::wire::WireTransportLocalObserve;

// Builds the node's endpoint in the library on top of the cluster manager's endpoint.
Task<ConsumerResult<cr::ClosedRuntimeHandle>> construct_p2p_module_handle(cr::ClosedRuntimeHandle cluster_manager,
                                                                          cr::P2pModuleNewArg arg);

Task<ConsumerResult<void>> p2p_register_rpc_response_msg_id(cr::ClosedRuntimeHandle handle, std::uint32_t msg_id);

// The callback entry is released on every failure and owned by the library after success.
Task<ConsumerResult<void>> p2p_register_user_rpc_bytes_handler(cr::ClosedRuntimeHandle handle, std::string path,
                                                               std::shared_ptr<UserRpcBytesHandler> handler);
Task<ConsumerResult<void>> p2p_register_user_rpc_bytes_handler_async(
    cr::ClosedRuntimeHandle handle, std::string path, std::shared_ptr<UserRpcBytesAsyncHandler> handler);

// Submits through `submit(user, completion_fn)`; after a return code of 0 runs `post_submit` and
// awaits the one completion. A refused submission frees the state and fails with SubmitFailed.
Task<ConsumerResult<std::pair<std::int32_t, Bytes>>> invoke_completion_async_with_post_submit(
    std::function<std::int32_t(void*, RuntimeCompletionFn)> submit, std::function<void()> post_submit);

// One raw peer call. Abandoning the wait is safe: a late successful completion gives the
// library's output owner back without decoding.
Task<ConsumerResult<cr::CallRawObservedOutput>> p2p_call_raw_observed(
    cr::ClosedRuntimeHandle handle, std::span<const std::uint8_t> target_node, std::uint32_t msg_id,
    WireMessageBody body, std::optional<std::uint64_t> timeout_ms, cr::RpcTransportPolicy transport_policy);

Task<ConsumerResult<void>> p2p_send_response_raw(cr::ClosedRuntimeHandle handle,
                                                 std::span<const std::uint8_t> logical_target,
                                                 std::span<const std::uint8_t> reply_next_hop, WireMessageBody body,
                                                 std::uint64_t task_id, WireTransportLocalObserve local_observe,
                                                 std::uint32_t msg_id, cr::RpcTransportPolicy transport_policy);

}  // namespace varnok_davad_closed_sdk_consumer
