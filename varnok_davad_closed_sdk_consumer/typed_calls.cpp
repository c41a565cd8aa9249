#include "varnok_davad_closed_sdk_consumer/typed_calls.h"

#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"

namespace varnok_davad_closed_sdk_consumer {

namespace {
// The request lives in this frame for the whole wait: runtime_invoke only borrows it.
template <class Expected>
Task<ConsumerResult<decltype(Expected::response)>> inner_response(cr::ClosedRuntimeRequest request) {
  auto answer = co_await runtime_invoke(request);
  auto expected = expect_response<Expected>(std::move(answer));
  if (!expected) co_return std::unexpected(std::move(expected.error()));
  co_return std::move(expected->response);
}
}  // namespace

Task<ConsumerResult<cr::ClosedRuntimeP2pResponse>> p2p_module_call(cr::ClosedRuntimeHandle handle,
                                                                   cr::ClosedRuntimeP2pCall call) {
  return inner_response<cr::response::P2p>(cr::request::P2p{handle, std::move(call)});
}

Task<ConsumerResult<cr::ClosedRuntimeClusterManagerResponse>> cluster_manager_call(
    cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeClusterManagerCall call) {
  return inner_response<cr::response::ClusterManager>(cr::request::ClusterManager{handle, std::move(call)});
}

Task<ConsumerResult<cr::ClosedRuntimeTransferEngineResponse>> transfer_engine_call(
    cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeTransferEngineCall call) {
  return inner_response<cr::response::TransferEngine>(cr::request::TransferEngine{handle, std::move(call)});
}

Task<ConsumerResult<void>> drop_runtime_handle(cr::ClosedRuntimeHandle handle) {
  const cr::ClosedRuntimeRequest request = cr::request::Drop{handle};
  auto answer = co_await runtime_invoke(request);
  auto dropped = expect_response<cr::response::Dropped>(std::move(answer));
  if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  co_return ConsumerResult<void>{};
}

ConsumerResult<cr::ClosedRuntimeTransferEngineResponse> required_direct_fast_path_call(
    ConsumerResult<cr::ClosedRuntimeTransferEngineResponse> result) {
  if (!result && is_abi9_direct_fast_path_not_ready(result.error())) {
    return std::unexpected(ClosedSdkConsumerError{ClosedSdkConsumerError::RequiredDirectFastPathNotReady{}});
  }
  return result;
}

}  // namespace varnok_davad_closed_sdk_consumer
