#include "communication_core/p2p/tier_manager/tier_manager.h"

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_util/log/log.h"

#include <utility>

namespace communication_core::tier_manager {
namespace {

namespace vf = varnok_framework;
using varnok_davad_contract::debug_string_list;

constexpr std::string_view kLog = "communication_core::p2p::tier_manager";
constexpr std::string_view kClosed = "SendError { .. } (receiver closed)";

struct Actor {
  Actor(TierManagerStartArgs& args, TierManagerNodeArgs& node)
      : st(args.self, args.disable_crossowner_ipc),
        rx(std::move(args.events_rx)),
        relay_tx(std::move(args.relay_caps_tx)),
        plan_tx(std::move(node.plan_tx)),
        reporter(std::move(node.reporter)),
        self_rdma(std::move(args.self_rdma)),
        engine(std::move(args.transfer_engine)) {}
  TierManagerActorOwned st;
  vf::Receiver<TierEvent> rx;
  vf::Sender<RelayCapsWorkerMsg> relay_tx;
  vf::Sender<DesiredConnPlan> plan_tx;
  std::shared_ptr<TierSnapshotStore> store;
  TierManagerP2pLinkReporter reporter;
  LinkRecordMap last_links;
  DesiredConnPlan last_plan;
  MemberRdmaResolvedConfig self_rdma;
  std::vector<DesiredTransferPeer> last_transfer_peers;
  std::shared_ptr<TransferEngineControl> engine;
  bool prev_active = false;
  bool prev_demand = false;
  bool force_transfer_rpc_sync = false;
};

// After a member change: removed hops, then every current relay with its control lane. A refused
// command drops the rest of its list only; the actor goes on.
Task<void> send_relay_hop_commands(Actor& a, const RelaySetDelta& delta, std::string_view event) {
  const std::string remove_ctx = fmt::format("tier_manager:{}:remove_hop", event);
  const std::string upsert_ctx = fmt::format("tier_manager:{}:upsert_hop", event);
  const std::string lane_ctx = fmt::format("tier_manager:{}:set_hop_control_lane", event);
  for (const auto& hop : delta.removed) {
    RelayCapsCmd cmd{relay_caps_cmd::RemoveHop{hop}};
    const bool sent = co_await send_relay_caps_cmd_or_warn(a.relay_tx, cmd, remove_ctx);
    if (!sent) break;
  }
  const auto relays = a.st.relay_set_snapshot;
  for (const auto& hop : relays) {
    RelayCapsCmd upsert{relay_caps_cmd::UpsertHop{hop}};
    const bool sent = co_await send_relay_caps_cmd_or_warn(a.relay_tx, upsert, upsert_ctx);
    if (!sent) break;
    RelayCapsCmd lane{relay_caps_cmd::SetHopControlLane{hop, hop_control_lane(a.st, hop)}};
    const bool lane_sent = co_await send_relay_caps_cmd_or_warn(a.relay_tx, lane, lane_ctx);
    if (!lane_sent) break;
  }
}

// A connection event of a relay hop moves its control lane; false when the worker is gone.
Task<bool> update_hop_lane(Actor& a, const PeerGen& g, std::string_view context) {
  if (!in_relay_set(a.st, g)) co_return true;
  RelayCapsCmd cmd{relay_caps_cmd::SetHopControlLane{g, hop_control_lane(a.st, g)}};
  const bool sent = co_await send_relay_caps_cmd_or_warn(a.relay_tx, cmd, context);
  co_return sent;
}

enum class Step { Continue, Stop };

Task<Step> handle_event(Actor& a, TierEvent& ev) {
  namespace te = tier_event;
  if (auto* e = std::get_if<te::MemberUpsert>(&ev)) {
    const auto delta = on_member_upsert(a.st, e->member);
    co_await send_relay_hop_commands(a, delta, "member_upsert");
  } else if (auto* e = std::get_if<te::MemberLeft>(&ev)) {
    const auto delta = on_member_left(a.st, e->peer_id);
    co_await send_relay_hop_commands(a, delta, "member_left");
  } else if (auto* e = std::get_if<te::ConnReady>(&ev)) {
    on_conn_ready(a.st, e->peer, e->lane);
    const bool ok = co_await update_hop_lane(a, e->peer, "tier_manager:conn_ready:set_hop_control_lane");
    if (!ok) co_return Step::Stop;
  } else if (auto* e = std::get_if<te::ConnLost>(&ev)) {
    on_conn_lost(a.st, e->peer, e->lane);
    const bool ok = co_await update_hop_lane(a, e->peer, "tier_manager:conn_lost:set_hop_control_lane");
    if (!ok) co_return Step::Stop;
  } else if (auto* e = std::get_if<te::ConnFailed>(&ev)) {
    on_conn_lost(a.st, e->peer, e->lane);
    const bool ok =
        co_await update_hop_lane(a, e->peer, "tier_manager:conn_failed:set_hop_control_lane");
    if (!ok) co_return Step::Stop;
  } else if (auto* e = std::get_if<te::RelayCapsUpdated>(&ev)) {
    on_relay_caps_updated(a.st, e->hop, std::move(e->caps));
  } else if (auto* e = std::get_if<te::RelayCapsExpired>(&ev)) {
    on_relay_caps_expired(a.st, e->hop, e->as_of_ts_ms);
  } else if (auto* e = std::get_if<te::TransferEngineAttached>(&ev)) {
    auto engine = std::move(e->engine);
    if (engine) {
      auto update = engine->update_enabled_rdma_devices(a.self_rdma.effective_enabled_devices);
      auto result = co_await std::move(update);
      e->reply.send(std::move(result));  // a reply nobody waits for is dropped
      a.engine = std::move(engine);
    } else {
      e->reply.send(std::unexpected(TransferEngineError{"no transfer engine given"}));
    }
    a.force_transfer_rpc_sync = true;
  } else if (auto* e = std::get_if<te::SelfRdmaConfigUpdated>(&ev)) {
    a.self_rdma = std::move(e->config);
    if (a.engine)
      co_await apply_self_rdma_config_or_warn(*a.engine, a.self_rdma,
                                              "tier_manager:self_rdma_config_updated");
    a.force_transfer_rpc_sync = true;
  } else if (std::holds_alternative<te::TransferBackendReady>(ev)) {
    a.force_transfer_rpc_sync = true;
  } else if (std::holds_alternative<te::TransferBackendLost>(ev)) {
    clear_all_transfer_rpc_ready(a.st);
  } else if (auto* e = std::get_if<te::TransferRpcPeerReady>(&ev)) {
    on_transfer_rpc_peer_ready(a.st, e->peer, e->backend_epoch);
  } else if (auto* e = std::get_if<te::TransferRpcPeerLost>(&ev)) {
    on_transfer_rpc_peer_lost(a.st, e->peer, e->backend_epoch);
    a.force_transfer_rpc_sync = true;
  } else if (auto* e = std::get_if<te::TransferLinkDirectGraph>(&ev)) {
    a.st.direct_graph = std::move(e->graph);
  } else if (std::holds_alternative<te::Shutdown>(ev)) {
    // A worker that is already gone needs no shutdown.
    RelayCapsWorkerMsg msg{relay_caps_msg::Cmd{relay_caps_cmd::ShutdownWorker{}}};
    auto send = a.relay_tx.send(std::move(msg));
    auto sent = co_await std::move(send);
    (void)sent;
    co_return Step::Stop;
  }
  co_return Step::Continue;
}

Task<void> run_transfer_engine_step(Actor& a) {
  bool active = false;
  bool demand = false;
  std::vector<DesiredTransferPeer> desired;
  if (a.engine) {
    active = !a.self_rdma.effective_enabled_devices.empty() ||
             !a.engine->backend_activation_requires_rdma_devices();
    if (active) {
      desired = build_desired_transfer_peers(a.st);
      demand = has_transfer_backend_demand(a.st);
    }
    if (active && demand && !(a.prev_active && a.prev_demand))
      spawn_transfer_engine_start_if_needed(a.engine, a.self_rdma,
                                            "tier_manager:transfer_backend_start");
  }
  if (a.force_transfer_rpc_sync || desired != a.last_transfer_peers) {
    if (a.engine) {
      VARNOK_EVENT(Level::Info, kLog,
                   VARNOK_FIELDS(kv("force_transfer_rpc_sync", a.force_transfer_rpc_sync),
                                 kv("transfer_backend_active", active),
                                 kv("transfer_backend_demand", demand),
                                 kv("desired_transfer_peer_count", desired.size()),
                                 kv("desired_transfer_peers",
                                    debug_desired_transfer_peers(desired))),
                   "tier manager transfer peer state changed; syncing desired peers");
      auto copy = desired;
      co_await sync_transfer_rpc_peers_or_warn(*a.engine, copy, "tier_manager:transfer_rpc_sync");
    }
    a.last_transfer_peers = std::move(desired);
  }
  a.prev_active = active;
  a.prev_demand = demand;
}

// The post-event steps; Stop when the plan receiver is gone.
Task<Step> publish(Actor& a) {
  auto snapshot = std::make_shared<const TierSnapshot>(rebuild_snapshot(a.st));
  reconcile_p2p_transfer_links(*snapshot, a.reporter, a.last_links);
  a.store->store(std::move(snapshot));

  auto plan = build_desired_conn_plan(a.st);
  if (plan != a.last_plan) {
    auto copy = plan;
    const bool sent =
        co_await send_desired_conn_plan_or_warn(a.plan_tx, copy, "tier_manager:desired_conn_plan");
    if (!sent) co_return Step::Stop;
    a.last_plan = std::move(plan);
  }
  co_await run_transfer_engine_step(a);
  co_return Step::Continue;
}

Task<void> run_actor(std::unique_ptr<Actor> actor) {
  Actor& a = *actor;
  a.last_plan = build_desired_conn_plan(a.st);
  if (a.engine) {
    co_await apply_self_rdma_config_or_warn(*a.engine, a.self_rdma,
                                            "tier_manager:initial_transfer_engine_start");
    std::vector<DesiredTransferPeer> none;
    co_await sync_transfer_rpc_peers_or_warn(*a.engine, none,
                                             "tier_manager:initial_transfer_rpc_sync");
  }
  for (;;) {
    auto next = co_await a.rx.recv();
    if (!next) break;
    a.force_transfer_rpc_sync = false;
    const Step step = co_await handle_event(a, *next);
    if (step == Step::Stop) break;
    const Step after = co_await publish(a);
    if (after == Step::Stop) break;
  }
  VARNOK_INFO(kLog, "tier manager stopped");
}

Task<void> run_direct_graph_pull(DirectGraphSource source, vf::Sender<TierEvent> tx,
                                 std::chrono::nanoseconds interval) {
  while (!tx.is_closed()) {
    auto fetch = source();
    auto edges = co_await std::move(fetch);
    if (edges) {
      TransferLinkGraph graph(std::make_move_iterator(edges->begin()),
                              std::make_move_iterator(edges->end()));
      TierEvent ev{tier_event::TransferLinkDirectGraph{std::move(graph)}};
      auto send = tx.send(std::move(ev));
      auto sent = co_await std::move(send);
      if (!sent) co_return;
    } else {
      VARNOK_EVENT(Level::Warn, kLog, VARNOK_FIELDS(kv("err", fmt::format("{}", edges.error()))),
                   "tier_manager transfer_link direct graph pull failed");
    }
    co_await vf::sleep_for(interval);
  }
}

Task<void> run_transfer_engine_start(std::shared_ptr<TransferEngineControl> engine,
                                     std::vector<std::string> desired,
                                     std::vector<std::string> effective, std::string context) {
  auto start = engine->ensure_started_if_needed(desired, effective);
  auto r = co_await std::move(start);
  if (!r)
    VARNOK_EVENT(Level::Warn, kLog,
                 VARNOK_FIELDS(kv("context", context), kv("err", r.error().message),
                               kv("desired", debug_string_list(desired)),
                               kv("effective", debug_string_list(effective))),
                 "transfer engine async start failed");
}

}  // namespace

DirectGraphSource direct_graph_source_of(transfer::TransferLinkP2pSnapshotSource source) {
  return [source = std::move(source)] { return source.fetch_direct_edges(); };
}

TierManagerHandle start_tier_manager(TierManagerStartArgs args, TierManagerNodeArgs node) {
  auto actor = std::make_unique<Actor>(args, node);
  auto store = std::make_shared<TierSnapshotStore>(
      std::make_shared<const TierSnapshot>(rebuild_snapshot(actor->st)));
  actor->store = store;
  if (node.direct_graph_source)
    vf::spawn(run_direct_graph_pull(std::move(node.direct_graph_source), args.events_tx,
                                    node.direct_graph_pull_interval));
  auto handle = vf::spawn(run_actor(std::move(actor)));
  return TierManagerHandle{std::move(args.events_tx), std::move(store), std::move(handle)};
}

Task<bool> send_relay_caps_cmd_or_warn(vf::Sender<RelayCapsWorkerMsg>& tx, RelayCapsCmd& cmd,
                                       std::string_view context) {
  RelayCapsWorkerMsg msg{relay_caps_msg::Cmd{std::move(cmd)}};
  auto send = tx.send(std::move(msg));
  auto sent = co_await std::move(send);
  if (sent) co_return true;
  VARNOK_WARN(kLog, "relay caps worker command send skipped because receiver closed: context={} err={}",
              context, kClosed);
  co_return false;
}

Task<bool> send_desired_conn_plan_or_warn(vf::Sender<DesiredConnPlan>& tx, DesiredConnPlan& plan,
                                          std::string_view context) {
  auto send = tx.send(std::move(plan));
  auto sent = co_await std::move(send);
  if (sent) co_return true;
  VARNOK_WARN(kLog, "desired connection plan send skipped because receiver closed: context={} err={}",
              context, kClosed);
  co_return false;
}

Task<void> apply_self_rdma_config_or_warn(TransferEngineControl& engine,
                                          const MemberRdmaResolvedConfig& config,
                                          std::string_view context) {
  VARNOK_EVENT(Level::Info, kLog,
               VARNOK_FIELDS(kv("context", context),
                             kv("enabled_devices", debug_string_list(config.enabled_devices)),
                             kv("effective_enabled_devices",
                                debug_string_list(config.effective_enabled_devices)),
                             kv("desired_ports", debug_string_list(config.desired_enabled_ports)),
                             kv("effective_ports",
                                debug_string_list(config.effective_enabled_ports))),
               "applying self rdma config to transfer engine");
  auto update = engine.update_enabled_rdma_devices(config.effective_enabled_devices);
  auto r = co_await std::move(update);
  if (!r)
    VARNOK_EVENT(Level::Warn, kLog,
                 VARNOK_FIELDS(kv("context", context), kv("err", r.error().message),
                               kv("desired", debug_string_list(config.desired_enabled_ports)),
                               kv("effective", debug_string_list(config.effective_enabled_ports))),
                 "transfer engine rdma config update failed");
}

Task<void> sync_transfer_rpc_peers_or_warn(TransferEngineControl& engine,
                                           std::vector<DesiredTransferPeer>& peers,
                                           std::string_view context) {
  VARNOK_EVENT(Level::Info, kLog,
               VARNOK_FIELDS(kv("context", context), kv("desired_transfer_peer_count", peers.size()),
                             kv("desired_transfer_peers", debug_desired_transfer_peers(peers))),
               "tier manager syncing desired transfer peers");
  auto sync = engine.sync_desired_peers(std::move(peers));
  co_await std::move(sync);
}

void spawn_transfer_engine_start_if_needed(std::shared_ptr<TransferEngineControl> engine,
                                           const MemberRdmaResolvedConfig& config,
                                           std::string context) {
  if (config.effective_enabled_devices.empty() && engine->backend_activation_requires_rdma_devices())
    return;
  vf::spawn(run_transfer_engine_start(std::move(engine), config.desired_enabled_ports,
                                      config.effective_enabled_ports, std::move(context)));
}

}  // namespace communication_core::tier_manager
