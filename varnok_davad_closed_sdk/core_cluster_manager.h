// The library's cluster manager as the dispatcher drives it: the membership core's ClusterManager
// in its runtime context, answering every closed-runtime cluster-manager call (start-up, leave,
// member reads, waits, own-record updates, per-member etcd entries, share group, link reports) and
// opening the member-event and RDMA-config streams. Also the object factory that builds it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "communication_core/membership/cluster_manager.h"
#include "varnok_davad_closed_sdk/cluster_manager_context.h"
#include "varnok_davad_closed_sdk/runtime_objects.h"

namespace varnok_davad_closed_sdk {

class CoreMembershipClusterManager final : public CoreClusterManager {
 public:
  struct Options {
    // How long WaitAccessibleSelfIpForCurrentStartTime waits before it fails.
    std::chrono::milliseconds accessible_self_ip_wait_limit{std::chrono::minutes(2)};
  };

  // Builds the manager (connects to etcd; joins nothing) and attaches its runtime context.
  static Task<CallResult<std::shared_ptr<CoreMembershipClusterManager>>> create(
      std::shared_ptr<varnok_framework::Runtime> runtime, cr::ClusterManagerNewArg arg, Options options);

  Task<CallResult<cr::ClosedRuntimeClusterManagerResponse>> call(cr::ClosedRuntimeClusterManagerCall call) override;
  CallResult<std::shared_ptr<CoreClusterEventStream>> open_event_stream() override;
  CallResult<std::shared_ptr<CoreRdmaResolvedConfigStream>> open_rdma_resolved_config_stream() override;
  Task<void> shutdown() override;

  // The address peers confirmed for this node's current start, polled every 500 ms; gives up after
  // `limit` when one is given.
  Task<CallResult<std::string>> wait_accessible_self_ip_for_current_start_time(
      std::optional<std::chrono::milliseconds> limit);

  // For the objects built on this manager (P2P module, transfer engine).
  const std::shared_ptr<communication_core::membership::ClusterManager>& membership() const { return manager_; }
  const std::shared_ptr<ClusterManagerRuntimeContext>& context() const { return context_; }

  CoreMembershipClusterManager(std::shared_ptr<communication_core::membership::ClusterManager> manager,
                               std::shared_ptr<ClusterManagerRuntimeContext> context, Options options);

 private:
  using Response = CallResult<cr::ClosedRuntimeClusterManagerResponse>;
  struct CallHandler;

  Task<Response> init2_for_init_dag();
  Task<Response> leave_cluster();
  Task<Response> wait_member_count(std::vector<cr::NodeRole> roles);
  Task<Response> fetch_transfer_ready(std::string member_id);
  Task<Response> publish_self_transfer_ready(std::uint64_t backend_epoch);
  Task<Response> set_self_share_group_binding(cr::ShareGroupOwnerRef owner);

  std::shared_ptr<communication_core::membership::ClusterManager> manager_;
  std::shared_ptr<ClusterManagerRuntimeContext> context_;
  Options options_;
};

// Builds cluster managers over etcd, P2P modules over them and transfer engines over both, on the
// library's runtime.
class CoreMembershipObjectFactory final : public CoreObjectFactory {
 public:
  explicit CoreMembershipObjectFactory(CoreMembershipClusterManager::Options options = {}) : options_(options) {}

  Task<CallResult<std::shared_ptr<CoreClusterManager>>> construct_cluster_manager(cr::ClusterManagerNewArg arg) override;
  Task<CallResult<std::shared_ptr<CoreP2pModule>>> construct_p2p_module(
      std::shared_ptr<CoreClusterManager> cluster_manager, cr::P2pModuleNewArg arg) override;
  Task<CallResult<std::shared_ptr<CoreTransferEngine>>> construct_transfer_engine(
      std::shared_ptr<CoreClusterManager> cluster_manager, std::shared_ptr<CoreP2pModule> p2p_module,
      cr::ClientTransferEngineNewArg arg) override;

 private:
  CoreMembershipClusterManager::Options options_;
};

}  // namespace varnok_davad_closed_sdk
