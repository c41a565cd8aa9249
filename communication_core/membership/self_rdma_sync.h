// The member's RDMA state: its resolved RDMA configuration (watched by the node core), the runtime
// record of its transfer engine, and "cluster_self_rdma_sync", which every two seconds probes the
// RDMA ports, keeps the persistent control record, resolves the configuration and publishes the
// runtime record under the member's lease.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "communication_core/membership/membership_types.h"
#include "varnok_framework/channel.h"

namespace communication_core::membership {

class SelfRdmaSync {
 public:
  using MemberRdmaResolvedConfig = varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig;

  SelfRdmaSync(ClusterManager& cm, varnok_davad_contract::ClusterManagerRdmaControlInit control_init,
               MemberRdmaResolvedConfig initial);

  MemberRdmaResolvedConfig current_config() const;
  // Always holds the latest configuration.
  varnok_framework::WatchReceiver<MemberRdmaResolvedConfig> watch_config() const;
  void set_transfer_engine_runtime(uint64_t consecutive_start_failures, MemberRdmaTransferEngineState state);
  // Starts the sync task once the member has its lease; stop() cancels it.
  std::expected<void, ClusterError> start();
  void stop();

 private:
  Task<void> loop(std::shared_ptr<ClusterManager> keep, int64_t lease, ClusterMember self);

  ClusterManager& cm_;
  const varnok_davad_contract::ClusterManagerRdmaControlInit control_init_;
  mutable std::shared_mutex config_mu_;
  MemberRdmaResolvedConfig config_;
  varnok_framework::WatchSender<MemberRdmaResolvedConfig> config_tx_;
  mutable std::shared_mutex engine_mu_;
  MemberRdmaTransferEngineRuntime engine_runtime_;
  std::mutex task_mu_;
  std::optional<SpawnedTask> task_;
};

}  // namespace communication_core::membership
