// ClientTransferRpcFastPathHandle: the engine's transfer-RPC fast path as the P2P module uses it.
// A send goes to the running backend only when the warm-up controller marked the exact peer
// version ready, the switch is on and the lifecycle is Ready; a failed send forgets that version.
// Inbound messages reach the node through the set-once dispatch, which is installed on every
// backend the engine builds.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "communication_core/transfer_engine/lifecycle_actor_handle.h"
#include "varnok_framework/sync.h"

namespace communication_core::transfer_engine {

class ClientTransferRpcFastPathHandle final : public TransferRpcFastPath {
 public:
  ClientTransferRpcFastPathHandle(std::shared_ptr<BackendSlotCell> slot,
                                  std::shared_ptr<TransferBackendLifecycle> lifecycle,
                                  std::shared_ptr<std::atomic<bool>> enabled);

  // The P2P module's side; an error travels as the engine error's display text.
  Task<std::expected<bool, std::string>> try_send_wire_direct(PeerGen target, std::uint64_t epoch, Bytes wire) override;
  std::expected<void, std::string> attach_inbound_dispatch(
      std::shared_ptr<TransferRpcFastPathInboundDispatch> dispatch) override;

  // The same two with the engine's error.
  Task<EngineResult<bool>> send_wire_direct(PeerGen target, std::uint64_t expected_epoch, Bytes wire);
  EngineResult<> attach_dispatch(std::shared_ptr<TransferRpcFastPathInboundDispatch> dispatch);

  void mark_peer_ready(TransferPeerVersion version);
  // Drops every ready version that is not in `desired`.
  void sync_ready_peers(const std::vector<TransferPeerVersion>& desired);
  void clear_ready_peers();
  std::optional<TransferPeerVersion> ready_version(const std::string& peer) const;

  // Asks the lifecycle actor to reconcile; dropped before the actor is attached.
  void notify_reconcile(std::string reason);
  void attach_lifecycle_actor_handle(TransferLifecycleActorHandle handle);

  // Messages the running backend returned to this poll, pushed onto the dispatch. Blocks on the
  // slot lock: not on a runtime thread.
  EngineResult<std::size_t> poll_inbound_once_now();
  // The queued inbound messages in arrival order, after one poll of the backend (async lookup).
  Task<EngineResult<std::vector<TransferRpcFastPathInbound>>> drain_inbound();

  // The backend of the current epoch while Ready, RestartRequested or Restarting; blocks on the
  // slot lock (not on a runtime thread).
  std::shared_ptr<TransferBackendInner> current_backend_rpc_fast_path_now();
  EngineResult<> install_inbound_dispatch_on_backend(TransferBackendInner& backend,
                                                     std::shared_ptr<TransferRpcFastPathInboundDispatch> dispatch);
  std::shared_ptr<TransferRpcFastPathInboundDispatch> inbound_dispatch() const;

  const std::shared_ptr<std::atomic<bool>>& enabled_flag() const noexcept { return enabled_; }

 private:
  // The backend for a send: the switch on, Ready before and after taking the slot lock, and the
  // slot Ready at the lifecycle's epoch.
  Task<std::shared_ptr<TransferBackendInner>> backend_for_send();
  Task<std::shared_ptr<TransferBackendInner>> backend_for_poll();
  std::shared_ptr<TransferBackendInner> backend_under(LifecycleSnapshot before) const;
  void forget_if_still(const TransferPeerVersion& version);

  std::shared_ptr<BackendSlotCell> slot_;
  std::shared_ptr<TransferBackendLifecycle> lifecycle_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  mutable std::mutex ready_mu_;
  std::unordered_map<std::string, TransferPeerVersion> ready_;
  varnok_framework::OnceCell<std::shared_ptr<TransferRpcFastPathInboundDispatch>> dispatch_;
  mutable std::mutex actor_mu_;
  std::optional<TransferLifecycleActorHandle> actor_;
};

}  // namespace communication_core::transfer_engine
