// P2pModule: state, start-up, shutdown, tier events and link state.
#include "communication_core/p2p/core/p2p_module.h"

#include "communication_core/p2p/core/p2p_internal.h"
#include "varnok_framework/panic.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <ctime>
#include <random>

namespace communication_core {

using namespace std::chrono_literals;
namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;

const char* policy_name(RpcTransportPolicy p) {
  return p == RpcTransportPolicy::ForceTransport ? "ForceTransport" : "AllowTransferRpcFastPath";
}

uint64_t current_cross_process_monotonic_us() {
  timespec ts{};
  int rc = clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  if (rc != 0) vf::panic(fmt::format("clock_gettime CLOCK_MONOTONIC_RAW failed: rc={}", rc));
  __int128 us = static_cast<__int128>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  if (us < 0) return 0;
  if (us > INT64_MAX) return INT64_MAX;
  return static_cast<uint64_t>(us);
}

uint64_t elapsed_us(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  auto secs = d.count() / 1000000000;
  auto nanos = d.count() % 1000000000;
  if (secs > (INT64_MAX - nanos / 1000) / 1000000) return INT64_MAX;
  return static_cast<uint64_t>(secs * 1000000 + nanos / 1000);
}

bool should_trace_rpc_msg(uint32_t id) {
  return (id >= msg_id::GetStartReq && id <= msg_id::PutDoneResp) || id == msg_id::ExternalPutStartReq ||
         id == msg_id::ExternalPutStartResp || (id >= msg_id::RawMemReadReq && id <= msg_id::RawMemWriteRespWire) ||
         id == msg_id::PromRemoteWriteProxyReq || id == msg_id::PromRemoteWriteProxyResp ||
         id == msg_id::UserRpcReq || id == msg_id::UserRpcResp;
}

// ---- construction and cells -----------------------------------------------------------------

P2pModule::P2pModule(P2pModuleNewArg arg) : config_(std::move(arg)) {}
P2pModule::~P2pModule() = default;

std::shared_ptr<P2pModule> P2pModule::create(P2pModuleNewArg arg) {
  return std::shared_ptr<P2pModule>(new P2pModule(std::move(arg)));
}

void P2pModule::attach_view(std::weak_ptr<P2pModuleViewTrait> view) {
  if (!view_.set(std::move(view))) vf::panic("P2pModule view attached twice");
}

std::shared_ptr<P2pModuleViewTrait> P2pModule::view() const {
  auto* weak = view_.get();
  if (!weak) vf::panic("P2pModule view accessed before attach_view");
  auto strong = weak->lock();
  if (!strong) vf::panic("view of module P2pModule has been dropped when accessing dependency P2pModule");
  return strong;
}

std::shared_ptr<ClusterManager> P2pModule::cluster_manager() const {
  auto cm = view()->cluster_manager();
  if (!cm)
    vf::panic("view of module P2pModule has been dropped when accessing dependency ClusterManager");
  return cm;
}

std::string P2pModule::self_id() const { return cluster_manager()->get_self_info().id; }

vf::Sender<TierEvent> P2pModule::tier_event_tx() const {
  auto* tx = tier_event_tx_.get();
  if (!tx) vf::panic("P2pModule tier_event_tx accessed before init2_for_init_dag");
  return *tx;
}

TierSnapshotStore& P2pModule::tier_snapshot_store() const {
  auto* store = tier_snapshot_store_.get();
  if (!store) vf::panic("P2pModule tier_snapshot accessed before init2_for_init_dag");
  return **store;
}

std::shared_ptr<const TierSnapshot> P2pModule::tier_snapshot() const { return tier_snapshot_store().load(); }

std::expected<std::shared_ptr<TransportHandle>, P2pError> P2pModule::try_transport_handle() const {
  auto* h = transport_handle_.get();
  if (!h) return std::unexpected(P2pError::other("transport handle not ready"));
  return *h;
}

// ---- start-up ---------------------------------------------------------------------------------

Task<std::expected<void, P2pError>> P2pModule::init2_for_init_dag(
    std::shared_ptr<P2pStartupServices> services) {
  VARNOK_INFO(kLogTarget, "Starting P2P TierManager + TransportControl (init2_for_init_dag)");
  if (config_.disable_crossowner_ipc)
    VARNOK_INFO(kLogTarget, "Cross-owner local IPC lane selection disabled by "
                "test_spec_config.disable_crossowner_ipc=true");
  std::optional<vf::Receiver<RelayCapsWorkerMsg>> relay_caps_rx;
  if (!tier_event_tx_.get()) {
    auto [ev_tx, ev_rx] = vf::mpsc_bounded<TierEvent>(kNeighbourChannelCapacity);
    auto [caps_tx, caps_rx] = vf::mpsc_bounded<RelayCapsWorkerMsg>(kNeighbourChannelCapacity);
    auto cm = cluster_manager();
    auto self = cm->get_self_info();
    auto* engine = transfer_engine_.get();
    auto store = services->start_tier_manager(TierManagerStartArgs{
        PeerGen{self.id, self.node_start_time}, config_.disable_crossowner_ipc, std::move(ev_rx),
        ev_tx, caps_tx, cm->current_self_rdma_resolved_config(),
        engine ? *engine : nullptr});
    if (!tier_event_tx_.set(ev_tx)) vf::panic("tier_event_tx set twice");
    if (!tier_snapshot_store_.set(std::move(store))) vf::panic("tier_snapshot_store set twice");
    relay_.attach_caps_worker(std::move(caps_tx));
    relay_caps_rx.emplace(std::move(caps_rx));
    auto v = view();
    v->spawn("tier_membership_listener", tier_membership_listener(ev_tx, *view_.get()));
    v->spawn("tier_self_rdma_listener", tier_self_rdma_listener(std::move(ev_tx), *view_.get()));
    v->spawn("p2p_call_deadlines", call_deadline_sweep(shared_from_this(), *view_.get()));
  }
  if (!transport_handle_.get()) {
    // The transports are started exactly once, together with their connection plan; a repeated
    // init2 after a failed start is refused rather than starting them without it.
    if (transport_start_failed_.load())
      co_return std::unexpected(
          P2pError::other("desired_conn_plan_rx missing before transport_control init"));
    transport_start_failed_.store(true);
    uint16_t bound = 0;
    if (config_.p2p_listen_port) {
      uint16_t port = *config_.p2p_listen_port;
      if (port == 0) co_return std::unexpected(P2pError::other("p2p_listen_port cannot be 0"));
      auto r = co_await services->try_start_tcp_listen(port);
      if (!r)
        co_return std::unexpected(P2pError::other(
            fmt::format("Failed to bind to configured p2p_listen_port={}: {}", port, r.error())));
      VARNOK_DEBUG(kLogTarget, "Successfully bound to configured port {}", port);
      bound = port;
    } else {
      std::mt19937 rng(std::random_device{}());
      std::uniform_int_distribution<int> dist(10000, 30000);
      for (int attempt = 1; attempt <= 100 && bound == 0; ++attempt) {
        auto port = static_cast<uint16_t>(dist(rng));
        auto r = co_await services->try_start_tcp_listen(port);
        if (r) {
          VARNOK_DEBUG(kLogTarget, "Successfully bound to port {}", port);
          bound = port;
        } else if (attempt == 100) {
          co_return std::unexpected(
              P2pError::other("Failed to bind to any random port after 100 attempts"));
        } else {
          VARNOK_WARN(kLogTarget, "Failed to bind to port {}: {}. Trying another random port.",
                      port, r.error());
        }
      }
    }
    auto transports = co_await services->start_transports(bound, tier_event_tx());
    if (!transports) co_return std::unexpected(std::move(transports.error()));
    VARNOK_INFO(kLogTarget, "Transport control started successfully on port {}", bound);
    if (!transport_handle_.set(std::move(*transports))) vf::panic("transport_handle set twice");
    transport_start_failed_.store(false);
  }
  if (auto r = fast_path_.maybe_start_inbound_dispatch(); !r) co_return std::unexpected(r.error());
  relay_.maybe_start_workers();
  if (relay_caps_rx) {
    auto snap = tier_snapshot();
    auto transport = try_transport_handle();
    if (!transport) co_return std::unexpected(transport.error());
    services->spawn_relay_caps_worker(snap->self_peer_gen, *transport, tier_event_tx(),
                                      std::move(*relay_caps_rx));
  }
  relay_.install_caps_handlers();
  co_return std::expected<void, P2pError>{};
}

Task<std::expected<void, P2pError>> P2pModule::attach_transfer_engine(
    std::shared_ptr<TransferEngineControl> engine) {
  if (auto fast_path = engine->rpc_fast_path()) fast_path_.attach(std::move(fast_path));
  if (!transfer_engine_.set(engine)) vf::panic("P2pModule transfer_engine attached twice");
  if (auto r = fast_path_.maybe_start_inbound_dispatch(); !r) co_return std::unexpected(r.error());
  auto* cell = tier_event_tx_.get();
  if (!cell)
    co_return std::unexpected(
        P2pError::other("tier_event_tx is not initialized before attach_transfer_engine"));
  auto tx = *cell;
  auto [reply_tx, reply_rx] = vf::oneshot<std::expected<void, TransferEngineError>>();
  TierEvent attached{tier_event::TransferEngineAttached{std::move(engine), std::move(reply_tx)}};
  if (auto sent = co_await tx.send(std::move(attached)); !sent)
    co_return std::unexpected(P2pError::other(
        fmt::format("attach_transfer_engine tier event send failed: {}", sent.error())));
  auto reply = co_await reply_rx.recv();
  if (!reply)
    co_return std::unexpected(P2pError::other("attach_transfer_engine completion receiver dropped"));
  if (!*reply)
    co_return std::unexpected(
        P2pError::other(fmt::format("attach_transfer_engine start failed: {}", reply->error())));
  co_return std::expected<void, P2pError>{};
}

Task<std::expected<void, P2pError>> P2pModule::shutdown() {
  VARNOK_INFO(kLogTarget, "Shutting down P2pModule");
  if (auto* cell = tier_event_tx_.get()) {
    auto tx = *cell;
    TierEvent ev{tier_event::Shutdown{}};
    co_await tx.send(std::move(ev));
  }
  co_await relay_.stop_caps_worker();
  if (auto* h = transport_handle_.get()) co_return co_await (*h)->shutdown();
  co_return std::expected<void, P2pError>{};
}

// ---- tier events and link state ----------------------------------------------------------------

namespace {
constexpr std::string_view kBestEffortContext = "p2p_module:emit_tier_event_best_effort";

void warn_tier_event_receiver_closed(std::string_view context) {
  VARNOK_WARN(kLogTarget, "tier event send skipped because receiver closed: context={} err={}",
              context, "channel closed");
}
}  // namespace

Task<bool> send_tier_event_or_warn(vf::Sender<TierEvent>& tx, TierEvent& ev,
                                   std::string_view context) {
  auto sent = co_await tx.send(std::move(ev));
  if (sent) co_return true;
  warn_tier_event_receiver_closed(context);
  co_return false;
}

Task<bool> seed_tier_membership_snapshot_or_warn(vf::Sender<TierEvent>& tx, ClusterManager& cm,
                                                 std::string_view context) {
  // A named list: g++ 12 loses range-for temporaries across a suspension.
  auto members = cm.get_members();
  for (auto& member : members) {
    TierEvent ev{tier_event::MemberUpsert{std::move(member)}};
    if (!co_await send_tier_event_or_warn(tx, ev, context)) co_return false;
  }
  co_return true;
}

namespace {

// The framework's shutdown, raced against each wait of a listener; none when the view is gone.
std::optional<Task<void>> shutdown_of(const std::weak_ptr<P2pModuleViewTrait>& view) {
  auto v = view.lock();
  if (!v) return std::nullopt;
  return v->wait_shutdown();
}

std::shared_ptr<ClusterManager> cluster_manager_of(const std::weak_ptr<P2pModuleViewTrait>& view) {
  auto v = view.lock();
  return v ? v->cluster_manager() : nullptr;
}

}  // namespace

Task<void> tier_membership_listener(vf::Sender<TierEvent> tx,
                                    std::weak_ptr<P2pModuleViewTrait> view) {
  auto cm = cluster_manager_of(view);
  if (!cm) co_return;
  if (!co_await seed_tier_membership_snapshot_or_warn(
          tx, *cm, "p2p_module:tier_membership_listener:initial_upsert"))
    co_return;
  auto events = cm->listen();
  for (;;) {
    auto shutdown = shutdown_of(view);
    if (!shutdown) co_return;
    auto next = co_await (std::move(*shutdown) || events.recv());
    if (next.index() == 0) {
      VARNOK_INFO(kLogTarget, "tier membership listener stopped by shutdown");
      co_return;
    }
    auto got = std::get<1>(std::move(next));
    if (!got) {
      if (got.error().kind == vf::BroadcastRecvError::Kind::Closed) {
        VARNOK_WARN(kLogTarget, "tier membership listener stopped because cluster event stream closed");
        co_return;
      }
      VARNOK_WARN(kLogTarget, "tier membership listener lagged; replay current members: skipped_events={}",
                  got.error().missed);
      if (!co_await seed_tier_membership_snapshot_or_warn(
              tx, *cm, "p2p_module:tier_membership_listener:lagged_resync"))
        co_return;
      continue;
    }
    std::string_view context = "p2p_module:tier_membership_listener:member_upsert";
    TierEvent ev = std::visit(
        [&](auto&& e) -> TierEvent {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, varnok_davad_contract::MemberLeft>) {
            context = "p2p_module:tier_membership_listener:member_left";
            return tier_event::MemberLeft{std::move(e.id)};
          } else {
            return tier_event::MemberUpsert{std::move(e.member)};
          }
        },
        std::move(*got));
    if (!co_await send_tier_event_or_warn(tx, ev, context)) co_return;
  }
}

