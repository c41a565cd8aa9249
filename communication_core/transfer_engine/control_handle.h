// ClientTransferEngineControlHandle: the narrow surface through which the node's tier manager
// steers the engine: start the backend on demand, apply this node's enabled RDMA devices, and
// publish the peers it wants to reach by segment transfer and by the transfer-RPC fast path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "communication_core/transfer_engine/client_params.h"
#include "communication_core/transfer_engine/rpc_warmup.h"
#include "communication_core/transfer_engine/segment_prepare.h"

namespace communication_core::transfer_engine {

class ClientTransferEngineControlHandle final : public TransferEngineControl {
 public:
  ClientTransferEngineControlHandle(std::shared_ptr<ClientTransferRpcFastPathHandle> fast_path,
                                    TransferLifecycleActorHandle actor,
                                    std::shared_ptr<ClientTransferRpcWarmupController> warmup,
                                    std::shared_ptr<ClientTransferSegmentPrepareController> prepare,
                                    std::shared_ptr<ClientInitParamsCell> params,
                                    bool backend_activation_requires_rdma_devices);

  // TransferEngineControl; errors travel as the engine error's display text.
  std::shared_ptr<TransferRpcFastPath> rpc_fast_path() override { return fast_path_; }
  bool backend_activation_requires_rdma_devices() const override { return requires_rdma_devices_; }
  Task<std::expected<void, communication_core::TransferEngineError>> ensure_started_if_needed(
      std::vector<std::string> desired_ports, std::vector<std::string> effective_ports) override;
  Task<std::expected<void, communication_core::TransferEngineError>> update_enabled_rdma_devices(
      std::vector<std::string> devices) override;
  Task<void> sync_desired_peers(std::vector<DesiredTransferPeer> peers) override;

  // The same update with the engine's error.
  Task<EngineResult<>> apply_enabled_rdma_devices(std::vector<std::string> devices);

 private:
  std::shared_ptr<ClientTransferRpcFastPathHandle> fast_path_;
  TransferLifecycleActorHandle actor_;
  std::shared_ptr<ClientTransferRpcWarmupController> warmup_;
  std::shared_ptr<ClientTransferSegmentPrepareController> prepare_;
  std::shared_ptr<ClientInitParamsCell> params_;
  bool requires_rdma_devices_;
};

}  // namespace communication_core::transfer_engine
