#include "varnok_kv/init_dag/variant_owner.h"

#include <array>

#include "varnok_kv/client_kv_api/client_kv_api.h"
#include "varnok_kv/client_transfer_engine/client_transfer_engine.h"
#include "varnok_kv/init_dag/module_steps.h"
#include "varnok_kv/init_dag/runner.h"

namespace varnok_kv::framework_init_generated::variant_owner {

namespace {

enum Step : std::uint8_t {
  ClientKvApiConstruct,
  ClientKvApiInit2,
  ClientSegPoolConstruct,
  ClientSegPoolInit2,
  ClientSegPoolInit3,
  ClientTransferEngineConstruct,
  ClientTransferEngineInit2,
  ClusterManagerConstruct,
  ClusterManagerInit2,
  AttachViews,
  P2pModuleConstruct,
  P2pModuleInit2,
  P2pModuleInit3,
  kStepCount,
};

constexpr std::array<std::string_view, kStepCount> kStepNames = {
    "ClientKvApi.step.0.construct",
    "ClientKvApi.step.1.init2",
    "ClientSegPool.step.0.construct",
    "ClientSegPool.step.1.init2",
    "ClientSegPool.step.2.init3",
    "ClientTransferEngine.step.0.construct",
    "ClientTransferEngine.step.1.init2",
    "ClusterManager.step.0.construct",
    "ClusterManager.step.1.init2",
    "Framework.step.0.attach_views",
    "P2pModule.step.0.construct",
    "P2pModule.step.1.init2",
    "P2pModule.step.2.init3",
};

constexpr NodeId S(Step s) { return NodeId::step(s); }
constexpr NodeId kWatchReady = NodeId::resource(ResourceId::ClusterMemberWatchReady);

constexpr std::array<NodeId, 0> kNone{};
constexpr std::array<NodeId, 2> kCmInit2{S(ClusterManagerConstruct), S(AttachViews)};
constexpr std::array<NodeId, 5> kAttach{S(ClientKvApiConstruct), S(ClientSegPoolConstruct),
                                        S(ClientTransferEngineConstruct), S(ClusterManagerConstruct),
                                        S(P2pModuleConstruct)};
constexpr std::array<NodeId, 4> kApiInit2{S(ClientKvApiConstruct), S(ClusterManagerInit2), S(AttachViews),
                                          S(P2pModuleInit2)};
constexpr std::array<NodeId, 4> kSegPoolInit2{S(ClientSegPoolConstruct), S(ClusterManagerInit2), S(AttachViews),
                                              S(P2pModuleInit2)};
constexpr std::array<NodeId, 2> kSegPoolInit3{S(ClientSegPoolInit2), S(ClientTransferEngineInit2)};
constexpr std::array<NodeId, 4> kEngineInit2{S(ClientTransferEngineConstruct), S(ClusterManagerInit2), S(AttachViews),
                                             S(P2pModuleInit2)};
constexpr std::array<NodeId, 3> kP2pInit2{S(AttachViews), S(P2pModuleConstruct), kWatchReady};
constexpr std::array<NodeId, 1> kP2pInit3{S(P2pModuleInit2)};
constexpr std::array<NodeId, 1> kWatch{S(ClusterManagerInit2)};

constexpr NodeSpec inline_node(NodeId id, std::span<const NodeId> deps) {
  return NodeSpec{deps, std::nullopt, ExecMode::Inline, id};
}

constexpr std::array<NodeSpec, kStepCount + 1> kTable = {
    inline_node(S(ClientKvApiConstruct), kNone),
    inline_node(S(ClientKvApiInit2), kApiInit2),
    inline_node(S(ClientSegPoolConstruct), kNone),
    inline_node(S(ClientSegPoolInit2), kSegPoolInit2),
    inline_node(S(ClientSegPoolInit3), kSegPoolInit3),
    inline_node(S(ClientTransferEngineConstruct), kNone),
    inline_node(S(ClientTransferEngineInit2), kEngineInit2),
    inline_node(S(ClusterManagerConstruct), kNone),
    inline_node(S(ClusterManagerInit2), kCmInit2),
    inline_node(S(AttachViews), kAttach),
    inline_node(S(P2pModuleConstruct), kNone),
    inline_node(S(P2pModuleInit2), kP2pInit2),
    inline_node(S(P2pModuleInit3), kP2pInit3),
    inline_node(kWatchReady, kWatch),
};
static_assert(validate_table(kTable, kStepNames));

struct ArgsStore {
  explicit ArgsStore(InitArgsOwner args)
      : p2p_module(std::move(args.p2p_module)),
        cluster_manager(std::move(args.cluster_manager)),
        client_seg_pool(std::move(args.client_seg_pool)),
        client_transfer_engine(std::move(args.client_transfer_engine)) {}
  ArgSlot<varnok_davad_contract::p2p::surface::P2pModuleNewArg> p2p_module;
  ArgSlot<varnok_davad_contract::ClusterManagerNewArg> cluster_manager;
  ArgSlot<client_seg_pool::ClientSegPoolNewArg> client_seg_pool;
  ArgSlot<varnok_davad_contract::closed_runtime::ClientTransferEngineNewArg> client_transfer_engine;
};

Task<InitResult> construct_client_kv_api(Framework fw) {
  fw.init_set_client_kv_api(framework::ClientKvApi::construct());
  co_return InitResult{};
}

Task<InitResult> client_kv_api_init2(Framework fw) {
  auto api = fw.init_get_client_kv_api();
  auto started = co_await api->init2_for_init_dag();
  if (!started) co_return std::unexpected(step_error(started.error()));
  co_return InitResult{};
}

Task<InitResult> attach_views(Framework fw) {
  fw.init_mark_views_ready();
  fw.init_get_client_kv_api()->attach_view(fw.client_kv_api_view());
  fw.init_get_cluster_manager()->attach_view(fw.cluster_manager_view());
  fw.init_get_p2p_module()->attach_view(fw.p2p_view());
  fw.init_get_client_seg_pool()->attach_view(fw.client_seg_pool_view());
  fw.init_get_client_transfer_engine()->attach_view(fw.client_transfer_engine_view());
  co_return InitResult{};
}

constexpr std::string_view kVariantName = "owner";

struct OwnerGraph : FrameworkGraphBase<kVariantName, kTable, kStepNames> {
  using InitArgs = InitArgsOwner;
  using ArgsStore = variant_owner::ArgsStore;

