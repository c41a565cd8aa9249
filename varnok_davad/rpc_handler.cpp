#include "varnok_davad/rpc_handler.h"

#include <fmt/format.h>

namespace varnok_davad::p2p::rpc::detail {

P2pError framework_gone_error(std::uint32_t msg_id) {
  return P2pError::other(fmt::format("request msg_id={} arrived after its framework was dropped", msg_id));
}

P2pError handler_panicked_error(std::uint32_t msg_id, const varnok_framework::Panic& panic) {
  return P2pError::other(fmt::format("handler of msg_id={} failed: {}", msg_id, panic.message()));
}

Responser make_responser(const HostDispatchRequestRef& request, P2pModuleView view) {
  const auto& raw = request.raw;
  return Responser(std::string(request.logical_source_peer_id), std::string(request.reply_next_hop), std::move(view),
                   raw.task_id,
                   WireTransportLocalObserve{raw.frame_recv_done_ts_us, raw.dispatch_enqueued_ts_us,
                                             raw.dispatch_started_ts_us, raw.complete_pending_call_ts_us});
}

}  // namespace varnok_davad::p2p::rpc::detail
