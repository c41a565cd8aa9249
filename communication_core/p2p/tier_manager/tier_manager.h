// The tier manager actor: one task per node that owns the routing state, applies every
// `TierEvent` in arrival order, and after each one publishes a fresh snapshot, reports changed
// transfer links, sends the desired connection plan when it changed, keeps the relay capability
// worker informed of relay hops and their control lanes, and drives the transfer engine's peers.
// An optional companion task pulls the cluster's direct transfer-link graph once a second.
#pragma once

#include "communication_core/p2p/core/seams.h"
#include "communication_core/p2p/tier_manager/desired_plan.h"
#include "communication_core/p2p/tier_manager/transfer_peers.h"
#include "communication_core/p2p/tier_snapshot/tier_event.h"
#include "communication_core/p2p/tier_snapshot/tier_snapshot_store.h"
#include "communication_core/transfer/transfer_link_p2p_snapshot.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace communication_core::tier_manager {

using varnok_framework::Task;
using DesiredConnPlan = std::vector<DesiredConnTarget>;

inline constexpr size_t kTierEventChannelCapacity = 4096;
inline constexpr size_t kDesiredPlanChannelCapacity = 4096;

// One pull of the direct-link graph (peer id -> peers it links to directly).
using DirectGraphSource = std::function<
    Task<std::expected<transfer::TransferLinkDirectEdges, transfer::TransferLinkError>>()>;
// The etcd-backed source; the first pull loads the records and starts their watch.
DirectGraphSource direct_graph_source_of(transfer::TransferLinkP2pSnapshotSource source);

// What the node adds to the core's arguments (TierManagerStartArgs): the channel of its connection
// plans, the direct-link graph and the reporter of changed links.
struct TierManagerNodeArgs {
  varnok_framework::Sender<DesiredConnPlan> plan_tx;
  DirectGraphSource direct_graph_source;  // empty: no pull task
  TierManagerP2pLinkReporter reporter;
  std::chrono::nanoseconds direct_graph_pull_interval = std::chrono::seconds(1);
};

struct TierManagerHandle {
  varnok_framework::Sender<TierEvent> tier_event_tx;
  std::shared_ptr<TierSnapshotStore> snapshot_store;
  // The actor task; dropping it leaves the actor running.
  varnok_framework::JoinHandle<void> actor;
};

// Publishes the snapshot of the empty state, then starts the actor (and the pull task when a
// source is given) on the calling thread's runtime.
TierManagerHandle start_tier_manager(TierManagerStartArgs args, TierManagerNodeArgs node);

// ---- steps of the loop, each logging its own failure ----

// Waits for room; false (with a warning naming `context`) when the worker is gone.
Task<bool> send_relay_caps_cmd_or_warn(varnok_framework::Sender<RelayCapsWorkerMsg>& tx,
                                       RelayCapsCmd& cmd, std::string_view context);
Task<bool> send_desired_conn_plan_or_warn(varnok_framework::Sender<DesiredConnPlan>& tx,
                                          DesiredConnPlan& plan, std::string_view context);
Task<void> apply_self_rdma_config_or_warn(TransferEngineControl& engine,
                                          const MemberRdmaResolvedConfig& config,
                                          std::string_view context);
Task<void> sync_transfer_rpc_peers_or_warn(TransferEngineControl& engine,
                                           std::vector<DesiredTransferPeer>& peers,
                                           std::string_view context);
// Starts the backend in a detached task unless it cannot be active without RDMA devices.
void spawn_transfer_engine_start_if_needed(std::shared_ptr<TransferEngineControl> engine,
                                           const MemberRdmaResolvedConfig& config,
                                           std::string context);

}  // namespace communication_core::tier_manager