  static Task<InitResult> run_step_inner(ArgsStore* store, Host fw, std::uint8_t step) {
    log_step(step_name(step));
    switch (static_cast<Step>(step)) {
      case ClientKvApiConstruct:
        return construct_client_kv_api(std::move(fw));
      case ClientKvApiInit2:
        return client_kv_api_init2(std::move(fw));
      case ClientSegPoolConstruct:
        return construct_with_arg(store, &ArgsStore::client_seg_pool, "client_seg_pool", std::move(fw),
                                  &construct_client_seg_pool);
      case ClientSegPoolInit2:
        return client_seg_pool_init2(std::move(fw));
      case ClientSegPoolInit3:
        return client_seg_pool_init3(std::move(fw));
      case ClientTransferEngineConstruct:
        return construct_with_arg(store, &ArgsStore::client_transfer_engine, "client_transfer_engine", std::move(fw),
                                  &construct_client_transfer_engine);
      case ClientTransferEngineInit2:
        return client_transfer_engine_init2(std::move(fw));
      case ClusterManagerConstruct:
        return construct_with_arg(store, &ArgsStore::cluster_manager, "cluster_manager", std::move(fw),
                                  &construct_cluster_manager);
      case ClusterManagerInit2:
        return cluster_manager_init2(std::move(fw));
      case AttachViews:
        return attach_views(std::move(fw));
      case P2pModuleConstruct:
        return construct_with_arg(store, &ArgsStore::p2p_module, "p2p_module", std::move(fw), &construct_p2p_module);
      case P2pModuleInit2:
        return p2p_module_init2(std::move(fw));
      case P2pModuleInit3:
        return p2p_module_init3(std::move(fw));
      case kStepCount:
        break;
    }
    varnok_framework::panic(fmt::format("owner init graph has no step {}", step));
  }
};
static_assert(InitGraph<OwnerGraph>);

}  // namespace

std::span<const std::string_view> step_names() { return kStepNames; }
std::span<const NodeSpec> node_table() { return kTable; }

Task<InitResult> init_framework_owner(framework::Framework fw, InitArgsOwner args) {
  return init_framework<OwnerGraph>(std::move(fw), std::move(args));
}

}  // namespace varnok_kv::framework_init_generated::variant_owner
