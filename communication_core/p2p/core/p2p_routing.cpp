// OutgoingRouter: route resolution with the first-route gate.
#include "communication_core/p2p/core/p2p_routing.h"

#include "communication_core/p2p/core/p2p_internal.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "varnok_framework/sync.h"

namespace communication_core {

namespace vf = varnok_framework;

struct OutgoingRouter::FirstRouteGate {
  std::shared_ptr<vf::AsyncMutex> lock = std::make_shared<vf::AsyncMutex>();
  std::atomic<bool> done{false};
  PeerGen target;
};

size_t OutgoingRouter::gate_count() const {
  std::lock_guard lock(mu_);
  return gates_.size();
}

Task<void> OutgoingRouter::maybe_wait_first_route_ready_once(PeerGen local, PeerGen target,
                                                             SteadyTime deadline) {
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}", local.peer_id, local.node_start_time,
                                target.peer_id, target.node_start_time);
  std::shared_ptr<FirstRouteGate> gate;
  {
    std::lock_guard lock(mu_);
    auto& slot = gates_[key];
    if (!slot) {
      // Done gates of incarnations that are no longer current can never be asked again: drop
      // them so restarts do not grow the map.
      auto snap = module_.tier_snapshot();
      std::erase_if(gates_, [&](const auto& kv) {
        return kv.second && kv.second->done.load() &&
               (!verify_peer_gen_is_current(*snap, kv.second->target) ||
                snap->self_peer_gen != local);
      });
      auto& fresh = gates_[key];
      fresh = std::make_shared<FirstRouteGate>();
      fresh->target = target;
      gate = fresh;
    } else {
      gate = slot;
    }
  }
  if (gate->done.load()) co_return;
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) co_return;
  auto guard = co_await vf::timeout(deadline - now, gate->lock->lock());
  if (!guard) co_return;
  if (gate->done.load()) co_return;
  // Registered before the first read: a snapshot published in between still wakes the wait.
  auto changes = module_.tier_snapshot_store().subscribe_changes();
  for (;;) {
    now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    {
      auto snap = module_.tier_snapshot();
      if (!verify_peer_gen_is_current(*snap, target) || snap->is_any_send_ready(target) ||
          pick_relay_route(*snap, target, kMaxRelayHops))
        break;
    }
    auto changed = co_await vf::timeout(deadline - now, changes.changed());
    if (!changed || !*changed) break;  // the deadline passed, or the store is gone
  }
  gate->done.store(true);
}

namespace {

std::optional<OutgoingRoute> own_lane_route(const std::shared_ptr<const TierSnapshot>& snap, const PeerGen& target) {
  const auto direct = [&](P2pLane lane) {
    return OutgoingRoute{.target = target, .next_hop = target.peer_id, .snapshot = snap, .lane = lane, .relay_hops = 0};
  };
  if (snap->is_send_ready_intra_effective(target)) return direct(P2pLane::IntraMachine);
  if (snap->is_send_ready_direct(target)) return direct(P2pLane::Direct);
  return std::nullopt;
}

}  // namespace

std::optional<OutgoingRoute> OutgoingRouter::ready_lane_route(const std::string& target_id) const {
  auto snap = module_.tier_snapshot();
  auto target = snap->peer_gen(target_id);
  if (!target) return std::nullopt;
  return own_lane_route(snap, *target);
}

Task<std::expected<OutgoingRoute, P2pError>> OutgoingRouter::resolve(std::string target_id,
                                                                     SteadyTime deadline) {
  bool waited = false;
  for (;;) {
    auto snap = module_.tier_snapshot();
    auto target = snap->peer_gen(target_id);
    if (!target) co_return std::unexpected(P2pError{P2pError::NodeNotFound{target_id}});
    if (auto own = own_lane_route(snap, *target)) co_return std::move(*own);
    if (auto relay = pick_relay_route(*snap, *target, kMaxRelayHops)) {
      auto lane = lane_for_hop_send(*snap, relay->first_relay);
      if (lane) {
        co_return OutgoingRoute{.target = *target,
                                .next_hop = relay->first_relay.peer_id,
                                .snapshot = snap,
                                .lane = *lane,
                                .relay_hops = relay->relays};
      }
      if (waited) co_return std::unexpected(lane.error());
    } else if (waited) {
      co_return std::unexpected(P2pError{P2pError::NoConnectionReady{target_id}});
    }
    PeerGen self = snap->self_peer_gen;
    snap.reset();
    co_await maybe_wait_first_route_ready_once(std::move(self), std::move(*target), deadline);
    waited = true;
  }
}

}  // namespace communication_core
