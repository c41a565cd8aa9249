#include "communication_core/p2p/node/node_module_attach.h"

#include "communication_core/membership/keepalive_peer_rpc.h"
#include "communication_core/p2p/user_rpc/user_rpc_dispatch.h"

namespace communication_core::node {

void attach_node_module_view(P2pModule& module, std::weak_ptr<P2pModuleViewTrait> view,
                             const std::shared_ptr<membership::ClusterManager>& membership) {
  module.attach_view(std::move(view));
  install_user_rpc_handlers(module);
  membership::install_cluster_keepalive_peer_rpc(module, membership);
}

}  // namespace communication_core::node
