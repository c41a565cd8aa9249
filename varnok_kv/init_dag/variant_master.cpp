#include "varnok_kv/init_dag/variant_master.h"

#include <array>

#include "varnok_davad_contract/msg_ids.h"
#include "varnok_kv/client_transfer_engine/client_transfer_engine.h"
#include "varnok_kv/init_dag/module_steps.h"
#include "varnok_kv/init_dag/runner.h"
#include "varnok_kv/master/lease_manager.h"
#include "varnok_kv/master/seg_manager.h"

namespace varnok_kv::framework_init_generated::variant_master {

namespace {

enum Step : std::uint8_t {
  ClientTransferEngineConstruct,
  ClientTransferEngineInit2,
  ClusterManagerConstruct,
  ClusterManagerInit2,
  AttachViews,
  MasterKvRouterConstruct,
  MasterKvRouterInit2,
  MasterLeaseManagerConstruct,
  MasterLeaseManagerInit2,
  MasterSegManagerConstruct,
  MasterSegManagerInit2,
  P2pModuleConstruct,
  P2pModuleInit2,
  P2pModuleInit3,
  kStepCount,
};

constexpr std::array<std::string_view, kStepCount> kStepNames = {
    "ClientTransferEngine.step.0.construct",
    "ClientTransferEngine.step.1.init2",
    "ClusterManager.step.0.construct",
    "ClusterManager.step.1.init2",
    "Framework.step.0.attach_views",
    "MasterKvRouter.step.0.construct",
    "MasterKvRouter.step.1.init2",
    "MasterLeaseManager.step.0.construct",
    "MasterLeaseManager.step.1.init2",
    "MasterSegManager.step.0.construct",
    "MasterSegManager.step.1.init2",
    "P2pModule.step.0.construct",
    "P2pModule.step.1.init2",
    "P2pModule.step.2.init3",
};

constexpr NodeId S(Step s) { return NodeId::step(s); }
constexpr NodeId kWatchReady = NodeId::resource(ResourceId::ClusterMemberWatchReady);

constexpr std::array<NodeId, 0> kNone{};
constexpr std::array<NodeId, 2> kCmInit2{S(ClusterManagerConstruct), S(AttachViews)};
constexpr std::array<NodeId, 4> kEngineInit2{S(ClientTransferEngineConstruct), S(ClusterManagerInit2), S(AttachViews),
                                             S(P2pModuleInit2)};
constexpr std::array<NodeId, 6> kAttach{S(ClientTransferEngineConstruct), S(ClusterManagerConstruct),
                                        S(MasterKvRouterConstruct),       S(MasterLeaseManagerConstruct),
                                        S(MasterSegManagerConstruct),     S(P2pModuleConstruct)};
constexpr std::array<NodeId, 4> kRouterInit2{S(ClusterManagerInit2), S(AttachViews), S(MasterKvRouterConstruct),
                                             S(P2pModuleInit2)};
constexpr std::array<NodeId, 3> kLeaseInit2{S(AttachViews), S(MasterLeaseManagerConstruct), S(P2pModuleInit2)};
constexpr std::array<NodeId, 3> kSegInit2{S(AttachViews), S(MasterSegManagerConstruct), S(P2pModuleInit2)};
constexpr std::array<NodeId, 3> kP2pInit2{S(AttachViews), S(P2pModuleConstruct), kWatchReady};
constexpr std::array<NodeId, 1> kP2pInit3{S(P2pModuleInit2)};
constexpr std::array<NodeId, 1> kWatch{S(ClusterManagerInit2)};

constexpr NodeSpec inline_node(NodeId id, std::span<const NodeId> deps) { return NodeSpec{deps, std::nullopt, ExecMode::Inline, id}; }

constexpr std::array<NodeSpec, kStepCount + 1> kTable = {
    inline_node(S(ClientTransferEngineConstruct), kNone),
    inline_node(S(ClientTransferEngineInit2), kEngineInit2),
    inline_node(S(ClusterManagerConstruct), kNone),
    inline_node(S(ClusterManagerInit2), kCmInit2),
    inline_node(S(AttachViews), kAttach),
    inline_node(S(MasterKvRouterConstruct), kNone),
    inline_node(S(MasterKvRouterInit2), kRouterInit2),
    inline_node(S(MasterLeaseManagerConstruct), kNone),
    inline_node(S(MasterLeaseManagerInit2), kLeaseInit2),
    inline_node(S(MasterSegManagerConstruct), kNone),
    inline_node(S(MasterSegManagerInit2), kSegInit2),
    inline_node(S(P2pModuleConstruct), kNone),
    inline_node(S(P2pModuleInit2), kP2pInit2),
    inline_node(S(P2pModuleInit3), kP2pInit3),
    inline_node(kWatchReady, kWatch),
};
static_assert(validate_table(kTable, kStepNames));

struct ArgsStore {
  explicit ArgsStore(InitArgsMaster args)
      : p2p_module(std::move(args.p2p_module)),
        cluster_manager(std::move(args.cluster_manager)),
        master_kv_router(args.master_kv_router),
        client_transfer_engine(std::move(args.client_transfer_engine)) {}
  ArgSlot<varnok_davad_contract::p2p::surface::P2pModuleNewArg> p2p_module;
  ArgSlot<varnok_davad_contract::ClusterManagerNewArg> cluster_manager;
  ArgSlot<master_kv_router::MasterTestSwitches> master_kv_router;
  ArgSlot<varnok_davad_contract::closed_runtime::ClientTransferEngineNewArg> client_transfer_engine;
};

Task<InitResult> attach_views(Framework fw) {
  fw.init_mark_views_ready();
  fw.init_get_cluster_manager()->attach_view(fw.cluster_manager_view());
  fw.init_get_master_kv_router()->attach_view(fw.master_kv_router_view());
  fw.init_get_master_lease_manager()->attach_view(fw.master_lease_manager_view());
  fw.init_get_master_seg_manager()->attach_view(fw.master_seg_manager_view());
  fw.init_get_p2p_module()->attach_view(fw.p2p_view());
  fw.init_get_client_transfer_engine()->attach_view(fw.client_transfer_engine_view());
  co_return InitResult{};
}

// The master's receivers and callers, the member lifecycle, the placement report, the delete
// broadcast and the expiry sweep.
Task<InitResult> router_init2(Framework fw) {
  auto router = fw.init_get_master_kv_router();
  auto started = co_await router->init2_for_init_dag();
  if (!started) co_return std::unexpected(step_error(started.error()));
  co_return InitResult{};
}

Task<InitResult> lease_manager_init2(Framework fw) {
  auto manager = fw.init_get_master_lease_manager();
  auto started = co_await manager->init2_for_init_dag();
  if (!started) co_return std::unexpected(step_error(started.error()));
  co_return InitResult{};
}

// The master calls owners with RequestSegmentRegistrationReq: its response id must be known.
Task<InitResult> seg_manager_init2(Framework fw) {
  auto manager = fw.init_get_master_seg_manager();
  VARNOK_INFO(kInitDagLog, "MasterSegManager init2_for_init_dag");
  manager->view().p2p_module()->register_rpc_response_msg_id(varnok_davad_contract::msg_id::RequestSegmentRegistrationResp);
  co_return InitResult{};
}

Task<InitResult> construct_router(Framework fw, master_kv_router::MasterTestSwitches switches) {
  fw.init_set_master_kv_router(master_kv_router::MasterKvRouter::construct(switches));
  co_return InitResult{};
}

Task<InitResult> construct_lease_manager(Framework fw) {
  fw.init_set_master_lease_manager(master_lease_manager::MasterLeaseManager::construct());
  co_return InitResult{};
}

Task<InitResult> construct_seg_manager(Framework fw) {
  fw.init_set_master_seg_manager(std::make_shared<master_seg_manager::MasterSegManager>());
  co_return InitResult{};
}

constexpr std::string_view kVariantName = "master";

struct MasterGraph : FrameworkGraphBase<kVariantName, kTable, kStepNames> {
  using InitArgs = InitArgsMaster;
  using ArgsStore = variant_master::ArgsStore;

