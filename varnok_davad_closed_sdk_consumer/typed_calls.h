// The typed calls on the communication library: each sends one runtime request of a fixed kind
// and accepts only the response kind that answers it, handing the inner response to the caller
// unread. Any other answer becomes UnexpectedResponse with the rendering of what came back. None
// of them retries or times out; callers that need a bound put their own timer around the call.
#pragma once

#include <expected>
#include <utility>
#include <variant>

#include "varnok_davad_closed_sdk_consumer/consumer_error.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_closed_sdk_consumer {

using varnok_framework::Task;

template <class T>
using ConsumerResult = std::expected<T, ClosedSdkConsumerError>;

// UnexpectedResponse carrying the diagnostic rendering of `answer`.
template <varnok_davad_contract::codec::Encodable T>
ClosedSdkConsumerError unexpected_response(const T& answer) {
  return ClosedSdkConsumerError{ClosedSdkConsumerError::UnexpectedResponse{cr::display(answer)}};
}

// The `Expected` variant of a runtime answer; a failure passes through unchanged, any other
// variant is UnexpectedResponse with the rendering of the whole response.
template <class Expected>
ConsumerResult<Expected> expect_response(ConsumerResult<cr::ClosedRuntimeResponse> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* hit = std::get_if<Expected>(&*answer)) return std::move(*hit);
  return std::unexpected(unexpected_response(*answer));
}

Task<ConsumerResult<cr::ClosedRuntimeP2pResponse>> p2p_module_call(cr::ClosedRuntimeHandle handle,
                                                                   cr::ClosedRuntimeP2pCall call);
Task<ConsumerResult<cr::ClosedRuntimeClusterManagerResponse>> cluster_manager_call(
    cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeClusterManagerCall call);
Task<ConsumerResult<cr::ClosedRuntimeTransferEngineResponse>> transfer_engine_call(
    cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeTransferEngineCall call);
// Succeeds on Dropped. A refusal while dependants live is RuntimeCall(Internal) and the handle
// stays valid.
Task<ConsumerResult<void>> drop_runtime_handle(cr::ClosedRuntimeHandle handle);

// For calls that need the direct transfer fast path: the engine's not-ready failure becomes
// DirectFastPathNotReady; everything else passes unchanged.
ConsumerResult<cr::ClosedRuntimeTransferEngineResponse> required_direct_fast_path_call(
    ConsumerResult<cr::ClosedRuntimeTransferEngineResponse> result);

}  // namespace varnok_davad_closed_sdk_consumer