namespace {
Task<void> wait_view_shutdown(std::weak_ptr<P2pModuleViewTrait> view) {
  auto shutdown = shutdown_of(view);
  if (!shutdown) co_return;
  co_await std::move(*shutdown);
}
}  // namespace

Task<void> P2pModule::call_deadline_sweep(std::shared_ptr<P2pModule> self,
                                          std::weak_ptr<P2pModuleViewTrait> view) {
  // Named before the co_await: g++ 12 destroys a capturing lambda built inside one twice.
  std::function<Task<void>()> stop = [view] { return wait_view_shutdown(view); };
  auto sweep = self->deadlines_.run(self->pending_, std::move(stop));
  co_await std::move(sweep);
}

Task<void> tier_self_rdma_listener(vf::Sender<TierEvent> tx,
                                   std::weak_ptr<P2pModuleViewTrait> view) {
  auto cm = cluster_manager_of(view);
  if (!cm) co_return;
  // Subscribing before the first read: a change in between is not lost.
  auto config = cm->watch_self_rdma_resolved_config();
  TierEvent initial{tier_event::SelfRdmaConfigUpdated{config.borrow_and_update()}};
  if (!co_await send_tier_event_or_warn(tx, initial,
                                        "p2p_module:tier_self_rdma_listener:initial"))
    co_return;
  for (;;) {
    auto shutdown = shutdown_of(view);
    if (!shutdown) co_return;
    auto next = co_await (std::move(*shutdown) || config.changed());
    if (next.index() == 0) {
      VARNOK_INFO(kLogTarget, "tier self rdma listener stopped by shutdown");
      co_return;
    }
    if (!std::get<1>(next)) co_return;  // the manager dropped its sender
    TierEvent ev{tier_event::SelfRdmaConfigUpdated{config.borrow()}};
    if (!co_await send_tier_event_or_warn(tx, ev,
                                          "p2p_module:tier_self_rdma_listener:update"))
      co_return;
  }
}