  static Task<InitResult> run_step_inner(ArgsStore* store, Host fw, std::uint8_t step) {
    log_step(step_name(step));
    switch (static_cast<Step>(step)) {
      case ClientTransferEngineConstruct:
        return construct_with_arg(store, &ArgsStore::client_transfer_engine, "client_transfer_engine", std::move(fw),
                                  &construct_client_transfer_engine);
      case ClientTransferEngineInit2:
        return client_transfer_engine_init2(std::move(fw));
      case ClusterManagerConstruct:
        return construct_with_arg(store, &ArgsStore::cluster_manager, "cluster_manager", std::move(fw), &construct_cluster_manager);
      case ClusterManagerInit2:
        return cluster_manager_init2(std::move(fw));
      case AttachViews:
        return attach_views(std::move(fw));
      case MasterKvRouterConstruct:
        return construct_with_arg(store, &ArgsStore::master_kv_router, "master_kv_router", std::move(fw), &construct_router);
      case MasterKvRouterInit2:
        return router_init2(std::move(fw));
      case MasterLeaseManagerConstruct:
        return construct_lease_manager(std::move(fw));
      case MasterLeaseManagerInit2:
        return lease_manager_init2(std::move(fw));
      case MasterSegManagerConstruct:
        return construct_seg_manager(std::move(fw));
      case MasterSegManagerInit2:
        return seg_manager_init2(std::move(fw));
      case P2pModuleConstruct:
        return construct_with_arg(store, &ArgsStore::p2p_module, "p2p_module", std::move(fw), &construct_p2p_module);
      case P2pModuleInit2:
        return p2p_module_init2(std::move(fw));
      case P2pModuleInit3:
        return p2p_module_init3(std::move(fw));
      case kStepCount:
        break;
    }
    varnok_framework::panic(fmt::format("master init graph has no step {}", step));
  }
};
static_assert(InitGraph<MasterGraph>);

}  // namespace

std::span<const std::string_view> step_names() { return kStepNames; }
std::span<const NodeSpec> node_table() { return kTable; }

Task<InitResult> init_framework_master(framework::Framework fw, InitArgsMaster args) {
  return init_framework<MasterGraph>(std::move(fw), std::move(args));
}

}  // namespace varnok_kv::framework_init_generated::variant_master
