// The transfer-RPC warm-up: while the backend is ready, has a fast path and the switch is on, one
// task per desired peer version asks the backend to prepare that peer's RPC inbox and then marks
// the version ready in the fast-path handle. Backend readiness and loss, and each peer that became
// ready, reach the tier manager as tier events. Every backend notification bumps the controller's
// epoch, which ends the tasks started for the previous backend.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "communication_core/transfer_engine/engine_runtime.h"
#include "communication_core/transfer_engine/rpc_fast_path.h"
#include "varnok_framework/shutdown.h"

namespace communication_core::transfer_engine {

// How long a warm-up may hold the backend slot's read lock while the backend prepares one peer;
// past it the attempt fails and is retried a second later.
inline constexpr std::chrono::seconds kWarmupEnsureLimit{5};

class ClientTransferRpcWarmupController : public std::enable_shared_from_this<ClientTransferRpcWarmupController> {
 public:
  ClientTransferRpcWarmupController(std::shared_ptr<BackendSlotCell> slot,
                                    std::shared_ptr<ClientTransferRpcFastPathHandle> fast_path,
                                    varnok_framework::Sender<TierEvent> tier_events, varnok_framework::ShutdownPoller poller,
                                    std::shared_ptr<varnok_framework::Runtime> executor);

  void notify_backend_ready(bool has_rpc_fast_path);
  void notify_backend_lost(std::string reason);
  // The one path that changes the fast-path switch at run time; reacts only to a change.
  void update_rpc_fast_path_enabled(bool enabled);
  void sync_desired_peers(std::vector<TransferPeerVersion> versions);
  void reconcile_desired_peers();

  std::size_t task_count() const;

 private:
  struct TaskEntry {
    std::shared_ptr<std::atomic<bool>> stop;
  };
  void emit_backend_ready();
  void clear_tasks_and_emit_backend_lost(std::string reason);
  void send_detached(TierEvent event);
  std::optional<std::string> exit_reason(const std::atomic<bool>& stop, std::uint64_t epoch) const;
  static Task<void> run_task(std::shared_ptr<ClientTransferRpcWarmupController> self, TransferPeerVersion version,
                             std::shared_ptr<std::atomic<bool>> stop, std::uint64_t epoch);
  Task<EngineResult<>> ensure_transfer_rpc_peer_ready(std::string peer);

  std::shared_ptr<BackendSlotCell> slot_;
  std::shared_ptr<ClientTransferRpcFastPathHandle> fast_path_;
  varnok_framework::Sender<TierEvent> tier_events_;
  varnok_framework::ShutdownPoller poller_;
  std::shared_ptr<varnok_framework::Runtime> executor_;
  mutable std::mutex desired_mu_;
  std::set<TransferPeerVersion> desired_;
  mutable std::mutex tasks_mu_;
  std::map<TransferPeerVersion, TaskEntry> tasks_;
  std::atomic<std::uint64_t> backend_epoch_{0};
  std::atomic<bool> backend_ready_{false};
  std::atomic<bool> backend_has_rpc_fast_path_{false};
};

// The peer's version from the membership cache; none when the member is not cached or carries no
// transfer backend epoch.
std::optional<TransferPeerVersion> transfer_peer_version_from_cluster_cache(const TransferEngineCluster& cluster,
                                                                            const std::string& peer);

}  // namespace communication_core::transfer_engine