void P2pModule::emit_tier_event_best_effort(TierEvent ev) {
  auto tx = tier_event_tx();
  auto r = tx.try_send(std::move(ev));
  if (r) return;
  if (r.error().kind != vf::TrySendError<TierEvent>::Kind::Full) {
    warn_tier_event_receiver_closed(kBestEffortContext);
    return;
  }
  // Full: wait for capacity in a task of its own so the caller never blocks.
  view()->spawn("tier_event_best_effort",
                [](vf::Sender<TierEvent> tx, TierEvent ev) -> Task<void> {
                  co_await send_tier_event_or_warn(tx, ev, kBestEffortContext);
                }(std::move(tx), std::move(r.error().value)));
}

std::optional<PeerGen> P2pModule::peer_gen_from_members(std::string_view node_id) const {
  auto m = cluster_manager()->get_member_info_cached(node_id);
  if (!m) return std::nullopt;
  return PeerGen{std::move(m->id), m->node_start_time};
}

TransferLinkP2pState P2pModule::peek_p2p_link_state(std::string_view peer) const {
  auto snap = tier_snapshot();
  auto g = snap->peer_gen(peer);
  if (!g) return TransferLinkP2pState::Unreachable;
  if (snap->is_send_ready_intra_effective(*g) || snap->is_send_ready_direct(*g))
    return TransferLinkP2pState::Connected;
  if (pick_relay_route(*snap, *g, kMaxRelayHops)) return TransferLinkP2pState::Relayed;
  return TransferLinkP2pState::Unreachable;
}

