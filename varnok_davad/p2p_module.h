// P2pModule: the framework module that owns this node's endpoint in the communication library.
// The endpoint is constructed lazily and once; raw calls and raw responses lend their bodies to
// the library; response ids reach the library once each; a tier snapshot cache answers routing
// questions without asking the library; start-up steps and shutdown drive the endpoint's life.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad_closed_sdk_consumer/consumer_error.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_davad_contract/tier_snapshot.h"
#include "varnok_davad_contract/wire.h"
#include "varnok_framework/logical_module.h"
#include "varnok_framework/sync.h"

namespace varnok_davad::p2p {

namespace cr = varnok_davad_contract::closed_runtime;
using varnok_davad_contract::p2p::P2pError;
using varnok_davad_contract::p2p::surface::TierSnapshot;
using varnok_davad_contract::p2p::wire::WireMessageBody;
using varnok_davad_contract::p2p::wire::WireTransportLocalObserve;
using varnok_framework::Task;
template <class T = void>
using P2pResult = std::expected<T, P2pError>;

class P2pModule;

class P2pModuleAccessTrait {
 public:
  virtual ~P2pModuleAccessTrait() = default;
  // Shared so that a task holding it across a wait keeps the module alive.
  virtual std::shared_ptr<P2pModule> p2p_module() const = 0;
};

namespace __hidden {

class P2pModuleViewTrait : public P2pModuleAccessTrait,
                           public cluster::ClusterManagerAccessTrait,
                           public varnok_framework::FrameworkServices {};

// The module's weak view of its framework.
class P2pModuleView : public varnok_framework::ModuleView<P2pModuleViewTrait> {
 public:
  P2pModuleView() = default;
  static P2pModuleView create(const std::shared_ptr<P2pModuleViewTrait>& framework) {
    return P2pModuleView(framework);
  }
  std::shared_ptr<P2pModule> p2p_module() const { return upgrade_for_dependency("P2pModule")->p2p_module(); }
  std::shared_ptr<cluster::ClusterManager> cluster_manager() const {
    return upgrade_for_dependency("ClusterManager")->cluster_manager();
  }

 private:
  explicit P2pModuleView(const std::shared_ptr<P2pModuleViewTrait>& framework)
      : ModuleView(framework, "P2pModule") {}
};

}  // namespace __hidden

using __hidden::P2pModuleView;
using __hidden::P2pModuleViewTrait;

// A raw call's response with its transport observation; the body views the library's buffer.
using RpcCallRawObservedOutput = cr::CallRawObservedOutput;

// The caller-facing error of a consumer failure: the library's P2P failures are SendFailed.
P2pError p2p_closed_sdk_error(varnok_davad_closed_sdk_consumer::ClosedSdkConsumerError error);

// A P2P module call whose only acceptable answer is Unit.
Task<P2pResult<>> closed_p2p_unit_call(cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeP2pCall call);

class P2pModule final : public varnok_framework::LogicalModule<P2pModuleView, P2pError>,
                        public std::enable_shared_from_this<P2pModule> {
 public:
  // ClosedP2pRuntime::new: contacts nothing.
  static std::shared_ptr<P2pModule> create(cr::P2pModuleNewArg arg);

  void attach_view(P2pModuleView view) override;
  P2pModuleView module_view() const;

  std::optional<cr::ClosedRuntimeHandle> closed_runtime_handle() const;
  Task<P2pResult<cr::ClosedRuntimeHandle>> ensure_closed_runtime_handle();

  // Raw peer call. Public coroutines take their texts by value: they start only when awaited.
  Task<P2pResult<RpcCallRawObservedOutput>> call_raw_observed(std::string target_node, std::uint32_t msg_id,
                                                             WireMessageBody body,
                                                             std::optional<std::chrono::nanoseconds> timeout,
                                                             cr::RpcTransportPolicy transport_policy);
  // Raw response to a request delivered through a dispatch handler.
  Task<P2pResult<>> send_resp_raw(WireMessageBody body, std::string logical_target,
                                  std::string reply_next_hop, std::uint64_t task_id,
                                  WireTransportLocalObserve local_observe, std::uint32_t msg_id,
                                  cr::RpcTransportPolicy transport_policy);

  // Response ids: fire-and-forget registration (needs a runtime and the view), the awaited form
  // and the lookup of ids the library confirmed.
  bool is_rpc_response_msg_id_registered_runtime(std::uint32_t msg_id) const;
  void register_rpc_response_msg_id(std::uint32_t msg_id);
  Task<P2pResult<>> ensure_rpc_response_msg_id_registered_runtime(std::uint32_t msg_id);

  // Tier snapshot cache.
  std::shared_ptr<const TierSnapshot> tier_snapshot() const;
  Task<P2pResult<>> refresh_tier_snapshot_cache();
  void start_tier_snapshot_poller_if_needed(cr::ClosedRuntimeHandle handle);
  cr::TransferLinkP2pState peek_p2p_link_state(std::string_view peer_id) const;

  // Binds `msg_id` on this node to a delivery callback (the typed handler registration builds it);
  // a later binding of the same id replaces the earlier one. A failure is logged at error level and
  // returned; the entry is then released.
  Task<P2pResult<>> regist_dispatch_raw(std::uint32_t msg_id,
                                        std::shared_ptr<varnok_davad_closed_sdk_consumer::HostDispatchHandler> callback);

  // User raw-bytes handlers by path. The outcome is returned (and a failure logged); the handler
  // entry is bound to the calling task's runtime, where asynchronous handlers run.
  Task<P2pResult<>> register_user_rpc_bytes_handler(
      std::string path, std::shared_ptr<varnok_davad_closed_sdk_consumer::UserRpcBytesHandler> handler);
  Task<P2pResult<>> register_user_rpc_bytes_handler_async(
      std::string path, std::shared_ptr<varnok_davad_closed_sdk_consumer::UserRpcBytesAsyncHandler> handler);

  // Start-up steps "P2pModule.step.1.init2" and "P2pModule.step.2.init3", and shutdown.
  Task<P2pResult<>> init2_for_init_dag();
  Task<P2pResult<>> init3_for_init_dag();
  Task<HookResult> shutdown() override;

  explicit P2pModule(cr::P2pModuleNewArg arg);

 private:
  struct SnapshotCache {
    mutable std::shared_mutex mu;
    std::shared_ptr<const TierSnapshot> current;
  };
  static Task<void> run_tier_snapshot_poller(cr::ClosedRuntimeHandle handle, P2pModuleView view,
                                             std::shared_ptr<SnapshotCache> cache);
  static Task<P2pResult<>> refresh_into(cr::ClosedRuntimeHandle handle, SnapshotCache& cache);
  static Task<void> register_rpc_response_msg_id_task(P2pModuleView view, std::uint32_t msg_id);

  std::shared_ptr<SnapshotCache> tier_snapshot_cache_;
  varnok_framework::OnceCell<cr::ClosedRuntimeHandle> closed_handle_;
  std::shared_ptr<varnok_framework::AsyncMutex> closed_handle_init_lock_;
  varnok_framework::OnceCell<P2pModuleView> open_view_;
  mutable std::mutex scheduling_mu_;
  std::unordered_set<std::uint32_t> rpc_response_scheduling_;
  mutable std::mutex registry_mu_;
  std::unordered_set<std::uint32_t> rpc_response_runtime_registry_;
  const cr::P2pModuleNewArg new_arg_;
  std::atomic<bool> tier_snapshot_poller_started_{false};
};

}  // namespace varnok_davad::p2p
