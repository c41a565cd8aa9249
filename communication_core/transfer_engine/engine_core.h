// ClientTransferEngineCore: the communication library's transfer engine, one per KV client
// process. Constructed passive; init2_for_init_dag starts its controllers, its lifecycle actor,
// its busy-poller daemons and attaches it to the node's P2P module. Bytes move with
// transfer_data: a local copy, one direct attempt through the backend, else the host's peer RPC
// fallback. The host drives it only through the communication core interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "communication_core/transfer_engine/backend_build.h"
#include "communication_core/transfer_engine/lifecycle_actor.h"
#include "communication_core/transfer_engine/rpc_warmup.h"
#include "communication_core/transfer_engine/segment_prepare.h"
#include "varnok_davad_contract/transfer_engine.h"

namespace communication_core::transfer_engine {

class ClientTransferEngineControlHandle;

// One transfer as the host asks for it. Without a peer both addresses are local; with one, the
// local address is target_addr when the peer is the source and src_addr otherwise.
struct TransferDataRequest {
  std::optional<std::string> peer{};
  bool peer_src_or_target = false;
  std::uint64_t src_addr = 0;
  std::uint64_t target_addr = 0;
  std::uint64_t len = 0;
  // Every fallback to the peer RPC path becomes an error whose text carries
  // kDirectFastPathNotReadyCode.
  bool require_fast_path = false;
};

using varnok_davad_contract::transfer_engine::surface::kDirectFastPathNotReadyCode;

// The part of the parameters the host can change at run time.
struct TransferEngineRuntimeConfig {
  TransferEngineType kind = TransferEngineType::P2p;
  bool rpc_fast_path_enabled = false;
  ProtocolType protocol = ProtocolType::Tcp;
  std::optional<std::string> rdma_device_names;
  bool operator==(const TransferEngineRuntimeConfig&) const = default;
};

class ClientTransferEngineCore : public std::enable_shared_from_this<ClientTransferEngineCore> {
 public:
  struct Deps {
    std::shared_ptr<varnok_framework::Runtime> executor;  // where the engine's tasks run
    varnok_framework::ShutdownPoller poller;              // the engine's tasks end when it stops
    std::shared_ptr<TransferBackendFactory> backend_factory;  // null: no RDMA backend
  };

  // Checks the device names and the activation rules of the request; the error is the request's.
  static std::expected<std::shared_ptr<ClientTransferEngineCore>, TransferEngineError> create(
      ClientTransferEngineNewArgs args, Deps deps);

  // ---- start
  // Once per engine: controllers, cluster listener, lifecycle actor, busy-poller daemons, the
  // raw-memory RPC registration, the attach to the P2P module, and (when the parameters ask for
  // it) the background initial start. CreateEngineFailed when the attach is refused.
  Task<EngineResult<>> init2_for_init_dag(std::shared_ptr<ClientTransferEngineRuntime> runtime);
  // The lifecycle actor's start, through its handle; BackendStopped before init2.
  Task<EngineResult<>> ensure_started_if_needed();
  // Stops the engine: its tasks end, and the lifecycle actor (waited for, bounded) or, without one,
  // the close itself stops the backend.
  Task<void> close();

  // ---- transfers
  Task<EngineResult<TransferBreakdown>> transfer_data(std::shared_ptr<ClientTransferEngineRuntime> runtime,
                                                      LocalSegmentGuardPtr guard, TransferDataRequest request);
  Task<EngineResult<std::shared_ptr<TransferBackendInner>>> backend_for_fast_path();

  // ---- local segment and configuration
  Task<EngineResult<>> register_local_segment_raw(std::shared_ptr<ClientTransferEngineRuntime> runtime,
                                                  LocalSegmentBinding segment);
  Task<EngineResult<>> unregister_local_segment_raw(LocalSegmentBinding segment);
  Task<void> update_runtime_config(TransferEngineRuntimeConfig config);
  Task<TransferEngineRuntimeConfig> runtime_config();
  Task<ClientInitParams> desired_client_params() { return params_->snapshot(); }

  // ---- control and fast path
  // The control object over the actor and both controllers; none before init2.
  std::shared_ptr<ClientTransferEngineControlHandle> control_handle() const;
  // Which of the three start cells is still empty (for the request texts), or none.
  std::optional<std::string_view> missing_controller() const;
  const std::shared_ptr<ClientTransferRpcFastPathHandle>& rpc_fast_path() const { return fast_path_; }
  Task<EngineResult<std::vector<TransferRpcFastPathInbound>>> drain_inbound_fast_path_messages();

  // ---- lifecycle
  std::optional<TransferLifecycleActorHandle> lifecycle_actor_handle() const;
  void notify_backend_reconcile(std::string reason) const;
  void maybe_request_restart_for_error(std::string_view context, const TransferEngineError& error) const;
  const std::shared_ptr<TransferBackendLifecycle>& lifecycle() const { return lifecycle_; }

  ClientTransferEngineCore(ClientInitParams params, Deps deps);

 private:
  Task<EngineResult<TransferBreakdown>> transfer_with_peer(ClientTransferEngineRuntime& runtime, LocalSegmentGuardPtr guard,
                                                           const TransferDataRequest& request);
  Task<EngineResult<TransferBreakdown>> transfer_fast_once(ClientTransferEngineRuntime& runtime,
                                                           std::shared_ptr<TransferBackendInner> backend,
                                                           const TransferDataRequest& request, OpenedSegment opened);
  Task<EngineResult<TransferBreakdown>> transfer_path_slow_once(ClientTransferEngineRuntime& runtime,
                                                                LocalSegmentGuardPtr guard,
                                                                const TransferDataRequest& request,
                                                                std::uint8_t effective_engine);
  void maybe_report_transfer_link_to_peer(TransferEngineCluster& cluster, const std::string& peer, std::uint8_t code);
  void submit_busy_poll_daemons(const TransferLifecycleActorHandle& actor);

  Deps deps_;
  const TransferBackendActivationMode activation_mode_;  // fixed at construction
  std::shared_ptr<TransferBackendLifecycle> lifecycle_ = std::make_shared<TransferBackendLifecycle>();
  std::shared_ptr<BackendSlotCell> slot_ = std::make_shared<BackendSlotCell>();
  std::shared_ptr<std::atomic<bool>> rpc_fast_path_enabled_;
  std::shared_ptr<ClientTransferRpcFastPathHandle> fast_path_;
  std::shared_ptr<ClientInitParamsCell> params_;
  std::shared_ptr<OpenSegmentManager> open_segments_ = std::make_shared<OpenSegmentManager>();
  std::mutex links_mu_;
  std::unordered_map<std::string, std::uint8_t> reported_links_;  // under links_mu_
  std::shared_ptr<LocalSegmentBindingCell> binding_ = std::make_shared<LocalSegmentBindingCell>();
  std::atomic<bool> init2_begun_{false};
  varnok_framework::OnceCell<TransferLifecycleActorHandle> actor_;
  varnok_framework::OnceCell<std::shared_ptr<ClientTransferRpcWarmupController>> warmup_;
  varnok_framework::OnceCell<std::shared_ptr<ClientTransferSegmentPrepareController>> prepare_;
};

}  // namespace communication_core::transfer_engine
