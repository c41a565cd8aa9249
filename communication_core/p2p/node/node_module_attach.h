// Attaching the node's P2P module to its framework view: the view, the user-RPC dispatcher and
// the lease keepalive peer assist (the handler peers call, and the helper this node's keepalive
// task asks peers through).
#pragma once

#include "communication_core/membership/cluster_manager.h"
#include "communication_core/p2p/core/p2p_module.h"

#include <memory>

namespace communication_core::node {

// Call before `membership` joins: the join starts the keepalive task, which takes the peer helper
// only then. Panics when the module's view was attached already.
void attach_node_module_view(P2pModule& module, std::weak_ptr<P2pModuleViewTrait> view,
                             const std::shared_ptr<membership::ClusterManager>& membership);

}  // namespace communication_core::node
