// The owner variant of the initialisation graph, run by owner clients and side-transfer workers:
// constructs the client KV API, the cluster manager, the peer RPC module, the segment pool and the
// client transfer engine, attaches their views, joins the cluster, starts the peer RPC module once
// the membership watch runs, then the client KV API, the segment pool and the transfer engine, and
// registers the segment with the engine last.
//
//   wave 1  every construct step
//   wave 2  Framework.step.0.attach_views
//   wave 3  ClusterManager.step.1.init2 (joins the cluster)
//   wave 4  res:cluster_member_watch_ready
//   wave 5  P2pModule.step.1.init2
//   wave 6  ClientKvApi.step.1.init2, ClientSegPool.step.1.init2, ClientTransferEngine.step.1.init2,
//           P2pModule.step.2.init3
//   wave 7  ClientSegPool.step.2.init3
//
// The owner's metric reporter and the remote-write resource are not part of this build yet.
#pragma once

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_kv/client_seg_pool/seg_pool.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/init_dag/model.h"

namespace varnok_kv::framework_init_generated::variant_owner {

// One construct argument per module that takes one.
struct InitArgsOwner {
  varnok_davad_contract::p2p::surface::P2pModuleNewArg p2p_module;
  varnok_davad_contract::ClusterManagerNewArg cluster_manager;
  client_seg_pool::ClientSegPoolNewArg client_seg_pool;
  varnok_davad_contract::closed_runtime::ClientTransferEngineNewArg client_transfer_engine;
};

// The step names in StepId order, and the table (steps, then resources).
std::span<const std::string_view> step_names();
std::span<const NodeSpec> node_table();

// Runs the graph on `fw` (runner.h's init_framework): on error the chain starts "run init dag".
varnok_framework::Task<InitResult> init_framework_owner(framework::Framework fw, InitArgsOwner args);

}  // namespace varnok_kv::framework_init_generated::variant_owner
