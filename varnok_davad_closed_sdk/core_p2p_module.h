// The library's P2P module as the dispatcher drives it: the node core's P2pModule over the
// membership of one CoreMembershipClusterManager, started (init2) with the node's real start-up
// services, answering the closed-runtime P2P calls and the raw call/response fast path. Inbound
// messages of a registered message id go to the host's dispatch slot.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_tuning.h"
#include "varnok_davad_closed_sdk/core_cluster_manager.h"
#include "varnok_davad_closed_sdk/runtime_objects.h"
#include "varnok_framework/shutdown.h"

namespace varnok_davad_closed_sdk {

class CoreNodeP2pModule final : public CoreP2pModule {
 public:
  // Builds the module over `cluster_manager`'s membership; nothing starts before Init2ForInitDag.
  static std::shared_ptr<CoreNodeP2pModule> create(
      std::shared_ptr<varnok_framework::Runtime> runtime,
      std::shared_ptr<CoreMembershipClusterManager> cluster_manager, cr::P2pModuleNewArg arg);

  Task<CallResult<cr::ClosedRuntimeP2pResponse>> call(cr::ClosedRuntimeP2pCall call) override;
  std::shared_ptr<varnok_framework::Runtime> context_runtime() override;
  Task<std::expected<RawCallResponse, varnok_davad_contract::p2p::P2pError>> call_raw_observed(
      RawCallRequest request) override;
  bool try_call_raw_observed_direct(const RawCallRequest& request, RawCallDone& done) override;
  Task<std::expected<void, varnok_davad_contract::p2p::P2pError>> send_response_raw(
      RawResponseRequest request) override;
  std::optional<std::expected<void, varnok_davad_contract::p2p::P2pError>> try_send_response_raw_direct(
      const RawResponseRequest& request) override;
  bool same_share_group_as_self(std::string_view peer) override;
  Task<std::expected<void, std::string>> shutdown() override;

  // For a transfer engine built on this module: the node's module once Init2ForInitDag has
  // completed (null before), its cluster manager, and the node's view of that manager (where
  // the node's metrics handle is installed).
  std::shared_ptr<communication_core::P2pModule> started_node_module() const;
  const std::shared_ptr<CoreMembershipClusterManager>& cluster_manager() const { return cluster_manager_; }
  std::shared_ptr<communication_core::ClusterManager> node_cluster_view() const;

  class ModuleView;
  CoreNodeP2pModule(std::shared_ptr<varnok_framework::Runtime> runtime,
                    std::shared_ptr<CoreMembershipClusterManager> cluster_manager,
                    std::optional<communication_core::p2p::tcp::TcpThreadTuning> tcp_tuning,
                    cr::P2pModuleNewArg arg);

 private:
  using Response = CallResult<cr::ClosedRuntimeP2pResponse>;
  struct CallHandler;

  Task<Response> init2_for_init_dag();
  // The routing snapshot; an error naming the missing start step before init2 has finished.
  CallResult<std::shared_ptr<const communication_core::TierSnapshot>> started_snapshot() const;
  Response regist_dispatch_raw(std::uint32_t msg_id, std::uint64_t host_handler);
  Task<Response> call_raw(cr::p2p_call::CallRawObserved call);
  Task<Response> send_resp_raw(cr::p2p_call::SendRespRaw call);
  Response check_peer_reachable(const std::string& peer_id);

  std::shared_ptr<varnok_framework::Runtime> runtime_;
  std::shared_ptr<CoreMembershipClusterManager> cluster_manager_;  // keeps the membership alive
  std::optional<communication_core::p2p::tcp::TcpThreadTuning> tcp_tuning_;
  cr::P2pModuleNewArg arg_;
  varnok_framework::ShutdownPoller poller_;
  std::shared_ptr<ModuleView> view_;
  std::shared_ptr<communication_core::P2pModule> module_;
  std::atomic<bool> init2_begun_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace varnok_davad_closed_sdk