std::optional<P2pTransportKind> P2pModule::peek_p2p_transport_kind(std::string_view peer) const {
  auto snap = tier_snapshot();
  auto g = snap->peer_gen(peer);
  if (!g) return std::nullopt;
  if (snap->is_send_ready_intra_effective(*g)) return P2pTransportKind::Shm;
  if (snap->is_send_ready_direct(*g)) return P2pTransportKind::Tcp;
  return std::nullopt;
}

void P2pModule::notify_peer_connected_network_gen(PeerGen peer) {
  emit_tier_event_best_effort(tier_event::ConnReady{std::move(peer), P2pLane::Direct});
}

void P2pModule::notify_peer_connected_incoming_network_gen(PeerGen peer) {
  emit_tier_event_best_effort(tier_event::ConnReady{std::move(peer), P2pLane::Direct});
}

void P2pModule::notify_peer_connected_incoming_shm(std::string_view node_id) {
  if (auto g = peer_gen_from_members(node_id))
    emit_tier_event_best_effort(tier_event::ConnReady{std::move(*g), P2pLane::IntraMachine});
}

void P2pModule::notify_peer_disconnected_shm(std::string_view node_id) {
  if (auto g = peer_gen_from_members(node_id))
    emit_tier_event_best_effort(
        tier_event::ConnLost{"notify_peer_disconnected_shm", std::move(*g), P2pLane::IntraMachine});
}

void P2pModule::notify_peer_disconnected_all(std::string_view node_id) {
  if (auto g = peer_gen_from_members(node_id)) {
    emit_tier_event_best_effort(
        tier_event::ConnLost{"notify_peer_disconnected_all", *g, P2pLane::IntraMachine});
    emit_tier_event_best_effort(
        tier_event::ConnLost{"notify_peer_disconnected_all", std::move(*g), P2pLane::Direct});
  }
}

}  // namespace communication_core
