// The node core's real start-up neighbours: the tier manager (with its desired-plan channel, the
// cluster's transfer-link graph and link reporter), the TCP node and its listener, the
// shared-memory node, the send thread, transport control fed by the tier manager's plans, and the
// relay capability worker. One instance serves one P2pModule's init2_for_init_dag.
#pragma once

#include "communication_core/membership/cluster_manager.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/relay_caps_worker/relay_caps_worker.h"
#include "communication_core/p2p/transport_control/transport_control.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_metrics.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_transport.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_tuning.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace communication_core::node {

struct NodeStartupOptions {
  std::weak_ptr<P2pModule> module;  // attached to its view before init2
  std::shared_ptr<membership::ClusterManager> membership;
  // The communication library's runtime: the send thread's attempts and the shared-memory
  // receive loop run on it.
  std::shared_ptr<varnok_framework::Runtime> runtime;
  varnok_framework::ShutdownPoller shutdown;
  std::string commit_id;  // the build's commit id; peers must present the same
  // Fixed process-wide before the TCP node is made; none keeps what is already fixed.
  std::optional<p2p::tcp::TcpThreadTuning> tcp_tuning;
  std::shared_ptr<p2p::tcp::TcpThreadMetrics> tcp_metrics = nullptr;
  bool shm_external_busy_poll = false;
  bool shm_owner_client_busy_poll = false;
  // Query, refresh and expiry periods of the relay capability worker.
  RelayCapsWorkerTiming relay_caps_timing = {};
};

class NodeStartupServices final : public P2pStartupServices {
 public:
  explicit NodeStartupServices(NodeStartupOptions options);

  std::shared_ptr<TierSnapshotStore> start_tier_manager(TierManagerStartArgs args) override;
  Task<std::expected<void, std::string>> try_start_tcp_listen(uint16_t port) override;
  Task<std::expected<std::shared_ptr<TransportHandle>, P2pError>> start_transports(
      uint16_t bound_port, varnok_framework::Sender<TierEvent> events_tx) override;
  void spawn_relay_caps_worker(PeerGen self, std::shared_ptr<TransportHandle> transport,
                               varnok_framework::Sender<TierEvent> events_tx,
                               varnok_framework::Receiver<RelayCapsWorkerMsg> rx) override;

 private:
  std::expected<std::shared_ptr<p2p::tcp::TcpTransport>, std::string> tcp_transport();

  const NodeStartupOptions options_;
  std::mutex mu_;
  std::optional<varnok_framework::Receiver<p2p::DesiredConnPlan>> plan_rx_;
  std::shared_ptr<p2p::tcp::TcpTransport> tcp_;
};

}  // namespace communication_core::node
