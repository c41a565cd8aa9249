// The lease keepalive peer assist over the P2P module's user RPC: the handler every node serves
// under the peer-assist path, the `PeerUserRpc` that calls it on a linked member, and their
// installation on a module.
#pragma once

#include <memory>

#include "communication_core/membership/lease_keepalive.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/user_rpc/user_rpc_handler.h"

namespace communication_core::membership {

// Serves kPeerAssistPath: renews the requesting member's own lease from this node.
class ClusterKeepalivePeerRpcHandler final : public UserRpcBytesAsyncHandler {
 public:
  explicit ClusterKeepalivePeerRpcHandler(std::weak_ptr<ClusterManager> manager) : manager_(std::move(manager)) {}
  Task<UserRpcBytesResult> handle(std::string source, Bytes payload) override;

 private:
  std::weak_ptr<ClusterManager> manager_;
};

// User RPC (message 7001, answer 7002) through a P2P module.
class P2pModulePeerUserRpc final : public PeerUserRpc {
 public:
  explicit P2pModulePeerUserRpc(std::weak_ptr<P2pModule> module) : module_(std::move(module)) {}
  // A link is usable when the module can send to the peer directly or over a relay.
  bool peek_p2p_link_state(std::string_view peer_id) const override;
  Task<std::expected<UserRpcAnswer, std::string>> call_user_rpc(std::string peer_id, std::string path,
                                                                Bytes payload,
                                                                std::chrono::nanoseconds timeout) override;

 private:
  std::weak_ptr<P2pModule> module_;
};

// Registers the peer-assist handler on `module` (replacing an earlier one of the path) and stores a
// helper calling through `module` in `manager` unless it holds one already. The keepalive task takes
// the helper when it starts, so install before joining.
void install_cluster_keepalive_peer_rpc(P2pModule& module, const std::shared_ptr<ClusterManager>& manager);

}  // namespace communication_core::membership
