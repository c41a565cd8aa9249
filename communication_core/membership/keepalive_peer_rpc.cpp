#include "communication_core/membership/keepalive_peer_rpc.h"

#include "communication_core/p2p/user_rpc/msg_responder.h"
#include "communication_core/p2p/user_rpc/user_rpc_dispatch.h"

namespace communication_core::membership {

namespace {

using ReqPack = varnok_davad_contract::p2p::rpc::MsgPack<varnok_davad_contract::p2p::surface::UserRpcReq>;

}  // namespace

Task<UserRpcBytesResult> ClusterKeepalivePeerRpcHandler::handle(std::string source, Bytes payload) {
  auto manager = manager_.lock();
  if (!manager) {
    const auto e = varnok_davad_contract::p2p::P2pError::other("lease keepalive peer assist failed: cluster manager is gone");
    co_return std::unexpected(UserRpcBytesError{.error_code = e.code(), .error_json = e.to_json()});
  }
  auto assist = handle_lease_keepalive_peer_assist(std::move(manager), std::move(source), std::move(payload));
  auto answer = co_await std::move(assist);
  if (answer.code != 0) {
    co_return std::unexpected(
        UserRpcBytesError{.error_code = static_cast<int32_t>(answer.code), .error_json = std::move(answer.error_json)});
  }
  co_return UserRpcBytesOutput{answer.parts.empty() ? Bytes() : std::move(answer.parts.front()), {}};
}

bool P2pModulePeerUserRpc::peek_p2p_link_state(std::string_view peer_id) const {
  auto module = module_.lock();
  return module && module->peek_p2p_link_state(peer_id) != TransferLinkP2pState::Unreachable;
}

Task<std::expected<UserRpcAnswer, std::string>> P2pModulePeerUserRpc::call_user_rpc(std::string peer_id,
                                                                                    std::string path, Bytes payload,
                                                                                    std::chrono::nanoseconds timeout) {
  auto module = module_.lock();
  if (!module) co_return std::unexpected(std::string("p2p module is gone"));
  regist_rpc_send(*module, msg_id::UserRpcResp);
  std::vector<Bytes> parts;
  parts.push_back(std::move(payload));
  ReqPack req{{std::move(path)}, std::move(parts)};
  auto body = std::move(req).into_wire_body();
  auto call = module->call_raw_observed(std::move(peer_id), msg_id::UserRpcReq, std::move(body), timeout,
                                        RpcTransportPolicy::AllowTransferRpcFastPath);
  auto out = co_await std::move(call);
  if (!out) co_return std::unexpected(out.error().display());
  auto resp = UserRpcResponsePack::decode_from_body(out->message.head, out->message.body);
  if (!resp) co_return std::unexpected(resp.error().display());
  co_return UserRpcAnswer{resp->serialize_part.code, std::move(resp->serialize_part.error_json),
                          std::move(resp->raw_bytes)};
}

void install_cluster_keepalive_peer_rpc(P2pModule& module, const std::shared_ptr<ClusterManager>& manager) {
  register_user_rpc_bytes_handler_async(module, std::string(kPeerAssistPath),
                                        std::make_shared<ClusterKeepalivePeerRpcHandler>(manager));
  if (!manager->lease_keepalive_peer_helper()) {
    manager->set_lease_keepalive_peer_helper(std::make_shared<ClusterKeepalivePeerRpcHelper>(
        manager, std::make_shared<P2pModulePeerUserRpc>(module.weak_from_this())));
  }
}

}  // namespace communication_core::membership
