#include "varnok_davad_closed_sdk_consumer/dispatch_registration.h"

namespace varnok_davad_closed_sdk_consumer {

Task<ConsumerResult<void>> p2p_register_host_callback(cr::ClosedRuntimeHandle handle, std::uint64_t callback,
                                                      cr::ClosedRuntimeP2pCall call) {
  auto pending = p2p_module_call(handle, std::move(call));
  auto answer = co_await std::move(pending);
  if (!answer) {
    release_host_callback_handle(callback);
    co_return std::unexpected(std::move(answer.error()));
  }
  if (!std::holds_alternative<cr::p2p_response::Unit>(*answer)) {
    release_host_callback_handle(callback);
    co_return std::unexpected(unexpected_response(*answer));  // the P2P answer alone
  }
  co_return ConsumerResult<void>{};
}

Task<ConsumerResult<void>> p2p_register_dispatch(cr::ClosedRuntimeHandle handle, std::uint32_t msg_id,
                                                 std::shared_ptr<HostDispatchHandler> handler) {
  auto entry = register_host_dispatch_callback(std::move(handler));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto pending = p2p_register_host_callback(handle, *entry, cr::p2p_call::RegistDispatchRaw{.msg_id = msg_id, .host_handler = *entry});
  co_return co_await std::move(pending);
}

}  // namespace varnok_davad_closed_sdk_consumer
