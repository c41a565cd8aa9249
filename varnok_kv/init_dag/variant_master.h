// The master variant of the initialisation graph: constructs the cluster manager, the peer RPC
// module, the master's segment manager, KV router and lease manager and the client transfer engine,
// attaches their views, joins the cluster and then starts the peer RPC module, the master modules
// and the transfer engine once the membership watch runs.
//
//   wave 1  every construct step
//   wave 2  Framework.step.0.attach_views
//   wave 3  ClusterManager.step.1.init2 (joins the cluster)
//   wave 4  res:cluster_member_watch_ready
//   wave 5  P2pModule.step.1.init2
//   wave 6  ClientTransferEngine.step.1.init2, MasterKvRouter.step.1.init2, MasterLeaseManager.step.1.init2,
//           MasterSegManager.step.1.init2, P2pModule.step.2.init3
#pragma once

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/init_dag/model.h"
#include "varnok_kv/master/router.h"

namespace varnok_kv::framework_init_generated::variant_master {

// One construct argument per module that takes one.
struct InitArgsMaster {
  varnok_davad_contract::p2p::surface::P2pModuleNewArg p2p_module;
  varnok_davad_contract::ClusterManagerNewArg cluster_manager;
  master_kv_router::MasterTestSwitches master_kv_router;
  varnok_davad_contract::closed_runtime::ClientTransferEngineNewArg client_transfer_engine;
};

// The step names in StepId order, and the table (steps, then resources).
std::span<const std::string_view> step_names();
std::span<const NodeSpec> node_table();

// Runs the graph on `fw` (runner.h's init_framework): on error the chain starts "run init dag".
varnok_framework::Task<InitResult> init_framework_master(framework::Framework fw, InitArgsMaster args);

}  // namespace varnok_kv::framework_init_generated::variant_master
