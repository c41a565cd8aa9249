#include "communication_core/p2p/node/node_startup_services.h"

#include "communication_core/p2p/node/membership_bridge.h"
#include "communication_core/p2p/tier_manager/tier_manager.h"
#include "communication_core/p2p/transport_control/inbound_dispatch.h"
#include "communication_core/p2p/transport_control/transport_send_loop.h"
#include "communication_core/p2p/transport_shm/shm_node.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_module_env.h"
#include "varnok_framework/panic.h"
#include "varnok_util/log/log.h"

namespace communication_core::node {

namespace vf = varnok_framework;

namespace {
constexpr std::string_view kLog = "communication_core::p2p::node";
}

NodeStartupServices::NodeStartupServices(NodeStartupOptions options) : options_(std::move(options)) {
  if (!options_.membership || !options_.runtime) vf::panic("node start-up needs membership and a runtime");
}

std::shared_ptr<TierSnapshotStore> NodeStartupServices::start_tier_manager(TierManagerStartArgs args) {
  auto [plan_tx, plan_rx] = vf::mpsc_bounded<p2p::DesiredConnPlan>(tier_manager::kDesiredPlanChannelCapacity);
  {
    std::lock_guard lock(mu_);
    plan_rx_.emplace(std::move(plan_rx));
  }
  const auto& cm = options_.membership;
  std::string self_id = args.self.peer_id;
  auto handle = tier_manager::start_tier_manager(
      std::move(args),
      tier_manager::TierManagerNodeArgs{
          .plan_tx = std::move(plan_tx),
          // The manager's one reader: one load and one watch serve every user in the node.
          .direct_graph_source = tier_manager::direct_graph_source_of(cm->transfer_links().p2p_snapshot_source()),
          .reporter = tier_manager::TierManagerP2pLinkReporter{std::move(self_id), cm->transfer_links().writer()},
      });
  return std::move(handle.snapshot_store);
}

std::expected<std::shared_ptr<p2p::tcp::TcpTransport>, std::string> NodeStartupServices::tcp_transport() {
  std::lock_guard lock(mu_);
  if (tcp_) return tcp_;
  auto module = options_.module.lock();
  if (!module) return std::unexpected(std::string("p2p module is gone"));
  if (options_.tcp_tuning) {
    if (auto r = p2p::tcp::set_process_tcp_thread_tuning(*options_.tcp_tuning); !r) return std::unexpected(r.error());
  }
  auto node = p2p::tcp::create_module_tcp_node(
      {module, std::make_shared<MembershipTcpMemberRecords>(options_.membership), options_.commit_id,
       options_.tcp_metrics});
  if (!node) return std::unexpected(std::move(node.error()));
  tcp_ = std::make_shared<p2p::tcp::TcpTransport>(std::move(*node));
  return tcp_;
}

Task<std::expected<void, std::string>> NodeStartupServices::try_start_tcp_listen(uint16_t port) {
  auto tcp = tcp_transport();
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  auto listen = (*tcp)->try_start_listen_loop(port);
  co_return co_await std::move(listen);
}

Task<std::expected<std::shared_ptr<TransportHandle>, P2pError>> NodeStartupServices::start_transports(
    uint16_t bound_port, vf::Sender<TierEvent> events_tx) {
  auto module = options_.module.lock();
  if (!module) co_return std::unexpected(P2pError::other("p2p module is gone"));
  auto view = module->view();
  if (!view) co_return std::unexpected(P2pError::other("p2p module has no view"));
  std::optional<vf::Receiver<p2p::DesiredConnPlan>> plans;
  {
    std::lock_guard lock(mu_);
    plans.swap(plan_rx_);
  }
  if (!plans) co_return std::unexpected(P2pError::other("desired_conn_plan_rx missing before transport_control init"));
  auto tcp = tcp_transport();
  if (!tcp) co_return std::unexpected(P2pError::other(fmt::format("tcp transport start failed: {}", tcp.error())));

  // The shared-memory lane serves only same-host peers of one share group; a failed listen start
  // leaves the node on TCP.
  auto shm = p2p::shm::P2pShmNode::create(p2p::shm::ShmNodeArgs{
      .members = p2p::shm::shm_membership_of(view->cluster_manager()),
      .inbound = std::make_shared<p2p::ModuleInboundSink>(module),
      .cluster_name = options_.membership->cluster_name(),
      .shm_external_busy_poll = options_.shm_external_busy_poll,
      .shm_owner_client_busy_poll = options_.shm_owner_client_busy_poll,
      .runtime = options_.runtime,
      .shutdown = options_.shutdown,
  });
  auto listen = shm->try_start_listen_loop({});
  if (auto r = co_await std::move(listen); !r)
    VARNOK_WARN(kLog, "shm listen loop not started: err={}", r.error());

  auto direct = std::make_shared<p2p::tcp::TcpSendEndpoint>((*tcp)->node());
  auto [fallback_tx, fallback_rx] = vf::mpsc_bounded<p2p::TransportSendLoopMsg>(p2p::kTransportSendQueueCapacity);
  auto thread = p2p::spawn_transport_send_thread(p2p::TransportSendLoopArgs{
      .rx = std::move(fallback_rx),
      .shutdown = options_.shutdown,
      .runtime = options_.runtime,
      .intra = shm,
      .direct = direct,
  });
  if (!thread)
    co_return std::unexpected(P2pError::other(fmt::format("p2p_transport_send start failed: {}", thread.error())));
  // It ends on the Shutdown the handle posts, or with the shutdown poller.
  thread->detach();

  auto handle = std::make_shared<TransportHandle>(shm, direct, std::move(fallback_tx),
                                                  [shm] { return shm->shutdown_transport(); });
  auto control = std::make_shared<p2p::TransportControl>(p2p::TransportControlArgs{
      .local_id = options_.membership->node_id(),
      .intra = p2p::shm::shm_transport_of(shm),
      .direct = *tcp,
      .plans = std::move(*plans),
      .tier_events = std::move(events_tx),
      .shutdown = options_.shutdown,
      .connect_timeout = p2p::kConnectTimeout,
      .sleep = {},
  });
  view->spawn("transport_control_desired_conn_listener",
              [](std::shared_ptr<p2p::TransportControl> c) -> Task<void> { co_await c->run(); }(std::move(control)));
  VARNOK_INFO(kLog, "transports started: tcp_port={}", bound_port);
  co_return handle;
}

void NodeStartupServices::spawn_relay_caps_worker(PeerGen self, std::shared_ptr<TransportHandle> transport,
                                                  vf::Sender<TierEvent> events_tx,
                                                  vf::Receiver<RelayCapsWorkerMsg> rx) {
  // Runs until ShutdownWorker, its inbox closing, or the tier manager's end.
  RelayCapsWorker::spawn(std::move(self), std::move(transport), std::move(events_tx), std::move(rx),
                         options_.relay_caps_timing);
}

}  // namespace communication_core::node
