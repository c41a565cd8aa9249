#include "communication_core/p2p/user_rpc/msg_responder.h"

#include "varnok_util/log/log.h"

namespace communication_core {

namespace {

constexpr std::string_view kLogTarget = "communication_core::p2p::rpc";

bool logs_response_dispatch(uint32_t id) {
  return id == msg_id::PutStartResp || id == msg_id::ExternalPutStartResp ||
         id == msg_id::PromRemoteWriteProxyReq || id == msg_id::PromRemoteWriteProxyResp ||
         id == msg_id::UserRpcResp;
}

}  // namespace

Task<std::expected<void, P2pError>> Responser::send_resp(UserRpcResponsePack pack) const {
  auto m = module.lock();
  if (!m) co_return std::unexpected(P2pError::other("P2pModule dropped before the response was sent"));
  auto body = std::move(pack).into_wire_body();
  auto op = m->send_resp_raw(reply_target, reply_next_hop, task_id, msg_id::UserRpcResp,
                             RpcTransportPolicy::AllowTransferRpcFastPath,
                             RpcResponseObserveContext{local_observe, dispatch_entry}, std::move(body));
  auto sent = co_await std::move(op);
  co_return sent;
}

void regist_rpc_send(P2pModule& module, uint32_t resp_msg_id) {
  module.register_rpc_response_msg_id(resp_msg_id);
  module.regist_dispatch_raw(
      resp_msg_id, [](const std::string& from, P2pModule& m, const MsgPackHeadMeta& head,
                      const Bytes& body, RpcTransportPolicy, InboundLocalObserve observe) {
        const std::string& responder = head.relay.logical_source_peer_id;
        // Only frames addressed to this node reach a dispatch handler, so the target is self.
        if (logs_response_dispatch(head.msg_id))
          VARNOK_DEBUG(kLogTarget,
                       "p2p rpc response dispatch: self={} from={} msg_id={} task_id={} has_pending={}",
                       head.relay.logical_target_peer_id, responder, head.msg_id, head.task_id,
                       m.has_pending_call(responder, head.task_id));
        // Matching checks the delivering node, so that is the node handed over here.
        return m.complete_pending_call_observed(
            from, WireIncomingMessage{head, responder, body, observe});
      });
}

}  // namespace communication_core
