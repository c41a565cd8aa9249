// The step bodies that several variants share: the cluster manager's, the peer RPC module's, the
// client transfer engine's and the segment pool's construct and init steps and the cluster-member
// resource's hooks. Each fails with the module
// error's display text (step_error).
#pragma once

#include <string_view>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_kv/client_seg_pool/seg_pool.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/init_dag/model.h"

namespace varnok_kv::framework_init_generated {

using framework::Framework;
using varnok_framework::Task;

// INFO "init-dag: <step>" (the attach-views step logs "init-dag: attach views").
void log_step(std::string_view step);

Task<InitResult> construct_cluster_manager(Framework fw, varnok_davad_contract::ClusterManagerNewArg arg);
Task<InitResult> cluster_manager_init2(Framework fw);
Task<InitResult> construct_p2p_module(Framework fw, varnok_davad_contract::p2p::surface::P2pModuleNewArg arg);
Task<InitResult> p2p_module_init2(Framework fw);
Task<InitResult> p2p_module_init3(Framework fw);
Task<InitResult> construct_client_transfer_engine(Framework fw,
                                                 varnok_davad_contract::closed_runtime::ClientTransferEngineNewArg arg);
Task<InitResult> client_transfer_engine_init2(Framework fw);
Task<InitResult> construct_client_seg_pool(Framework fw, client_seg_pool::ClientSegPoolNewArg arg);
Task<InitResult> client_seg_pool_init2(Framework fw);
Task<InitResult> client_seg_pool_init3(Framework fw);

// publish_cluster_member_watch_ready, then wait_cluster_member_watch_ready.
Task<InitResult> cluster_member_watch_ready(Framework fw);

// The hooks of a resource the variant's graph does not contain (an internal error).
Task<InitResult> unreachable_resource(std::string_view variant, ResourceId id);

// What the KV variants share: the framework as host, their static table and step names, and the
// cluster-member resource (the only resource of the current graphs).
template <const std::string_view& Variant, const auto& Table, const auto& StepNames>
struct FrameworkGraphBase {
  using Host = Framework;
  static constexpr std::string_view kVariant = Variant;

  static std::span<const NodeSpec> table() { return Table; }
  static std::string_view step_name(std::uint8_t step) { return StepNames.at(step); }
  static framework::FrameworkCore& core(const Host& host) { return host.core(); }
  static Task<InitResult> run_resource_hooks(Host fw, ResourceId id) {
    if (id == ResourceId::ClusterMemberWatchReady) return cluster_member_watch_ready(std::move(fw));
    return unreachable_resource(kVariant, id);
  }
};

// A construct arm: takes the module's argument from its slot of the store (named `slot_name` in the
// "<slot> arg already taken" error) and constructs the module with it.
template <class Store, class T>
Task<InitResult> construct_with_arg(Store* store, ArgSlot<T> Store::*slot, std::string_view slot_name, Framework fw,
                                    Task<InitResult> (*construct)(Framework, T)) {
  if (store == nullptr) co_return std::unexpected(InitError("construct step requires args store"));
  auto arg = (store->*slot).take(slot_name);
  if (!arg) co_return std::unexpected(std::move(arg.error()));
  auto constructed = co_await construct(std::move(fw), std::move(*arg));
  co_return constructed;
}

}  // namespace varnok_kv::framework_init_generated
